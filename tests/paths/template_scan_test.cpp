/*
 * Checks the scanner by reading templates token by token and printing them as text, so one
 * expected string covers kind, key, spelling and order. trace passes its cursor to
 * next_template_token, which moves it forward, until the template is used up; key_name turns the
 * resolved key into a word. The last two tests call lookup_template_key directly with a length, to
 * pin name matching apart from brace handling.
 */
#include "paths/template_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Text = std::basic_string<Utf16>;

Text u16(const char* ascii) { return Text(ascii, ascii + std::char_traits<char>::length(ascii)); }

// Takes a length, since tokens and the lookup tests mark the end of a key by count and not by a
// terminator.
std::string narrow(const Utf16* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  }
  return out;
}

// With no default case, a compiler that checks switches can point out a key added to the enum but
// not here; the ? covers values outside it.
const char* key_name(TemplateKey key) {
  switch (key) {
    case TemplateKey::temp:
      return "temp";
    case TemplateKey::program:
      return "program";
    case TemplateKey::program_base:
      return "program_base";
    case TemplateKey::program_dir:
      return "program_dir";
    case TemplateKey::pid:
      return "pid";
    case TemplateKey::home:
      return "home";
    case TemplateKey::cache_dir:
      return "cache_dir";
    case TemplateKey::company:
      return "company";
    case TemplateKey::product:
      return "product";
    case TemplateKey::version:
      return "version";
    case TemplateKey::file_version:
      return "file_version";
    case TemplateKey::product_version:
      return "product_version";
    case TemplateKey::random:
      return "random";
    case TemplateKey::time_us:
      return "time_us";
    case TemplateKey::time:
      return "time";
    case TemplateKey::unknown:
      return "unknown";
  }
  return "?";
}

// Reads a whole template into a readable trace of its tokens.
std::string trace(const Text& text) {
  const Utf16* cursor = text.c_str();
  std::string out;
  for (;;) {
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::literal:
        out += narrow(&token.unit, 1);
        break;
      case TemplateTokenKind::key:
        // Printing the key text beside the resolved key shows that the spelling in the template is
        // kept: {Cache_Dir} gives [cache_dir:Cache_Dir].
        out += std::string("[") + key_name(token.key) + ":" +
               narrow(token.key_text, token.key_length) + "]";
        break;
      case TemplateTokenKind::stray_close:
        out += "<stray>";
        break;
      case TemplateTokenKind::key_too_long:
        out += "<too long:" + std::to_string(token.key_length) + ">";
        break;
      case TemplateTokenKind::dropped_key:
        out += "<dropped:" + narrow(token.key_text, token.key_length) + ">";
        [[fallthrough]];
      case TemplateTokenKind::end:
        // Both leave the cursor on the terminator, so reading on only yields the end.
        EXPECT_EQ(*cursor, 0);
        EXPECT_EQ(next_template_token(&cursor).kind, TemplateTokenKind::end);
        return out;
    }
  }
}

struct ScanCase {
  const char* text;
  const char* expected;
};

TEST(TemplateScan, ReadsTemplatesIntoTokens) {
  // In {{}} the second brace restarts the key, the first closing brace ends an empty one, and the
  // last has nothing to close: an unknown key, then a stray brace.
  const ScanCase cases[] = {
      {"", ""},
      {"plain\\path", "plain\\path"},
      {"{CACHE_DIR}\\Tessaryn\\Runtime\\Pallidor\\1.5.0",
       "[cache_dir:CACHE_DIR]\\Tessaryn\\Runtime\\Pallidor\\1.5.0"},
      {"{cache_dir}{Cache_Dir}", "[cache_dir:cache_dir][cache_dir:Cache_Dir]"},
      {"a{TEMP}b{PID}c", "a[temp:TEMP]b[pid:PID]c"},
      // A "{" inside an open key starts it afresh.
      {"{XX{HOME}", "[home:HOME]"},
      {"{a{b{c}", "[unknown:c]"},
      {"{{}}", "[unknown:]<stray>"},
      // An open key at the end is reported, not resolved.
      {"abc{HOME", "abc<dropped:HOME>"},
      {"x{", "x<dropped:>"},
      {"}{", "<stray><dropped:>"},
      {"a}b", "a<stray>b"},
      {"{}", "[unknown:]"},
      {"{NOPE}", "[unknown:NOPE]"},
      {"{ HOME}", "[unknown: HOME]"},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(trace(u16(c.text)), c.expected) << "template: " << c.text;
  }
}

TEST(TemplateScan, KeyLengthCountsFromTheLastOpeningBrace) {
  // The limit is 1024 units, so 1023 is the longest key that reaches lookup and 1024 the shortest
  // that is too long.
  const Text longest(TEMPLATE_KEY_UNITS - 1, U16('k'));
  const Text too_long(TEMPLATE_KEY_UNITS, U16('k'));
  EXPECT_EQ(trace(u16("{") + longest + u16("}")), "[unknown:" + narrow(longest.data(), 1023) + "]");
  // The x shows that the scanner goes on behind the closing brace of an overlong key.
  EXPECT_EQ(trace(u16("{") + too_long + u16("}x")), "<too long:1024>x");
  // A long text dropped by a restart or left open at the end is no key at all.
  EXPECT_EQ(trace(u16("{") + too_long + u16("{HOME}")), "[home:HOME]");
  // The limit is applied at the closing brace, so 1024 units left open are reported as dropped.
  EXPECT_EQ(trace(u16("a{") + too_long), "a<dropped:" + narrow(too_long.data(), 1024) + ">");
}

TEST(TemplateScan, LookupIgnoresOnlyAsciiCase) {
  struct LookupCase {
    Text key;
    TemplateKey expected;
  };
  // The misses probe how a match could go too far: a prefix, an extra character, a different
  // separator. 0x150 and 0xFF50 end in the byte of P, and 0x17F is a letter that Unicode
  // uppercases to S, so full case mapping would match it.
  const LookupCase cases[] = {
      {u16("TEMP"), TemplateKey::temp},
      {u16("program"), TemplateKey::program},
      {u16("Program_Base"), TemplateKey::program_base},
      {u16("pRoGrAm_DiR"), TemplateKey::program_dir},
      {u16("pid"), TemplateKey::pid},
      {u16("Home"), TemplateKey::home},
      {u16("cache_DIR"), TemplateKey::cache_dir},
      {u16("company"), TemplateKey::company},
      {u16("PRODUCT"), TemplateKey::product},
      {u16("version"), TemplateKey::version},
      {u16("File_Version"), TemplateKey::file_version},
      {u16("product_version"), TemplateKey::product_version},
      {u16("random"), TemplateKey::random},
      {u16("Time_Us"), TemplateKey::time_us},
      {u16("time"), TemplateKey::time},
      {u16(""), TemplateKey::unknown},
      {u16("TIM"), TemplateKey::unknown},
      {u16("TIME_"), TemplateKey::unknown},
      {u16("TEMPX"), TemplateKey::unknown},
      {u16("CACHE-DIR"), TemplateKey::unknown},
      {u16("HOME "), TemplateKey::unknown},
      // Units beyond ASCII never match, also not when their low byte would.
      {Text{static_cast<Utf16>(0x150), U16('I'), U16('D')}, TemplateKey::unknown},
      {Text{U16('T'), U16('E'), U16('M'), static_cast<Utf16>(0xFF50)}, TemplateKey::unknown},
      {u16("PROGRAM_BA") + Text{static_cast<Utf16>(0x17F)} + u16("E"), TemplateKey::unknown},
  };
  for (const LookupCase& c : cases) {
    EXPECT_STREQ(key_name(lookup_template_key(c.key.data(), c.key.size())), key_name(c.expected))
        << narrow(c.key.data(), c.key.size());
  }
}

TEST(TemplateScan, LookupUsesTheGivenLengthOnly) {
  const Text text = u16("HOMEWARD");
  // Four units of HOMEWARD are HOME although more text follows; with three the lookup sees HOM and
  // must not read on to the E.
  EXPECT_EQ(lookup_template_key(text.data(), 4), TemplateKey::home);
  EXPECT_EQ(lookup_template_key(text.data(), 3), TemplateKey::unknown);
}

}  // namespace
