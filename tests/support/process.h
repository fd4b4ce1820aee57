// Test-side helpers for Windows tests: start a program with captured streams and read its full
// 32-bit exit code; temporary folders; whole-file reads and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
  uint32_t exit_code = 0;
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written
  bool timed_out = false;
  uint32_t process_id = 0;
};

struct ProcessOptions {
  std::string stdin_data;  // written to the child's standard input, which is then closed
  std::vector<std::pair<std::wstring, std::wstring>> set_environment;
  std::vector<std::wstring> unset_environment;
  std::wstring current_directory;    // empty: the test's own
  std::wstring application;          // the program to start; empty: the command line's first word
  uint32_t timeout_ms = 120000;      // the child is terminated after this
  bool no_standard_handles = false;  // start without any standard handle
  bool error_to_output = false;      // standard error shares standard output's pipe
  // Called with the process and its id after it was created suspended, before it runs; what
  // the test arranges here (files named after the id, watchers) is in place at its first step.
  std::function<void(void* process, uint32_t id)> before_start;
};

// The status of a launcher that ends through its abort: the system's fail-fast status.
constexpr uint32_t ABORT_STATUS = 0xC0000409;

// The test child's report: one "key=value" line each. A key that comes again (a reported value
// with a line break in it can look like another line) counts at its first line.
std::map<std::string, std::string> parse_child_report(const std::string& out);
// The value of one key of that report, or "<absent>".
std::string report_value(const std::string& report, const std::string& key);

struct _STARTUPINFOW;
struct _PROCESS_INFORMATION;
// CreateProcessW for every test that starts a process. Returns whether the process was made;
// the calling thread's last error says why not, and `created` holds no handle then.
bool create_process(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                    unsigned long flags, void* environment, const wchar_t* directory,
                    _STARTUPINFOW* startup, _PROCESS_INFORMATION* created);

// Starts `command_line` (the program is its first argument) and waits for it to end.
ProcessResult run_process(const std::wstring& command_line, const ProcessOptions& options = {});

// Quotes one argument the way the platform's splitter reads it back.
std::wstring quote_argument(const std::wstring& argument);

// The folder that holds the running test program, and so every Windows artefact of the build.
std::wstring build_bin_directory();

// A new, empty folder under the system's temporary folder; removed by remove_tree.
std::wstring make_temp_directory(const std::wstring& prefix);
// The Unix path of a Windows path, or "" when not running under Wine.
std::string unix_path(const std::wstring& windows_path);
void remove_tree(const std::wstring& path);

std::string read_file(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& bytes);
bool file_exists(const std::wstring& path);
// Lists every file below `root`, with names relative to it and backslashes between components.
// Every file below `root`, relative names. The launcher's own files at the root of a target
// folder (launcher_file_names) are left out: they are not the application's.
std::vector<std::wstring> list_files(const std::wstring& root);
// The names the launcher keeps for its own files at the root of a target folder.
std::vector<std::wstring> launcher_file_names();

// The system's own text for an error code, in its language, as the launcher writes it: UTF-8,
// without the final line break.
std::string system_text(uint32_t code);

std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);
