// What the fault tests share: their settings, the realistic application they pack, the check of
// a target folder against its sources, launchers started and stopped from outside, and the Unix
// side of Wine for what a Windows program cannot arrange itself (mounts, inotify).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/process.h"

// Round counts and sizes. The defaults are the short form that CI runs; scripts/robustness.sh
// sets the long form through the variables named here.
struct RobustSettings {
  uint32_t payload_mb;         // ONEFILE_ROBUST_PAYLOAD_MB: size of the packed application
  uint32_t kill_rounds;        // ONEFILE_ROBUST_KILL_ROUNDS
  uint32_t concurrent_rounds;  // ONEFILE_ROBUST_CONCURRENT_ROUNDS
  uint32_t launchers;          // ONEFILE_ROBUST_LAUNCHERS: launchers started at once per round
  uint32_t damage_cases;       // ONEFILE_ROBUST_DAMAGE_CASES
  uint32_t window_rounds;      // ONEFILE_ROBUST_WINDOW_ROUNDS: repeats of the failure that lands
                               // while the progress window is being made
  uint64_t seed;               // ONEFILE_ROBUST_SEED: every random choice derives from it
};
const RobustSettings& robust_settings();

// The packed test child ends with this code, so a launch that ran it cannot be mistaken for
// any status of the launcher's own.
constexpr uint32_t CHILD_EXIT_CODE = 0x1234;
// The status of an abort where the system has no fail-fast.
constexpr uint32_t ABORT_STATUS_FALLBACK = 3;

struct SourceFile {
  std::wstring name;  // as stored in the table
  std::string bytes;
  uint32_t checksum = 0;  // as the table holds it
};

// The test child as the program, then real PE files of the Wine installation spread over a few
// folders, an empty file and a text file; packed once per test process.
struct Payload {
  std::vector<SourceFile> files;
  std::vector<uint8_t> image;
  uint64_t bytes = 0;
  std::string missing;  // why there is no payload, when `files` is empty
};
const Payload& realistic_payload();
std::string describe(const Payload& payload);

// Attaches `image` to a copy of the stub with `target` as the directory template.
void pack_for_target(const std::wstring& exe, const std::wstring& target,
                     const std::vector<uint8_t>& image);

// A target folder judged against the payload.
struct TargetReport {
  size_t in_place = 0;                  // files at a table name equal to their source
  size_t stamped = 0;                   // of those, carrying their checksum stamp
  std::vector<std::wstring> present;    // table names present, in table order
  std::vector<std::wstring> temporary;  // "<name>.tmp<digits>"
  std::vector<std::wstring> renamed;    // not a table name, bytes equal to some source
  std::vector<std::wstring> other;      // anything else that is not a table name
  std::vector<std::string> wrong;       // table names whose bytes differ from the source
};
TargetReport inspect_target(const std::wstring& target, const Payload& payload);
bool complete_and_stamped(const TargetReport& report, const Payload& payload);
std::string describe(const TargetReport& report);

// The process id from a temporary name, or 0 when `name` is not one.
uint32_t temporary_owner(const std::wstring& name);

// A launcher running on its own, without standard handles of the test's.
struct RunningLauncher {
  HANDLE process = nullptr;
  uint32_t id = 0;
};
RunningLauncher start_launcher(const std::wstring& exe);
bool has_ended(const RunningLauncher& launcher, uint32_t wait_ms = 0);
// Terminates the launcher (and waits until it is gone); a launcher that had already ended keeps
// its status. Returns whether it was still running.
bool kill_launcher(RunningLauncher* launcher);
uint32_t finish_launcher(RunningLauncher* launcher);
// Under Wine a terminated process sometimes stays behind as a Unix process that never ends
// (blocked on a reply from the Wine server) and holds the test's output pipe open. Ends, by
// their ids, the Unix processes still running `exe` a second after the call, and returns how
// many there were. Call it only when no launch of `exe` should be running.
uint32_t end_stray_processes(const std::wstring& exe);

// The folders "<target name>.tmp<id>" beside `target`, in which a first start builds it.
std::vector<std::wstring> staging_folders_beside(const std::wstring& target);

// A name no other test of this run uses, for events and trace files.
std::wstring unique_name(const wchar_t* what);

// Waits for a line of the trace file, woken by changes in its folder; gives up once `ended`
// says the launch is over without it.
bool wait_for_trace_line(const std::wstring& trace, const std::string& text,
                         const std::atomic<bool>& ended);

// A launch whose child waits on an event, so that the test decides when it ends.
class HeldLaunch {
 public:
  HeldLaunch(const std::wstring& exe, const std::wstring& trace)
      : trace_(trace), event_name_(unique_name(L"event")) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str());
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace_},
                               {L"ONEFILE_TEST_CHILD_WAIT_EVENT", event_name_}};
    thread_ = std::thread([this, exe, options] {
      result_ = run_launcher(exe, {}, options);
      ended_ = true;
    });
  }
  ~HeldLaunch() { finish(); }

  bool wait_for(const std::string& text) { return wait_for_trace_line(trace_, text, ended_); }
  const ProcessResult& finish() {
    if (thread_.joinable()) {
      SetEvent(event_);
      thread_.join();
      CloseHandle(event_);
    }
    return result_;
  }
  std::string trace() const { return read_file(trace_); }

 private:
  std::wstring trace_;
  std::wstring event_name_;
  HANDLE event_ = nullptr;
  std::atomic<bool> ended_{false};
  ProcessResult result_;
  std::thread thread_;
};

// The trace line that the clean-up thread ends with.
constexpr char CLEAN_UP_DONE_LINE[] = "clean-up: done beside";

// The message lines of the launcher, as the text-mode streams write them.
extern const char NO_HEADER_LINE[];
extern const char DECODE_LINE[];
extern const char OUT_OF_MEMORY_LINE[];
std::string open_for_writing_line(const std::wstring& path);

// Unix side of Wine.
// Runs `script` with /bin/sh and waits up to `timeout_ms`. Returns its exit status, or -1 when
// it could not be started or did not end in time; its output goes to `output` when given.
int run_unix_shell(const std::string& script, std::string* output = nullptr,
                   uint32_t timeout_ms = 60000);
// The script text of a path in single quotes.
std::string shell_quote(const std::string& text);

// One line of figures that scripts/robustness.sh gathers: "[robust] <test> <figures>".
void print_figures(const std::string& test, const std::string& figures);

// Failed assertions of the running test so far, to count the rounds that failed.
int failures_recorded();

uint64_t random_below(std::mt19937_64& random, uint64_t bound);
