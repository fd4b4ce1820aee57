// The child's start, wait and exit status, and the console handler, against real children:
// in this process (the handler is called from test threads) and through a small program that
// does the launcher's hand-over (watched from outside for its messages and exit status).
#include "launcher/child.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

std::wstring test_child_path() { return build_bin_directory() + L"\\onefile-test-child.exe"; }

std::wstring runner_path() { return build_bin_directory() + L"\\onefile-test-child-runner.exe"; }

// The child's command line: the written arguments exactly as `tail` spells them, after a head
// that the platform's splitter reads as the program paths in `head` (their quoting depends on
// where the build lies).
void expect_command_line(const std::string& reported, const std::vector<std::wstring>& head,
                         const std::wstring& tail) {
  std::wstring line = utf8_to_wide(reported);
  ASSERT_GT(line.size(), tail.size()) << reported;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << reported;
  std::wstring start = line.substr(0, line.size() - tail.size());
  int count = 0;
  wchar_t** split = CommandLineToArgvW(start.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::wstring> paths(split, split + count);
  LocalFree(split);
  EXPECT_EQ(paths, head) << reported;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// Only the child's end is inheritable.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) ADD_FAILURE() << "CreatePipe";
  SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

void close_handle(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

void set_variable(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

struct ChildSettings {
  uint32_t exit_code = 0;
  uint32_t sleep_ms = 0;
  std::wstring wait_event;  // when set, the child ends only once this named event is set
  std::vector<std::wstring> arguments;  // after argument 0, the test child's path
  std::string stdin_data;               // when set, the child reads and reports its input
  bool wait_until_held = true;          // return only once run_child holds the handle
};

// Runs run_child on a thread of its own, the way the launcher's main thread does, while this
// thread plays the console. The process's standard handles are swapped for pipes until the
// child has started, so that the child's report reaches the test.
class ChildRun {
 public:
  explicit ChildRun(const ChildSettings& settings) {
    set_variable(L"ONEFILE_TEST_CHILD_EXIT", std::to_wstring(settings.exit_code));
    set_variable(L"ONEFILE_TEST_CHILD_SLEEP_MS",
                 settings.sleep_ms != 0 ? std::to_wstring(settings.sleep_ms) : L"");
    set_variable(L"ONEFILE_TEST_CHILD_STDIN", settings.stdin_data.empty() ? L"" : L"1");
    set_variable(L"ONEFILE_TEST_CHILD_WAIT_EVENT", settings.wait_event);
    std::vector<std::wstring> arguments{test_child_path()};
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
    join_arguments(command_line_.get(), static_cast<int>(pointers.size()), pointers.data());
    bounded_copy(program_.units, WIDE_PATH_UNITS, arguments[0].c_str(), arguments[0].size());

    Pipe in = make_pipe(true);
    out_ = make_pipe(false);
    err_ = make_pipe(false);
    DWORD written = 0;
    WriteFile(in.write, settings.stdin_data.data(), static_cast<DWORD>(settings.stdin_data.size()),
              &written, nullptr);
    close_handle(&in.write);
    HANDLE saved[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                      GetStdHandle(STD_ERROR_HANDLE)};
    SetStdHandle(STD_INPUT_HANDLE, in.read);
    SetStdHandle(STD_OUTPUT_HANDLE, out_.write);
    SetStdHandle(STD_ERROR_HANDLE, err_.write);

    thread_ = std::thread([this] {
      status_ = run_child(program_, command_line_.get());
      done_ = true;
    });
    // The child flushes its report before it sleeps; its process id ends the report.
    while (read_more() && report().count("pid") == 0) {
    }
    pid_ = static_cast<DWORD>(std::stoul(report()["pid"]));
    while (settings.wait_until_held && !done_ && !child_handle_held()) Sleep(1);

    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    close_handle(&in.read);
    close_handle(&out_.write);
    close_handle(&err_.write);
    set_variable(L"ONEFILE_TEST_CHILD_EXIT", L"");
    set_variable(L"ONEFILE_TEST_CHILD_SLEEP_MS", L"");
    set_variable(L"ONEFILE_TEST_CHILD_STDIN", L"");
    set_variable(L"ONEFILE_TEST_CHILD_WAIT_EVENT", L"");
  }

  ~ChildRun() {
    if (thread_.joinable()) finish();
    close_handle(&out_.read);
    close_handle(&err_.read);
  }

  // Waits for run_child to return its status, then takes the rest of the child's output.
  uint32_t finish() {
    thread_.join();
    while (read_more()) {
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(err_.read, buffer, sizeof buffer, &got, nullptr) && got > 0)
      err.append(buffer, got);
    return status_;
  }

  // A handle of the test's own, to see whether the child is still running.
  HANDLE open_child() const {
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_);
  }

  std::map<std::string, std::string> report() const { return parse_child_report(out); }

  std::string out;
  std::string err;

 private:
  bool read_more() {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(out_.read, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    out.append(buffer, got);
    return true;
  }

  std::unique_ptr<CommandLineBuffer> command_line_ = std::make_unique<CommandLineBuffer>();
  WidePath program_{};
  Pipe out_;
  Pipe err_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  uint32_t status_ = 0;
  DWORD pid_ = 0;
};

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

TEST(RunChild, PassesEveryExitCodeThroughUnchanged) {
  for (uint32_t code : {0u, 3u, 0x12345u, 0xC0000005u}) {
    SCOPED_TRACE(code);
    ChildSettings settings;
    settings.exit_code = code;
    ChildRun run(settings);
    EXPECT_EQ(run.finish(), code);
    EXPECT_FALSE(child_handle_held());
  }
}

TEST(RunChild, ChildGetsTheCommandLineStandardHandlesEnvironmentAndDirectory) {
  set_variable(L"ZORBIK_ONEFILE_PARENT", L"4711");
  ChildSettings settings;
  settings.arguments = {L"a b", L"", L"q\"uote", L"tail\\", L"sp ace\\", L"\u00e9"};
  settings.stdin_data = "through the pipe";
  ChildRun run(settings);
  EXPECT_EQ(run.finish(), 0u);
  set_variable(L"ZORBIK_ONEFILE_PARENT", L"");

  std::map<std::string, std::string> report = run.report();
  expect_command_line(report["cmdline"], {test_child_path()},
                      L" \"a b\" \"\" \"q\\\"uote\" tail\\ \"sp ace\\\\\" \u00e9");
  ASSERT_EQ(report["argc"], std::to_string(settings.arguments.size() + 1));
  for (size_t i = 0; i < settings.arguments.size(); ++i) {
    EXPECT_EQ(report["arg" + std::to_string(i + 1)], wide_to_utf8(settings.arguments[i]));
  }
  EXPECT_EQ(report["module"], wide_to_utf8(test_child_path()));
  EXPECT_EQ(report["stdin"], "through the pipe");
  EXPECT_EQ(run.err, "child-stderr\r\n");
  EXPECT_EQ(report["ZORBIK_ONEFILE_PARENT"], "4711");
  wchar_t directory[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, directory);
  EXPECT_EQ(report["cwd"], wide_to_utf8(directory));
}

TEST(ConsoleEvents, StopEventsWaitForAChildThatEndsWithinTheGrace) {
  for (unsigned long event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    const std::wstring name = L"onefile-test-release-" + std::to_wstring(GetCurrentProcessId());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(release, nullptr);
    ChildSettings settings;
    settings.exit_code = 7;
    settings.wait_event = name;
    ChildRun run(settings);
    HANDLE child = run.open_child();
    ASSERT_NE(child, nullptr);
    ASSERT_FALSE(has_ended(child));
    // The child ends by itself, within the grace, once released while the handler waits.
    std::thread releaser([release] { SetEvent(release); });
    EXPECT_EQ(console_event_handler(event), FALSE);
    // The handler returns only once the child has ended.
    EXPECT_TRUE(has_ended(child));
    releaser.join();
    CloseHandle(child);
    CloseHandle(release);
    EXPECT_EQ(run.finish(), 7u);
  }
}

TEST(ConsoleEvents, OtherEventsLeaveTheChildAloneAndAStopTerminatesItAfterTheGrace) {
  ChildSettings settings;
  settings.exit_code = 7;
  settings.sleep_ms = 120000;
  ChildRun run(settings);
  HANDLE child = run.open_child();
  ASSERT_NE(child, nullptr);
  for (unsigned long event : {3ul, 4ul, 7ul, 8ul, 0xFFFFFFFFul}) {
    EXPECT_EQ(console_event_handler(event), FALSE) << event;
  }
  EXPECT_FALSE(has_ended(child));
  EXPECT_TRUE(child_handle_held());

  EXPECT_EQ(console_event_handler(CTRL_C_EVENT), FALSE);
  // The status a console program ends with when the system stops it, never a success.
  EXPECT_EQ(run.finish(), 0xC000013Au);
  EXPECT_TRUE(has_ended(child));
  CloseHandle(child);
}

// Starts the test child directly, sleeping, to stand for an unrelated process whose handle may
// take the value of one the launcher has closed.
HANDLE start_unrelated_child() {
  set_variable(L"ONEFILE_TEST_CHILD_SLEEP_MS", L"120000");
  std::wstring line = quote_argument(test_child_path());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // no standard handles: its report goes nowhere
  PROCESS_INFORMATION process{};
  bool started = create_process(test_child_path().c_str(), line.data(), false, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &process);
  set_variable(L"ONEFILE_TEST_CHILD_SLEEP_MS", L"");
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

TEST(ConsoleEvents, EventsWithoutAChildDoNothing) {
  ASSERT_FALSE(child_handle_held());
  for (unsigned long event = 0; event <= 8; ++event) {
    EXPECT_EQ(console_event_handler(event), FALSE) << event;
  }

  {
    ChildSettings settings;
    settings.exit_code = 5;
    ChildRun run(settings);
    EXPECT_EQ(run.finish(), 5u);
  }
  EXPECT_FALSE(child_handle_held());
  HANDLE unrelated = start_unrelated_child();
  ASSERT_NE(unrelated, nullptr);
  for (unsigned long event : {CTRL_C_EVENT, CTRL_CLOSE_EVENT}) {
    EXPECT_EQ(console_event_handler(event), FALSE) << event;
  }
  EXPECT_FALSE(has_ended(unrelated)) << "a handler acted on a closed handle";
  TerminateProcess(unrelated, 1);
  CloseHandle(unrelated);
}

TEST(ConsoleEvents, EventsRacingTheExitCodeReadLeaveEachChildItsStatus) {
  for (uint32_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> handled{0};
    std::thread console([&] {
      while (!stop) {
        if (console_event_handler(round % 2 == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT) != FALSE) {
          ++handled;
        }
        ++calls;
        Sleep(round % 3);
      }
    });
    ChildSettings settings;
    settings.exit_code = round;
    settings.wait_until_held = false;
    uint32_t status = 0;
    {
      ChildRun run(settings);
      status = run.finish();
    }
    stop = true;
    console.join();
    EXPECT_EQ(status, round);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(child_handle_held());
  }
}

// What the runner's child reports, and how the runner ended.
struct RunnerResult {
  ProcessResult process;
  std::map<std::string, std::string> report;
};

// The runner is named by its bare file name, so its own argument 0 differs from the full
// module path that the child must receive.
RunnerResult run_runner(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        const ProcessOptions& options = {}) {
  std::wstring line = L"onefile-test-child-runner " + quote_argument(program);
  for (const std::wstring& argument : arguments) line += L" " + quote_argument(argument);
  RunnerResult result;
  result.process = run_process(line, options);
  result.report = parse_child_report(result.process.out);
  return result;
}

TEST(ChildRunner, ArgumentsReachTheChildBehindTheModulePath) {
  const std::vector<std::wstring> arguments = {
      L"a b", L"", L"q\"uote", L"tail\\", L"sp ace\\", L"back\\\\\"slash", L"\u00e9\u4e2d", L"x"};
  ProcessOptions options;
  options.set_environment = {{L"ONEFILE_TEST_CHILD_EXIT", L"0xC0000005"}};
  RunnerResult result = run_runner(test_child_path(), arguments, options);
  EXPECT_EQ(result.process.exit_code, 0xC0000005u);
  EXPECT_EQ(result.process.err, "child-stderr\r\n");

  std::map<std::string, std::string>& report = result.report;
  EXPECT_EQ(report["arg0"], wide_to_utf8(runner_path()));
  EXPECT_EQ(report["arg1"], wide_to_utf8(test_child_path()));
  ASSERT_EQ(report["argc"], std::to_string(arguments.size() + 2));
  for (size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(report["arg" + std::to_string(i + 2)], wide_to_utf8(arguments[i])) << i;
  }
  expect_command_line(report["cmdline"], {runner_path(), test_child_path()},
                      L" \"a b\" \"\" \"q\\\"uote\" tail\\ \"sp ace\\\\\" "
                      L"\"back\\\\\\\\\\\"slash\" \u00e9\u4e2d x");
}

TEST(ChildRunner, ProgramThatCannotStartIsReportedWithStatus2) {
  std::wstring folder = make_temp_directory(L"onefile-child");
  struct Case {
    std::wstring program;
    DWORD code;
  } cases[] = {
      {folder + L"\\missing.exe", ERROR_FILE_NOT_FOUND},
      {folder + L"\\no such folder\\missing.exe", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.program));
    RunnerResult result = run_runner(c.program, {L"x"});
    EXPECT_EQ(result.process.exit_code, 2u);
    EXPECT_EQ(result.process.out, "");
    EXPECT_EQ(result.process.err, "Error, couldn't launch child ([Error " + std::to_string(c.code) +
                                      "] " + system_text(c.code) + ")\r\n");
  }
  // An empty program path, as an empty payload table leaves it, fails the same way.
  RunnerResult empty = run_runner(L"", {});
  EXPECT_EQ(empty.process.exit_code, 2u);
  EXPECT_EQ(empty.process.out, "");
  EXPECT_EQ(empty.process.err.rfind("Error, couldn't launch child ([Error ", 0), 0u)
      << empty.process.err;
  remove_tree(folder);
}

TEST(ChildRunner, LongestCommandLineReachesTheChildWholeAndOneUnitMoreAborts) {
  // The platform carries at most 32766 units of command-line text to a child.
  const size_t longest = 32766;
  // The rebuilt line is the runner's full module path, the program and one filler argument.
  RunnerResult probe = run_runner(test_child_path(), {L"x"});
  ASSERT_EQ(probe.process.exit_code, 0u);
  size_t probe_length = utf8_to_wide(probe.report["cmdline"]).size();
  ASSERT_GT(probe_length, 1u);
  std::wstring filler(longest - (probe_length - 1), L'x');

  RunnerResult fits = run_runner(test_child_path(), {filler});
  EXPECT_EQ(fits.process.exit_code, 0u);
  EXPECT_EQ(utf8_to_wide(fits.report["cmdline"]).size(), longest);
  EXPECT_TRUE(fits.report["arg2"] == wide_to_utf8(filler)) << "the last argument was cut";

  RunnerResult too_long = run_runner(test_child_path(), {filler + L"x"});
  EXPECT_EQ(too_long.process.exit_code, ABORT_STATUS);
  EXPECT_TRUE(too_long.process.out.empty()) << "no child may start";
  EXPECT_TRUE(too_long.process.err.empty());
}

}  // namespace
