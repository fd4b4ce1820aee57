// The console stub started from a console: it and its child share the caller's console, a
// message reaches the console whole in any script, and console control events reach both.
// This program must itself run in a console; its CTest entry gives it a pseudo-terminal, which
// Wine turns into one.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <sstream>

#include "e2e/e2e_support.h"

namespace {

bool in_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Variables set in this process for the next program it starts, and taken away again.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<std::wstring, std::wstring>>& variables)
      : variables_(variables) {
    for (const auto& [name, value] : variables_)
      SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : variables_) SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> variables_;
};

struct Started {
  HANDLE process = nullptr;
  uint32_t id = 0;
  HANDLE thread = nullptr;  // only for a program started suspended
};

// Starts a program in this console with no standard handles of its own: it takes the console's.
Started start_in_console(const std::wstring& program, const std::wstring& arguments = L"",
                         DWORD flags = 0) {
  std::wstring command = quote_argument(program) + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!create_process(program.c_str(), command.data(), false, flags, nullptr, nullptr, &startup,
                      &created)) {
    return {};
  }
  if (!(flags & CREATE_SUSPENDED)) {
    CloseHandle(created.hThread);
    created.hThread = nullptr;
  }
  return {created.hProcess, created.dwProcessId, created.hThread};
}

uint32_t wait_for_exit(const Started& started) {
  WaitForSingleObject(started.process, 120000);
  DWORD code = 0xDEAD;
  GetExitCodeProcess(started.process, &code);
  CloseHandle(started.process);
  return code;
}

// The console's screen buffer, cleared and with the cursor at its top left, so that what a
// program writes next can be read back from the first cell on.
class Screen {
 public:
  Screen()
      : output_(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {}
  ~Screen() {
    if (output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
  }
  bool clear() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output_, &info)) return false;
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    return FillConsoleOutputCharacterW(output_, L' ', cells, {0, 0}, &written) &&
           SetConsoleCursorPosition(output_, {0, 0});
  }
  // The first `units` characters from the top left, across line ends.
  std::wstring read(size_t units) {
    std::wstring text(units, L'\0');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(output_, text.data(), static_cast<DWORD>(units), {0, 0},
                                     &got)) {
      return L"";
    }
    text.resize(got);
    return text;
  }

 private:
  HANDLE output_;
};

class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_console()) << "this program runs in a console; its CTest entry gives it one";
  }
  WorkFolder work_;
};

TEST_F(ConsoleSession, TheChildSharesTheCallersConsoleAndItsStatusPassesThrough) {
  const std::wstring exe = work_ / L"app.exe";
  pack_launcher(exe, {copy_of("app.exe", test_child_path())},
                settings_with_template(work_ / L"target"), true);
  const std::wstring report_file = work_ / L"report.txt";
  Started launcher;
  {
    ScopedVariables variables({{L"ONEFILE_TEST_CHILD_REPORT_FILE", report_file},
                               {L"ONEFILE_TEST_CHILD_EXIT", L"0xC0FFEE01"}});
    launcher = start_in_console(exe);
  }
  ASSERT_NE(launcher.process, nullptr) << GetLastError();
  EXPECT_EQ(wait_for_exit(launcher), 0xC0FFEE01u);
  const std::string report = read_file(report_file);
  EXPECT_EQ(report_value(report, "stdin_console"), "1");
  EXPECT_EQ(report_value(report, "stdout_console"), "1");
  EXPECT_EQ(report_value(report, "stderr_console"), "1");
  // The console names every process attached to it: this test, the launcher and the child.
  std::vector<std::string> attached;
  std::stringstream list(report_value(report, "console_processes"));
  for (std::string id; std::getline(list, id, ',');) attached.push_back(id);
  for (uint32_t id : {static_cast<uint32_t>(GetCurrentProcessId()), launcher.id}) {
    EXPECT_NE(std::find(attached.begin(), attached.end(), std::to_string(id)), attached.end())
        << id
        << " is not attached to the child's console: " << report_value(report, "console_processes");
  }
}

// Written to a console, a message keeps every character: the console gets UTF-16 as it is, so
// nothing depends on the console's code page.
TEST_F(ConsoleSession, AMessageReachesTheConsoleWholeInAnyScript) {
  const std::wstring exe = work_ / L"app.exe";
  const std::wstring blocked = work_ / L"\u0414\u0430\u043d\u043d\u044b\u0435";
  ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
  write_file(blocked + L"\\\u65e5\u672c\u8a9e", "a file where a folder is needed");
  const std::wstring target = blocked + L"\\\u65e5\u672c\u8a9e\\\u03a9\u00e9\\x";
  pack_launcher(exe, {copy_of("app.exe", test_child_path())}, settings_with_template(target), true);
  Screen screen;
  ASSERT_TRUE(screen.clear());
  Started launcher = start_in_console(exe);
  ASSERT_NE(launcher.process, nullptr) << GetLastError();
  EXPECT_EQ(wait_for_exit(launcher), 2u);
  const std::wstring expected = L"Error, failed to open '" + target + L"\\app.exe.tmp" +
                                std::to_wstring(launcher.id) + L"' for writing.";
  EXPECT_EQ(wide_to_utf8(screen.read(expected.size())), wide_to_utf8(expected));
}

// A long first start keeps one line of progress on the console, rewritten in place, and erases
// it before the application starts: the child's first output starts at the line's first cell
// with nothing of the line left after it. The paced console stub holds the unpack until the
// line is there.
TEST_F(ConsoleSession, ALongFirstStartShowsALineOfProgressThenErasesIt) {
  const std::wstring exe = work_ / L"app.exe";
  pack_launcher_into(
      paced_stub_path(true), exe,
      {copy_of("app.exe", test_child_path()), file_with("data.bin", std::string(8 * 32768, 'd'))},
      settings_with_template(work_ / L"target"));
  Screen screen;
  ASSERT_TRUE(screen.clear());
  Started launcher;
  {
    ScopedVariables variables(
        {{L"ONEFILE_TEST_CHILD_REPORT_FILE", L"NUL"}, {L"ONEFILE_TEST_CHILD_EXIT", L"0"}});
    launcher = start_in_console(exe, L"", CREATE_SUSPENDED);
  }
  ASSERT_NE(launcher.process, nullptr) << GetLastError();
  const std::wstring pace_name = L"onefile-test-pace-" + std::to_wstring(launcher.id);
  HANDLE pace = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, pace_name.c_str());
  ResumeThread(launcher.thread);
  CloseHandle(launcher.thread);
  ReleaseSemaphore(pace, 1, nullptr);
  const std::wstring line = L"Preparing Pallidor for its first start\u2026 ";
  bool shown = false;
  for (int i = 0; i < 12000 && !shown; ++i) {
    shown = screen.read(line.size()) == line;
    if (!shown) Sleep(10);
  }
  EXPECT_TRUE(shown) << "no line of progress: " << wide_to_utf8(screen.read(80));
  const std::wstring percent = screen.read(line.size() + 4).substr(line.size());
  EXPECT_TRUE(percent == L"0 % " || (percent[0] >= L'1' && percent[0] <= L'9'))
      << wide_to_utf8(percent);
  ReleaseSemaphore(pace, 1000000, nullptr);
  EXPECT_EQ(wait_for_exit(launcher), 0u);
  CloseHandle(pace);
  const std::wstring first_row = screen.read(80);
  EXPECT_EQ(wide_to_utf8(first_row), "child-stderr" + std::string(68, ' '));
}

// A program started in a new process group of this console, told to stop by Ctrl+Break, ends
// with the system's status for it. Not every host delivers the event: Wine accepts the request
// but never calls the handlers, and then the test says so and skips.
bool host_delivers_ctrl_break() {
  const std::wstring name = L"onefile-console-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  Started probe;
  {
    ScopedVariables variables(
        {{L"ONEFILE_TEST_CHILD_WAIT_EVENT", name}, {L"ONEFILE_TEST_CHILD_REPORT_FILE", L"NUL"}});
    probe = start_in_console(test_child_path(), L"", CREATE_NEW_PROCESS_GROUP);
  }
  bool delivered = false;
  if (probe.process != nullptr) {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, probe.id);
    delivered = WaitForSingleObject(probe.process, 10000) == WAIT_OBJECT_0;
    SetEvent(never);
    wait_for_exit(probe);
  }
  CloseHandle(never);
  return delivered;
}

TEST_F(ConsoleSession, CtrlBreakStopsTheChildAndTheLauncherEndsWithItsStatus) {
  if (!host_delivers_ctrl_break()) {
    GTEST_SKIP() << "this host delivers no console control event to a process group (Wine "
                    "accepts GenerateConsoleCtrlEvent and calls no handler); the launcher's "
                    "handler is tested by calling it directly";
  }
  const std::wstring exe = work_ / L"app.exe";
  pack_launcher(exe, {copy_of("app.exe", test_child_path())},
                settings_with_template(work_ / L"target"), true);
  const std::wstring name = L"onefile-console-hold-" + std::to_wstring(GetCurrentProcessId());
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  const std::wstring report_file = work_ / L"report.txt";
  Started launcher;
  {
    ScopedVariables variables({{L"ONEFILE_TEST_CHILD_WAIT_EVENT", name},
                               {L"ONEFILE_TEST_CHILD_REPORT_FILE", report_file}});
    launcher = start_in_console(exe, L"", CREATE_NEW_PROCESS_GROUP);
  }
  ASSERT_NE(launcher.process, nullptr);
  for (int waited = 0; !file_exists(report_file) && waited < 60000; waited += 10) Sleep(10);
  ASSERT_TRUE(file_exists(report_file));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, launcher.id));
  // The child takes the event's default action; the launcher waits for it and ends with its
  // status instead of being stopped first.
  EXPECT_EQ(wait_for_exit(launcher), static_cast<uint32_t>(STATUS_CONTROL_C_EXIT));
  SetEvent(hold);
  CloseHandle(hold);
}

}  // namespace
