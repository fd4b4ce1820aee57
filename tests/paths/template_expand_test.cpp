// The launcher's template expander on the host, with a fake platform: every key, the scanning
// rules, the capacity edges and the per-run values remembered in the environment.
#include "paths/template_expand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/template_platform.h"
#include "paths/template_platform_fake.h"
#include "paths/template_scan.h"
#include "paths/wide_path.h"

namespace {

Utf16Text u16(const char* ascii) {
  return Utf16Text(ascii, ascii + std::char_traits<char>::length(ascii));
}

// A unit outside ASCII turns into '?', so it cannot pass for the character in its low byte.
std::string narrow(const Utf16Text& text) {
  std::string out;
  for (Utf16 unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

struct Expansion {
  bool ok;
  Utf16Text text;
};

// Expands into a buffer of exactly `capacity` units, filled with garbage first: the output is
// written from its first unit, whatever was there.
Expansion expand(const char* text, size_t capacity = WIDE_PATH_UNITS) {
  std::vector<Utf16> output(capacity, U16('#'));
  bool ok = expand_path_template(output.data(), u16(text).c_str(), capacity);
  // The output is read up to its first zero, and only after success: a failed expansion gives
  // empty text here, whatever the buffer holds.
  return {ok, ok ? Utf16Text(output.data()) : Utf16Text()};
}

// Tests change the one global fake in place, so SetUp restores it before each of them; otherwise
// folders cleared by one test would be missing in the next.
class ExpandTemplate : public ::testing::Test {
 protected:
  void SetUp() override { reset_fake_platform(); }
};

struct Case {
  const char* text;
  const char* expected;
};

void expect_expansions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Expansion result = expand(c.text);
    // The flag is checked apart from the text because a failure also yields empty text, which
    // alone would satisfy a case that expects nothing.
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(narrow(result.text), c.expected) << c.text;
  }
}

TEST_F(ExpandTemplate, ScanningAndFixedKeys) {
  expect_expansions({
      {"", ""},
      {"plain\\text", "plain\\text"},
      {"{CACHE_DIR}\\Tessaryn\\Runtime\\Pallidor\\1.5.0",
       "C:\\Users\\u\\AppData\\Local\\Tessaryn\\Runtime\\Pallidor\\1.5.0"},
      {"{cache_dir}|{Cache_Dir}", "C:\\Users\\u\\AppData\\Local|C:\\Users\\u\\AppData\\Local"},
      {"{COMPANY}|{product}|{Version}|{FILE_VERSION}|{product_VERSION}",
       "Corvane, LLC|Pallidor|1.5.0.0|1.5.0.0|1.5.0.0"},
      {"{HOME}", "C:\\Users\\u"},
      // A "{" inside an open key starts it afresh; a key still open at the end vanishes.
      {"{XX{HOME}", "C:\\Users\\u"},
      {"abc{HOME", "abc"},
      {"abc{", "abc"},
      {"[{PRODUCT}]", "[Pallidor]"},
  });
}

TEST_F(ExpandTemplate, UnknownEmptyStrayAndOverlongKeysFail) {
  // A key of TEMPLATE_KEY_UNITS characters is over the scanner's limit; with one fewer it gets
  // through the scan and fails because no key has that name.
  const std::string overlong = "{" + std::string(TEMPLATE_KEY_UNITS, 'k') + "}";
  const std::string longest = "{" + std::string(TEMPLATE_KEY_UNITS - 1, 'k') + "}";
  for (const std::string& text :
       {std::string("{}"), std::string("{NOPE}"), std::string("x{HOME}{}"), std::string("}"),
        std::string("a}b"), std::string("{ HOME}"), std::string("{HOME }"), overlong, longest}) {
    EXPECT_FALSE(expand(text.c_str()).ok) << text.substr(0, 20);
  }
}

TEST_F(ExpandTemplate, FoldersLoseTrailingBackslashesButNotLiteralText) {
  fake_platform.temp_path = u16("C:\\Users\\u\\AppData\\Local\\Temp\\");
  fake_platform.known_folders[FOLDER_PROFILE] = u16("C:\\");
  fake_platform.known_folders[FOLDER_LOCAL_APPDATA] = u16("D:\\cache\\\\\\");
  expect_expansions({
      {"{TEMP}", "C:\\Users\\u\\AppData\\Local\\Temp"},
      {"{temp}\\a", "C:\\Users\\u\\AppData\\Local\\Temp\\a"},
      {"{HOME}", "C:"},
      {"{CACHE_DIR}", "D:\\cache"},
      {"x\\{HOME}\\", "x\\C:\\"},
  });
  // A folder of nothing but backslashes takes the literal ones before it, down to the first
  // unit and no further.
  fake_platform.temp_path = u16("\\\\");
  // With two literal backslashes and two from the folder, the first case has an a and four
  // backslashes before the trim, which then walks back to the a.
  expect_expansions({{"a\\\\{TEMP}", "a"}, {"\\\\{TEMP}", ""}, {"{TEMP}b", "b"}});
}

TEST_F(ExpandTemplate, TempThatFailsOrDoesNotFitInsertsNothing) {
  fake_platform.temp_fails = true;
  expect_expansions({{"a{TEMP}b", "ab"}});
  fake_platform.temp_fails = false;
  fake_platform.temp_path = u16("C:\\windows\\temp");  // 15 units, 16 with the terminator
  // Capacity 8 after "ab" leaves 6: nothing is inserted and the expansion goes on.
  const std::vector<Case> cramped = {
      {"ab{TEMP}c", "abc"}, {"a\\\\{TEMP}", "a"}, {"\\\\{TEMP}", ""}};
  // The fake asks for 16 units and writes nothing, yet the trim still runs: in the second case it
  // removes the two literal backslashes that already stood before the key.
  for (const Case& c : cramped) {
    Expansion result = expand(c.text, 8);
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(narrow(result.text), c.expected) << c.text;
  }
  // With exactly the room it needs it is inserted.
  Expansion fits = expand("{TEMP}", 16);
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(narrow(fits.text), "C:\\windows\\temp");
}

TEST_F(ExpandTemplate, ProgramKeys) {
  struct ProgramCase {
    const char* module;
    const char* program_base;
    const char* program_dir;
  };
  // PROGRAM_BASE drops a final .exe in whatever letter case, so probe.exe.bin stays whole.
  // PROGRAM_DIR cuts at the last backslash: \x gives an empty folder, and a name without a
  // backslash is kept, as Tool.exe shows.
  const ProgramCase cases[] = {
      {"C:\\apps\\Tool.EXE", "C:\\apps\\Tool", "C:\\apps"},
      {"C:\\apps\\Tool.exe", "C:\\apps\\Tool", "C:\\apps"},
      {"C:\\apps\\probe.exe.bin", "C:\\apps\\probe.exe.bin", "C:\\apps"},
      {"C:\\folder with spaces\\Probe Tool.eXe", "C:\\folder with spaces\\Probe Tool",
       "C:\\folder with spaces"},
      {"Tool.exe", "Tool", "Tool.exe"},
      {".exe", "", ".exe"},
      {"exe", "exe", "exe"},
      {"C:\\a.ex", "C:\\a.ex", "C:"},
      {"\\x", "\\x", ""},
  };
  for (const ProgramCase& c : cases) {
    fake_platform.module_path = u16(c.module);
    Expansion result = expand("{PROGRAM}|{Program_Base}|{program_dir}|");
    EXPECT_TRUE(result.ok) << c.module;
    EXPECT_EQ(narrow(result.text),
              std::string(c.module) + "|" + c.program_base + "|" + c.program_dir + "|")
        << c.module;
  }
}

TEST_F(ExpandTemplate, PlatformLookupsThatFailFailTheExpansion) {
  fake_platform.module_fails = true;
  for (const char* text : {"{PROGRAM}", "a{PROGRAM_BASE}", "{PROGRAM_DIR}b"}) {
    EXPECT_FALSE(expand(text).ok) << text;
  }
  fake_platform.known_folders.clear();
  for (const char* text : {"{HOME}", "{CACHE_DIR}\\x"}) {
    EXPECT_FALSE(expand(text).ok) << text;
  }
  // The rest does not touch those lookups.
  expect_expansions({{"{PRODUCT}{TEMP}", "PallidorC:\\Users\\u\\AppData\\Local\\Temp"}});
}

TEST_F(ExpandTemplate, KnownFolderAppendsAfterExistingTextOrLeavesItAlone) {
  std::vector<Utf16> output(WIDE_PATH_UNITS, 0);
  bounded_copy(output.data(), output.size(), u16("pre:").c_str(), 4);
  ASSERT_TRUE(append_known_folder(output.data(), FOLDER_LOCAL_APPDATA, output.size()));
  EXPECT_EQ(narrow(output.data()), "pre:C:\\Users\\u\\AppData\\Local");
  // 0x7FFF has no entry in the fake's folder map, so the lookup fails and the text from the
  // successful append has to survive unchanged.
  EXPECT_FALSE(append_known_folder(output.data(), 0x7FFF, output.size()));
  EXPECT_EQ(narrow(output.data()), "pre:C:\\Users\\u\\AppData\\Local");
}

TEST_F(ExpandTemplate, PidPrefersTheParentVariable) {
  fake_platform.environment["ZORBIK_ONEFILE_PARENT"] = u16("812");
  expect_expansions({{"{PID}", "812"}});
  // env_get answers null for an empty value, so the expander falls back to the process id, 4242
  // after the reset.
  fake_platform.environment["ZORBIK_ONEFILE_PARENT"] = u16("");
  expect_expansions({{"{pid}", "4242"}});
  fake_platform.environment.erase("ZORBIK_ONEFILE_PARENT");
  // An id of 2^31 or more stays positive.
  fake_platform.process_id = 3000000000u;
  expect_expansions({{"{Pid}", "3000000000"}});
  EXPECT_EQ(fake_platform.environment_writes.count("ZORBIK_ONEFILE_PARENT"), 0u);
}

TEST_F(ExpandTemplate, PerRunValuesAreComputedOnceAndRemembered) {
  Expansion first = expand("{RANDOM}|{TIME_US}|{TIME}|{random}");
  ASSERT_TRUE(first.ok);
  const std::string text = narrow(first.text);
  ASSERT_EQ(text.size(), 11 + 1 + 6 + 1 + 18 + 1 + 11) << text;
  const std::string random = text.substr(0, 11);
  EXPECT_EQ(
      random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The last character carries four bits and two zero bits.
  EXPECT_NE(std::string("AEIMQUYcgkosw048").find(random.back()), std::string::npos) << random;
  // The clock ends in 50 ticks of 100 nanoseconds, which makes 5 microseconds, padded to six
  // digits. The second random key repeats the first, so the value is reused within one expansion
  // too.
  EXPECT_EQ(text.substr(11), "|000005|133485408000000050|" + random);

  // A later expansion reads the values back, even after the clock has moved on.
  fake_platform.system_time += 12345670;
  // By now a fresh reading would give 234572 for TIME_US: 50 + 12345670 ticks are 1234572
  // microseconds, and whole seconds drop out.
  fake_platform.performance_counter += 99;
  Expansion second = expand("{Time}|{time_us}|{RANDOM}");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(narrow(second.text), "133485408000000050|000005|" + random);
  for (const char* variable :
       {"ZORBIK_ONEFILE_RANDOM", "ZORBIK_ONEFILE_TIME_US", "ZORBIK_ONEFILE_START"}) {
    // operator[] adds a zero count for a variable that was not written, so a missing write fails
    // here as surely as a second one.
    EXPECT_EQ(fake_platform.environment_writes[variable], 1) << variable;
  }
  EXPECT_EQ(narrow(fake_platform.environment["ZORBIK_ONEFILE_RANDOM"]), random);
  EXPECT_EQ(narrow(fake_platform.environment["ZORBIK_ONEFILE_START"]), "133485408000000050");
}

TEST_F(ExpandTemplate, TimeKeysFormatTheirOwnReading) {
  struct TimeCase {
    uint64_t time;
    const char* time_us;
  };
  // The microseconds are the last seven digits of the time divided by ten, rounded down: 9999999
  // gives 999999, and 9 gives 000000.
  const TimeCase cases[] = {
      {133485408000000050ull, "000005"},
      {133485408009999999ull, "999999"},
      {133485408000000009ull, "000000"},
      {1, "000000"},
  };
  for (const TimeCase& c : cases) {
    // Without this the values stored by the previous case would be read back and the new clock
    // setting would go unnoticed.
    fake_platform.environment.clear();
    fake_platform.system_time = c.time;
    expect_expansions({{"{TIME_US}", c.time_us}});
    EXPECT_EQ(narrow(expand("{TIME}").text), std::to_string(c.time));
  }
}

TEST_F(ExpandTemplate, StoredPerRunValuesAreUsedUnchecked) {
  fake_platform.environment["ZORBIK_ONEFILE_RANDOM"] = u16("not random/at all\\");
  fake_platform.environment["ZORBIK_ONEFILE_TIME_US"] = u16("5");
  fake_platform.environment["ZORBIK_ONEFILE_START"] = u16("{HOME}");
  // Stored text goes in as it stands: {HOME} is not expanded a second time, the 5 is not padded,
  // and the backslash after the random text stays.
  expect_expansions({{"{RANDOM}-{TIME_US}-{TIME}", "not random/at all\\-5-{HOME}"}});
  EXPECT_TRUE(fake_platform.environment_writes.empty());
}

TEST_F(ExpandTemplate, ValuesStoredBeforeAFailureStayStored) {
  // Keys are resolved from left to right, so RANDOM is stored before NOPE fails, and TIME behind
  // it is not reached.
  EXPECT_FALSE(expand("{RANDOM}{NOPE}{TIME}").ok);
  EXPECT_EQ(fake_platform.environment["ZORBIK_ONEFILE_RANDOM"].size(), 11u);
  EXPECT_EQ(fake_platform.environment.count("ZORBIK_ONEFILE_START"), 0u);
}

TEST_F(ExpandTemplate, SettingsComeFromTheSettingsBlock) {
  // Braces inside a setting stay literal, and an empty setting inserts nothing without failing.
  set_fake_setting(fake_platform.settings.company, u16("ACME \\ {PID}"));
  set_fake_setting(fake_platform.settings.product, u16(""));
  expect_expansions({{"{COMPANY}|{PRODUCT}|", "ACME \\ {PID}||"}});
}

TEST_F(ExpandTemplate, CapacityEdges) {
  // "Pallidor" is 8 units: with its terminator it needs a capacity of 9.
  const std::pair<size_t, const char*> fits[] = {
      {10, "abcdefghi"}, {9, "{PRODUCT}"}, {10, "x{PRODUCT}"}, {1, ""}, {17, "{PROGRAM}"}};
  for (const auto& [capacity, text] : fits) {
    Expansion result = expand(text, capacity);
    EXPECT_TRUE(result.ok) << text;
    // Each case fills its buffer: the text takes capacity - 1 units and the terminator the last,
    // such as 16 units of program path in 17.
    EXPECT_EQ(result.text.size(), capacity - 1) << text;
  }
  // Literal text that overruns makes the expander return false, where an inserted value that is
  // too long ends the process. Ten literals need 11 units here.
  EXPECT_FALSE(expand("abcdefghij", 10).ok);
  EXPECT_FALSE(expand("{PRODUCT}xy", 10).ok);
  EXPECT_FALSE(expand("x", 1).ok);
}

using ExpandTemplateDeathTest = ExpandTemplate;

// A value one unit too long ends the process, also one the platform writes itself: a program
// path cut to fit would name another file.
TEST_F(ExpandTemplateDeathTest, ValuesThatDoNotFitEndTheProcess) {
  const std::pair<size_t, const char*> cases[] = {
      {8, "{PRODUCT}"},      {9, "x{PRODUCT}"}, {16, "{PROGRAM}"}, {5, "{PROGRAM_DIR}"},
      {5, "{PROGRAM_BASE}"}, {3, "{HOME}"},     {11, "{RANDOM}"},  {6, "{TIME_US}"}};
  for (const auto& [capacity, text] : cases) {
    // The statement runs in a child process, so what it stores does not reach the parent's fake.
    // The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(expand(text, capacity), "") << text;
  }
  // A value read back is held to the same limit as a fresh one: six units and the terminator need
  // seven.
  fake_platform.environment["ZORBIK_ONEFILE_RANDOM"] = u16("stored");
  EXPECT_DEATH(expand("{RANDOM}", 6), "");
}

TEST_F(ExpandTemplateDeathTest, ParentVariableWithANonDigitEndsTheProcess) {
  for (const char* value : {"81x2", "-812", " 812", "812 "}) {
    fake_platform.environment["ZORBIK_ONEFILE_PARENT"] = u16(value);
    EXPECT_DEATH(expand("{PID}"), "") << value;
  }
}

TEST_F(ExpandTemplateDeathTest, SettingWithoutTerminatorEndsTheProcess) {
  // Filling the whole field leaves no zero in it, so the end of the text cannot be found within
  // the field.
  std::fill(std::begin(fake_platform.settings.version_text),
            std::end(fake_platform.settings.version_text), U16('9'));
  EXPECT_DEATH(expand("{VERSION}"), "");
  // Other keys do not read it.
  EXPECT_TRUE(expand("{FILE_VERSION}").ok);
}

}  // namespace
