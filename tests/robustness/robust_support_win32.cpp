/*
 * Builds the payload that the fault tests pack, judges a target folder against it, and runs
 * launchers and Unix scripts on their behalf. The settings and the payload are each made once per
 * process on first use, and the names, bytes and checksums kept in the payload are what a folder
 * is later compared with. Asking for the payload also sets the exit code that launched children
 * inherit, so a test does that before its first launch. A started launcher hands its process
 * handle to the test, and ending it through the kill or finish call closes that handle. Unix work
 * goes through one shell runner, which polls for a status file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "image/stamp.h"
#include "integrity/checksum.h"
#include "robustness/robust_support.h"

namespace {

// Falls back when the variable is unset, empty, too long for the buffer, or not a number from its
// first character to its last: "12" is taken, "12MB" is not.
uint64_t setting(const wchar_t* name, uint64_t fallback) {
  wchar_t value[64];
  DWORD length = GetEnvironmentVariableW(name, value, 64);
  // When the value does not fit, the call returns the size it needs, 64 or more, and the buffer
  // must not be read.
  if (length == 0 || length >= 64) return fallback;
  wchar_t* end = nullptr;
  // Base 0 takes hexadecimal too, so a seed can be given as 0x10 for 16; a leading zero means
  // octal, so 010 is 8.
  uint64_t parsed = std::wcstoull(value, &end, 0);
  return end != value && *end == 0 ? parsed : fallback;
}

const wchar_t WINE_PE_FOLDER[] = L"Z:\\usr\\lib\\x86_64-linux-gnu\\wine\\x86_64-windows";

struct Candidate {
  std::wstring file_name;
  uint64_t size;
};

// Real PE files of a size that takes several write chunks each, in a fixed order.
std::vector<Candidate> wine_pe_files() {
  std::vector<Candidate> found;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((std::wstring(WINE_PE_FOLDER) + L"\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    // Size is the only test besides not being a folder; files of exactly 64 KiB and exactly 4 MiB
    // are both taken.
    if (size >= (64u << 10) && size <= (4u << 20)) found.push_back({data.cFileName, size});
  } while (FindNextFileW(search, &data));
  FindClose(search);
  // A folder listing has no promised order. Sorting by name makes the same installation and
  // settings give the same payload on each run.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.file_name < b.file_name; });
  return found;
}

// Takes three fixed files first, then candidates until the byte total reaches the wanted size. The
// size is checked before a file is added, so the last one may carry the total past it by up to 4
// MiB. Without candidates the file list stays empty and the reason goes into `missing`, which the
// tests use to skip.
Payload make_payload() {
  Payload payload;
  const RobustSettings& settings = robust_settings();
  std::vector<Candidate> candidates = wine_pe_files();
  if (candidates.empty()) {
    payload.missing = "no PE files in " + wide_to_utf8(WINE_PE_FOLDER) + " (not under Wine?)";
    return payload;
  }
  std::wstring staging = make_temp_directory(L"onefile-robust-stage");
  std::vector<pack::InputFile> inputs;
  // Adds the same entry to the packer's inputs and to the expected files, so both lists share one
  // order. The checksum and the size are taken before the bytes are moved away.
  auto add = [&](const std::wstring& name, const std::wstring& source, std::string bytes) {
    inputs.push_back({wide_to_utf8(name), std::filesystem::path(source)});
    uint32_t checksum = nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
    payload.bytes += bytes.size();
    payload.files.push_back({name, std::move(bytes), checksum});
  };
  auto add_generated = [&](const std::wstring& name, const std::string& bytes) {
    // The running count serves as the source name, so an entry such as share\empty.dat needs no
    // subfolder in staging.
    std::wstring source = staging + L"\\" + std::to_wstring(inputs.size());
    write_file(source, bytes);
    add(name, source, bytes);
  };
  // The program comes first in the table; the read-only test counts on entry 0 being the first
  // file a cold launch writes.
  add(L"app.exe", test_child_path(), read_file(test_child_path()));
  add_generated(L"readme.txt", "A packed application made of real Windows files.\r\n");
  add_generated(L"share\\empty.dat", "");
  const wchar_t* folders[] = {L"bin\\", L"lib\\", L"lib\\plugins\\", L"share\\res\\deep\\"};
  const uint64_t wanted = static_cast<uint64_t>(settings.payload_mb) << 20;
  for (size_t i = 0; i < candidates.size() && payload.bytes < wanted; ++i) {
    std::wstring source = std::wstring(WINE_PE_FOLDER) + L"\\" + candidates[i].file_name;
    // Candidates go round the four folders in turn: number 0 lands in bin, number 1 in lib and
    // number 5 in lib again.
    add(folders[i % 4] + candidates[i].file_name, source, read_file(source));
  }
  pack::CompressionOptions options;
  options.level = 3;  // the tests are about the launcher, not the ratio
  options.threads = 2;
  payload.image = pack::build_image(inputs, options);
  // The inputs hold paths rather than bytes, so staging may go only after the image is built.
  remove_tree(staging);
  return payload;
}

}  // namespace

// The environment is read at the first call only; a variable changed later in the process has no
// effect.
const RobustSettings& robust_settings() {
  static const RobustSettings settings = {
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_PAYLOAD_MB", 12)),
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_KILL_ROUNDS", 6)),
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_CONCURRENT_ROUNDS", 2)),
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_LAUNCHERS", 6)),
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_DAMAGE_CASES", 20)),
      static_cast<uint32_t>(setting(L"ONEFILE_ROBUST_WINDOW_ROUNDS", 1)),
      setting(L"ONEFILE_ROBUST_SEED", 0x5EED0F1E),
  };
  return settings;
}

// The variable is set again at each call, as decimal text (0x1234 becomes 4660), while the payload
// is built at the first call and the reference stays good until the process ends.
const Payload& realistic_payload() {
  // Every launch of these tests inherits it and hands it on to the child.
  SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_EXIT", std::to_wstring(CHILD_EXIT_CODE).c_str());
  static const Payload payload = make_payload();
  return payload;
}

std::string describe(const Payload& payload) {
  char line[160];
  std::snprintf(line, sizeof line, "%zu files, %.1f MiB, image %.1f MiB", payload.files.size(),
                payload.bytes / 1048576.0, payload.image.size() / 1048576.0);
  return line;
}

void pack_for_target(const std::wstring& exe, const std::wstring& target,
                     const std::vector<uint8_t>& image) {
  embed_raw_image(exe, image, settings_with_template(target));
}

// The last ".tmp" counts, so "a.tmp1.tmp22" gives 22, while "a.tmp" and "a.tmp5x" give 0.
uint32_t temporary_owner(const std::wstring& name) {
  size_t at = name.rfind(L".tmp");
  if (at == std::wstring::npos || at + 4 == name.size()) return 0;
  uint64_t id = 0;
  for (size_t i = at + 4; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9' || id > 0xFFFFFFFFu) return 0;
    id = id * 10 + static_cast<uint64_t>(name[i] - L'0');
  }
  return static_cast<uint32_t>(id);
}

// Puts each file found into one class, tested in this order: a table name (right or wrong bytes),
// a temporary name, a copy of some source under another name, anything else. Table names are
// looked up first, so a table entry that itself looked temporary would still count as an entry.
TargetReport inspect_target(const std::wstring& target, const Payload& payload) {
  TargetReport report;
  std::unordered_map<std::wstring, size_t> index;
  std::multimap<uint64_t, size_t> by_size;
  for (size_t i = 0; i < payload.files.size(); ++i) {
    index[payload.files[i].name] = i;
    by_size.emplace(payload.files[i].bytes.size(), i);
  }
  std::vector<bool> seen(payload.files.size(), false);
  for (const std::wstring& name : list_files(target)) {
    std::wstring path = target + L"\\" + name;
    auto known = index.find(name);
    if (known != index.end()) {
      const SourceFile& source = payload.files[known->second];
      // Marked before the bytes are compared, so `present` also lists files whose content is
      // wrong.
      seen[known->second] = true;
      if (read_file(path) != source.bytes) {
        report.wrong.push_back(wide_to_utf8(name));
        continue;
      }
      ++report.in_place;
      // Only files with the right bytes get here, so `stamped` cannot exceed `in_place`.
      if (stamp_matches(last_write_time(path), source.checksum)) ++report.stamped;
      continue;
    }
    if (temporary_owner(name) != 0) {
      report.temporary.push_back(name);
      continue;
    }
    std::string bytes = read_file(path);
    // Only sources of the same length are compared byte by byte. An unknown empty file therefore
    // counts as renamed, because it equals share\empty.dat.
    auto range = by_size.equal_range(bytes.size());
    bool same = std::any_of(range.first, range.second, [&](const auto& candidate) {
      return payload.files[candidate.second].bytes == bytes;
    });
    (same ? report.renamed : report.other).push_back(name);
  }
  // Walking the table instead of the listing gives table order, which lets tests compare the list
  // directly with an expected one.
  for (size_t i = 0; i < payload.files.size(); ++i) {
    if (seen[i]) report.present.push_back(payload.files[i].name);
  }
  return report;
}

// Temporary, renamed and other files do not count here; a test that forbids them checks those
// lists itself.
bool complete_and_stamped(const TargetReport& report, const Payload& payload) {
  return report.in_place == payload.files.size() && report.stamped == payload.files.size() &&
         report.wrong.empty();
}

std::string describe(const TargetReport& report) {
  std::string text =
      std::to_string(report.in_place) + " in place, " + std::to_string(report.stamped) + " stamped";
  auto list = [&](const char* what, const std::vector<std::wstring>& names) {
    if (names.empty()) return;
    text += std::string("; ") + what + ":";
    for (const std::wstring& name : names) text += " " + wide_to_utf8(name);
  };
  list("temporary", report.temporary);
  list("renamed", report.renamed);
  list("other", report.other);
  if (!report.wrong.empty()) {
    text += "; WRONG:";
    for (const std::string& name : report.wrong) text += " " + name;
  }
  return text;
}

// The launcher gets the null device for all three standard handles, so it cannot hold the test's
// output pipe open. The returned process handle belongs to the caller.
RunningLauncher start_launcher(const std::wstring& exe) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
  PROCESS_INFORMATION info{};
  std::wstring command = quote_argument(exe);
  bool started =
      create_process(exe.c_str(), command.data(), true, 0, nullptr, nullptr, &startup, &info);
  // Read before CloseHandle, which may replace the error code.
  DWORD error = GetLastError();
  CloseHandle(null_device);
  if (!started) throw std::runtime_error("CreateProcessW failed with " + std::to_string(error));
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

bool has_ended(const RunningLauncher& launcher, uint32_t wait_ms) {
  return WaitForSingleObject(launcher.process, wait_ms) == WAIT_OBJECT_0;
}

bool kill_launcher(RunningLauncher* launcher) {
  bool running = !has_ended(*launcher);
  if (running) TerminateProcess(launcher->process, 0xDEAD);
  // TerminateProcess only requests the end. Without this wait the caller could inspect a folder
  // that is still changing.
  WaitForSingleObject(launcher->process, INFINITE);
  CloseHandle(launcher->process);
  launcher->process = nullptr;
  return running;
}

// Allows five minutes, then terminates the launcher, so a hang shows up as exit code 0xDEAD
// instead of blocking the test run.
uint32_t finish_launcher(RunningLauncher* launcher) {
  if (!has_ended(*launcher, 300000)) TerminateProcess(launcher->process, 0xDEAD);
  WaitForSingleObject(launcher->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(launcher->process, &code);
  CloseHandle(launcher->process);
  launcher->process = nullptr;
  return code;
}

// The scan lists processes that have the path as a whole argument, then keeps those where it is
// the first one. That second step is needed because grep has the path among its own arguments and
// would find itself.
uint32_t end_stray_processes(const std::wstring& exe) {
  // Wine shows a process's Windows program path as its first Unix argument.
  std::string path = shell_quote(wide_to_utf8(exe));
  std::string scan = "grep -alzxF -- " + path +
                     " /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' '\\n' | while read -r f; do\n"
                     "  first=$(tr '\\0' '\\n' <\"$f\" 2>/dev/null | head -n 1)\n"
                     "  [ \"$first\" = " +
                     path +
                     " ] && echo \"${f%/cmdline}\"\n"
                     "done";
  std::string found;
  // The first scan runs without a delay, so the one-second wait is spent only when something was
  // found. Processes that end by themselves within that second are not in the second scan.
  if (run_unix_shell(scan, &found) < 0 || found.empty()) return 0;
  std::string stray;
  run_unix_shell(
      "sleep 1\n" + scan + " | while read -r d; do kill -9 \"${d#/proc/}\" && echo x; done",
      &stray);
  // The script prints one x for each kill that succeeded.
  return static_cast<uint32_t>(std::count(stray.begin(), stray.end(), 'x'));
}

const char NO_HEADER_LINE[] = "Error, couldn't find attached data header.\r\n";
const char DECODE_LINE[] = "Error, couldn't decode attached data.\r\n";
const char OUT_OF_MEMORY_LINE[] = "Error, couldn't allocate memory.\r\n";

std::string open_for_writing_line(const std::wstring& path) {
  return "Error, failed to open '" + wide_to_utf8(path) + "' for writing.\r\n";
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int run_unix_shell(const std::string& script, std::string* output, uint32_t timeout_ms) {
  std::wstring scratch = make_temp_directory(L"onefile-robust-sh");
  std::string scratch_unix = unix_path(scratch);
  if (scratch_unix.empty()) {
    remove_tree(scratch);
    return -1;
  }
  // Wine hands no waitable process to a Unix program, so the script reports its end in a file
  // that it puts in place only when complete.
  std::string wrapper = "( " + script + "\n) >" + shell_quote(scratch_unix + "/output") +
                        " 2>&1\necho $? >" + shell_quote(scratch_unix + "/status.part") + "\nmv " +
                        shell_quote(scratch_unix + "/status.part") + " " +
                        shell_quote(scratch_unix + "/status") + "\n";
  // The script runs in a subshell, so an `exit` inside it still lets the wrapper record the
  // status. The rename at the end means a status file that exists is already fully written.
  write_file(scratch + L"\\script.sh", wrapper);
  std::wstring command =
      L"Z:\\bin\\sh " + quote_argument(utf8_to_wide(scratch_unix + "/script.sh"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  int status = -1;
  if (create_process(nullptr, command.data(), false, 0, nullptr, nullptr, &startup, &info)) {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    std::wstring status_file = scratch + L"\\status";
    // Counts only the sleeps, so the default of 60000 ms allows 3000 looks at the file and can
    // last a little longer in real time.
    for (uint32_t waited = 0; waited < timeout_ms; waited += 20) {
      if (file_exists(status_file)) {
        status = std::atoi(read_file(status_file).c_str());
        break;
      }
      Sleep(20);
    }
    // Also done after a timeout, when the file holds whatever the script had written by then.
    if (output != nullptr && file_exists(scratch + L"\\output")) {
      *output = read_file(scratch + L"\\output");
    }
  }
  remove_tree(scratch);
  return status;
}

void print_figures(const std::string& test, const std::string& figures) {
  std::printf("[robust] %s %s\n", test.c_str(), figures.c_str());
  std::fflush(stdout);
}

// Needs a running test, because there is no current test info outside one. Callers compare the
// count before and after a round.
int failures_recorded() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// A bound of 20 gives 0 to 19. A bound of 0 returns 0 without drawing, which leaves the random
// sequence where it was.
uint64_t random_below(std::mt19937_64& random, uint64_t bound) {
  return bound == 0 ? 0 : random() % bound;
}

// The process id separates test processes that run at the same time, and the counter separates
// calls within one.
std::wstring unique_name(const wchar_t* what) {
  static std::atomic<uint32_t> counter{0};
  return std::wstring(L"onefile-robust-") + what + L"-" + std::to_wstring(GetCurrentProcessId()) +
         L"-" + std::to_wstring(counter++);
}

bool wait_for_trace_line(const std::wstring& trace, const std::string& text,
                         const std::atomic<bool>& ended) {
  std::wstring folder = trace.substr(0, trace.rfind(L'\\'));
  // The watch starts before the first read, so a line written between a read and the wait still
  // wakes the loop.
  HANDLE change = FindFirstChangeNotificationW(
      folder.c_str(), FALSE,
      FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
  ULONGLONG deadline = GetTickCount64() + 120000;
  bool seen = false;
  while (!seen && GetTickCount64() < deadline) {
    // The flag is read before the file. If the launch ends in between, the loop goes round once
    // more, so a line written just before the end is not missed.
    bool was_ended = ended.load();
    seen = file_exists(trace) && read_file(trace).find(text) != std::string::npos;
    if (seen || was_ended) break;
    // A change wakes the wait; the bound only covers a notification the system dropped.
    if (change != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(change, 1000);
      // Re-arms the watch before the file is read again, so a change during that read wakes the
      // next wait.
      FindNextChangeNotification(change);
    } else {
      std::this_thread::yield();
    }
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return seen;
}

std::vector<std::wstring> staging_folders_beside(const std::wstring& target) {
  size_t slash = target.rfind(L'\\');
  std::wstring parent = target.substr(0, slash);
  std::wstring prefix = target.substr(slash + 1) + L".tmp";
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((parent + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    std::wstring name = entry.cFileName;
    // At least one digit must follow the prefix: "target.tmp12" passes, "target.tmp" and
    // "target.tmp12a" do not.
    bool digits = name.size() > prefix.size() &&
                  name.find_first_not_of(L"0123456789", prefix.size()) == std::wstring::npos;
    if (digits && _wcsnicmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) {
      found.push_back(name);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}
