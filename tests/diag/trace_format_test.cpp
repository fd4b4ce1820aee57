// The bytes of trace lines: times, numbers, and UTF-16 names as UTF-8, within the fixed line.
#include "diag/trace_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Shared by the tests, so each one calls trace_line_start before it appends, or text from the line
// before could remain.
TraceLine line;

// Ends the line and copies it out by its length, without relying on a terminating zero. Call it
// once per line, after the last append.
std::string finished() {
  trace_line_end(&line);
  return std::string(line.bytes, line.length);
}

TEST(TraceFormat, TimesAndNumbers) {
  struct Case {
    uint64_t elapsed_us;
    uint64_t decimal;
    uint32_t hex;
    const char* expected;
  };
  // Microseconds show as milliseconds with three decimals, so 12345 becomes 12.345. Hexadecimal is
  // padded to eight digits, and the last case holds the largest value of both number types.
  const Case cases[] = {
      {0, 0, 0, "onefile[+0.000 ms] 0 0x00000000\n"},
      {1, 7, 7, "onefile[+0.001 ms] 7 0x00000007\n"},
      {12345, 1000, 0xC0000409, "onefile[+12.345 ms] 1000 0xC0000409\n"},
      {1000000, 18446744073709551615ull, 0xFFFFFFFF,
       "onefile[+1000.000 ms] 18446744073709551615 0xFFFFFFFF\n"},
  };
  for (const Case& c : cases) {
    trace_line_start(&line, c.elapsed_us);
    trace_append_decimal(&line, c.decimal);
    trace_append_text(&line, " ");
    trace_append_hex(&line, c.hex);
    EXPECT_EQ(finished(), c.expected);
  }
}

TEST(TraceFormat, Utf16BecomesUtf8) {
  struct Case {
    std::u16string text;
    std::string expected;
  };
  // Expected bytes are written out by hand. A surrogate without its partner becomes EF BF BD, and
  // the text after it must survive.
  const Case cases[] = {
      {u"C:\\Users\\a\\app.exe", "C:\\Users\\a\\app.exe"},
      {u"\u00e4\u00df\u20ac", "\xC3\xA4\xC3\x9F\xE2\x82\xAC"},
      {u"\U0001F600.dll", "\xF0\x9F\x98\x80.dll"},
      // Unpaired surrogates, alone, at the end and in the wrong order.
      {std::u16string(u"a") + char16_t(0xD800) + u"b",
       "a\xEF\xBF\xBD"
       "b"},
      {std::u16string(u"a") + char16_t(0xDC00), "a\xEF\xBF\xBD"},
      {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    trace_line_start(&line, 0);
    trace_append_utf16(&line, c.text.c_str());
    EXPECT_EQ(finished(), "onefile[+0.000 ms] " + c.expected + "\n");
  }
}

// The longest command line fits whole; anything longer ends in "..." without a split character.
TEST(TraceFormat, LongTextsFitOrEndInAnEllipsis) {
  // The euro sign is one UTF-16 unit but three UTF-8 bytes, the most a single unit can need: 32767
  // units make 98301 bytes.
  std::u16string longest(32767, u'\u20ac');
  trace_line_start(&line, 0);
  trace_append_text(&line, "child: ");
  trace_append_utf16(&line, longest.c_str());
  std::string whole = finished();
  EXPECT_EQ(whole.size(), std::string("onefile[+0.000 ms] child: ").size() + 3 * 32767 + 1);
  EXPECT_EQ(whole.substr(whole.size() - 4), "\xE2\x82\xAC\n");

  std::u16string too_long(40000, u'\u20ac');
  trace_line_start(&line, 0);
  trace_append_utf16(&line, too_long.c_str());
  // Text appended after the cut must not show: the line still has to end in the ellipsis.
  trace_append_text(&line, " more");
  std::string cut = finished();
  EXPECT_LE(cut.size(), TRACE_LINE_BYTES);
  EXPECT_EQ(cut.substr(cut.size() - 4), "...\n");
  // Drops the 19 bytes of "onefile[+0.000 ms] " and the 4 of the ellipsis and line feed. What
  // remains must be whole three-byte characters, hence the remainder of 0.
  std::string body = cut.substr(19, cut.size() - 19 - 4);
  EXPECT_EQ(body.size() % 3, 0u);
  EXPECT_EQ(body.substr(body.size() - 3), "\xE2\x82\xAC");
}

}  // namespace
