// What a user sees when the launcher gives up: the exact line, the stream it goes to, and the
// exit status, watched from outside the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/process.h"

namespace {

// Runs diag_case.exe with one routine and one argument. The argument is quoted and passed even
// when empty, while the routine goes in as it is and so must contain no spaces.
ProcessResult run_case(const std::wstring& routine, const std::wstring& argument = L"") {
  std::wstring command = quote_argument(build_bin_directory() + L"\\diag_case.exe") + L" " +
                         routine + L" " + quote_argument(argument);
  return run_process(command);
}

// One run of diag_case.exe and all it should leave behind. Both streams are compared, so an empty
// string means that nothing may arrive there.
struct ReportCase {
  const wchar_t* routine;
  const wchar_t* argument;
  std::string out;
  std::string err;
  uint32_t status;
};

// The first four routines report on standard output, the next four on standard error, and the
// abort prints nothing at all.
TEST(Reports, ExactTextStreamAndStatus) {
  const ReportCase cases[] = {
      {L"plain", L"", "Error, failed to register signal handler.\r\n", "", 2},
      {L"no-header", L"", "Error, couldn't find attached data header.\r\n", "", 2},
      {L"decode", L"", "Error, couldn't decode attached data.\r\n", "", 2},
      {L"memory", L"", "Error, couldn't allocate memory.\r\n", "", 2},
      {L"open", L"C:\\T\\a.dll.tmp4242", "",
       "Error, failed to open 'C:\\T\\a.dll.tmp4242' for writing.\r\n", 2},
      {L"expand", L"{NOPE}\\x", "", "Error, couldn't runtime expand spec '{NOPE}\\x'.\r\n",
       ABORT_STATUS},
      {L"launch", L"2", "", "Error, couldn't launch child ([Error 2] " + system_text(2) + ")\r\n",
       2},
      {L"unpack", L"112", "",
       "Error, couldn't unpack file to target path. ([Error 112] " + system_text(112) + ")\r\n", 2},
      {L"abort", L"", "", "", ABORT_STATUS},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.routine));
    ProcessResult result = run_case(c.routine, c.argument);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // The status also catches a routine that returns or a name diag_case.exe does not know, since
    // both end there with 101.
    EXPECT_EQ(result.exit_code, c.status);
  }
}

// Paths and templates in any script reach a redirected stream whole, as UTF-8, with the same
// CR LF ending as every message; a unit that is half of a pair shows as U+FFFD.
TEST(Reports, TextInAnyScriptArrivesWholeAsUtf8) {
  const std::wstring cyrillic_cjk_and_beyond =
      L"C:\\Users\\\u0418\u0432\u0430\u043d\\\u7530\u4e2d\\\u65e5\u672c\u8a9e\\\u03a9\\\U0001D11E."
      L"dll";
  const std::string as_utf8 =
      "C:\\Users\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\\\xE7\x94\xB0\xE4\xB8\xAD\\"
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\\xCE\xA9\\\xF0\x9D\x84\x9E.dll";
  // Checks the conversion helper against bytes written out by hand, because the long path below
  // takes its expected text from that helper.
  ASSERT_EQ(wide_to_utf8(cyrillic_cjk_and_beyond), as_utf8);
  // Longer than the reporter's buffer, so that a pair may fall across a write.
  std::wstring long_path = L"C:\\";
  // Each of these characters takes two UTF-16 units and four UTF-8 bytes, so the loop adds 1400
  // units, or 2800 bytes. The three units of the drive prefix put every pair at an odd offset.
  for (int i = 0; i < 700; ++i) long_path += L"\U0001F600";
  const struct {
    const wchar_t* routine;
    std::wstring argument;
    std::string err;
  } cases[] = {
      {L"open", cyrillic_cjk_and_beyond,
       "Error, failed to open '" + as_utf8 + "' for writing.\r\n"},
      {L"expand", cyrillic_cjk_and_beyond,
       "Error, couldn't runtime expand spec '" + as_utf8 + "'.\r\n"},
      {L"open", long_path,
       "Error, failed to open '" + wide_to_utf8(long_path) + "' for writing.\r\n"},
      {L"open", std::wstring(L"lone \xD800 high, lone \xDC00 low, last \xD83D"),
       "Error, failed to open 'lone \xEF\xBF\xBD high, lone \xEF\xBF\xBD low, last \xEF\xBF\xBD' "
       "for writing.\r\n"},
  };
  // Only the text is compared here; the statuses of these routines are covered by the test above.
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.routine));
    ProcessResult result = run_case(c.routine, c.argument);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

// A system text that names the program by an insert names it: the insert does not come out as
// it stands.
TEST(Reports, LaunchTextNamesTheProgramInPlaceOfItsInsert) {
  std::string text = system_text(193);
  size_t insert = text.find("%1");
  ASSERT_NE(insert, std::string::npos) << "the system's text for 193 has no insert: " << text;
  text.replace(insert, 2, "C:\\app.exe");
  ProcessResult result = run_case(L"launch", L"193");
  EXPECT_EQ(result.err, "Error, couldn't launch child ([Error 193] " + text + ")\r\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 2u);
}

TEST(Reports, SystemTextLosesOnlyItsTrailingLineBreak) {
  wchar_t* text = nullptr;
  // Asks the system for the text of error 5 at run time, so the test holds in any display
  // language. The system allocates the buffer, which is why it is copied into a string and then
  // released with LocalFree.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, 5, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Guards the subtraction below: with fewer than two characters, size() - 2 would wrap around.
  ASSERT_GT(length, 2u);
  std::wstring raw(text, length);
  LocalFree(text);
  ASSERT_EQ(raw.substr(raw.size() - 2), L"\r\n")
      << "the platform's text should end in a line break";
  // Exactly two characters are cut, so anything before the final line break, such as a full stop
  // or a space, must still be printed.
  std::string expected =
      "Error, test ([Error 5] " + wide_to_utf8(raw.substr(0, raw.size() - 2)) + ")\r\n";
  ProcessResult result = run_case(L"system-text", L"5");
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 0u);
}

// The code is given in hexadecimal, which diag_case.exe accepts because it parses with base 0, and
// comes back in decimal: 0x2FFFFFFF is 805306367.
TEST(Reports, CodeWithoutSystemTextPrintsUnknown) {
  ProcessResult result = run_case(L"system-text", L"0x2FFFFFFF");
  EXPECT_EQ(result.err, "Error, test ([Error 805306367] <unknown>)\r\n");
}

// A message that has nowhere to go must not change how the process ends: the status is still 2, as
// in the no-header case above.
TEST(Reports, MissingStandardHandlesStillEndWithTheStatus) {
  ProcessOptions options;
  options.no_standard_handles = true;
  // Built by hand because run_case takes no process options. With no argument after the routine,
  // diag_case.exe falls back to an empty one.
  std::wstring command = quote_argument(build_bin_directory() + L"\\diag_case.exe") + L" no-header";
  ProcessResult result = run_process(command, options);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
}

}  // namespace
