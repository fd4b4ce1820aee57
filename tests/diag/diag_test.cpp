// What a user sees when the launcher gives up: the exact line, the stream it goes to, and the
// exit status, watched from outside the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/process.h"

namespace {

constexpr uint32_t ABORT_STATUS = 0xC0000409;

ProcessResult run_case(const std::wstring& routine, const std::wstring& argument = L"") {
  std::wstring command = quote_argument(build_bin_directory() + L"\\diag_case.exe") + L" " +
                         routine + L" " + quote_argument(argument);
  return run_process(command);
}

struct ReportCase {
  const wchar_t* routine;
  const wchar_t* argument;
  const char* out;
  const char* err;
  uint32_t status;
};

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
      {L"launch", L"2", "", "Error, couldn't launch child ([Error 2] File not found.)\r\n", 2},
      {L"unpack", L"112", "",
       "Error, couldn't unpack file to target path. ([Error 112] Disk full.)\r\n", 2},
      {L"abort", L"", "", "", ABORT_STATUS},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.routine));
    ProcessResult result = run_case(c.routine, c.argument);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_code, c.status);
  }
}

TEST(Reports, SystemTextLosesOnlyItsTrailingLineBreak) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, 5, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  ASSERT_GT(length, 2u);
  std::wstring raw(text, length);
  LocalFree(text);
  ASSERT_EQ(raw.substr(raw.size() - 2), L"\r\n") << "the platform's text should end in a line break";
  std::string expected =
      "Error, test ([Error 5] " + wide_to_utf8(raw.substr(0, raw.size() - 2)) + ")\r\n";
  ProcessResult result = run_case(L"system-text", L"5");
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 0u);
}

TEST(Reports, CodeWithoutSystemTextPrintsUnknown) {
  ProcessResult result = run_case(L"system-text", L"0x2FFFFFFF");
  EXPECT_EQ(result.err, "Error, test ([Error 805306367] <unknown>)\r\n");
}

TEST(Reports, MissingStandardHandlesStillEndWithTheStatus) {
  ProcessOptions options;
  options.no_standard_handles = true;
  std::wstring command = quote_argument(build_bin_directory() + L"\\diag_case.exe") + L" no-header";
  ProcessResult result = run_process(command, options);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
}

}  // namespace
