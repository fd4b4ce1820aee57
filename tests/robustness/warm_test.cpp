// After a complete unpack a launch reads metadata only: it creates no file, not even a
// temporary one for a moment, opens no payload file for writing and changes no time. Two
// watchers look on: the system's change notifications (names, sizes, times, attributes) and,
// when built, an inotify watcher on the Unix side that also sees a file opened for writing and
// closed unchanged. A launch that does write shows that both watchers see what they should.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>

#include "robustness/robust_support.h"

namespace {

using FileFacts = std::tuple<DWORD, uint64_t, uint64_t, uint64_t>;  // attributes, times, size

std::map<std::wstring, FileFacts> snapshot(const std::wstring& root) {
  std::map<std::wstring, FileFacts> facts;
  for (const std::wstring& name : list_files(root)) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW((root + L"\\" + name).c_str(), GetFileExInfoStandard, &data))
      continue;
    auto join = [](DWORD high, DWORD low) { return static_cast<uint64_t>(high) << 32 | low; };
    facts[name] = {data.dwFileAttributes,
                   join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime),
                   join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime),
                   join(data.nFileSizeHigh, data.nFileSizeLow)};
  }
  return facts;
}

// The system's change notifications for one folder, from construction on.
class FolderChanges {
 public:
  FolderChanges(const std::wstring& folder, const std::string& label)
      : folder_path_(folder), label_(label) {
    folder_ = CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watching_ = folder_ != INVALID_HANDLE_VALUE && ask();
  }
  ~FolderChanges() {
    if (marked_) DeleteFileW((folder_path_ + L"\\" + MARKER).c_str());
    if (folder_ != INVALID_HANDLE_VALUE) {
      CancelIo(folder_);
      DWORD ignored = 0;
      GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
      CloseHandle(folder_);
    }
    CloseHandle(overlapped_.hEvent);
  }
  bool watching() const { return watching_; }

  // What has changed so far, as "<action> <name>". Notifications come in the order of the
  // changes, so the test makes one of its own, a marker file, and reads up to its notice: then
  // every change made before it has been seen, however late the notices come.
  std::vector<std::string> collect() {
    std::vector<std::string> changes;
    if (!watching_) return changes;
    write_file(folder_path_ + L"\\" + MARKER, "");
    marked_ = true;
    const std::string marker = wide_to_utf8(MARKER);
    bool marker_seen = false;
    while (!marker_seen && WaitForSingleObject(overlapped_.hEvent, 60000) == WAIT_OBJECT_0) {
      DWORD got = 0;
      if (!GetOverlappedResult(folder_, &overlapped_, &got, FALSE)) break;
      if (got == 0) changes.push_back("overflow (more changes than the buffer holds)");
      for (DWORD at = 0; at < got;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
        std::string name =
            wide_to_utf8(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
        if (name == marker) {
          marker_seen = true;
        } else if (!marker_seen) {
          changes.push_back(std::to_string(info->Action) + " " + label_ + name);
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      if (!ask()) break;
    }
    if (!marker_seen) changes.push_back("(the marker's own notice never came)");
    return changes;
  }

 private:
  bool ask() {
    ResetEvent(overlapped_.hEvent);
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    return ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, FALSE, filter, nullptr,
                                 &overlapped_, nullptr) != 0;
  }

  static constexpr const wchar_t* MARKER = L"onefile-test-marker";

  std::wstring folder_path_;
  std::string label_;
  bool marked_ = false;
  HANDLE folder_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  alignas(DWORD) BYTE buffer_[64 * 1024];
  bool watching_ = false;
};

// Every folder of a tree watched on its own: Wine reports changes below the first level of a
// watched tree for none of them.
class TreeChanges {
 public:
  explicit TreeChanges(const std::wstring& root) {
    std::vector<std::wstring> relative = {L""};
    for (size_t i = 0; i < relative.size(); ++i) {
      std::wstring folder = relative[i].empty() ? root : root + L"\\" + relative[i];
      std::string label = relative[i].empty() ? "" : wide_to_utf8(relative[i]) + "\\";
      folders_.push_back(std::make_unique<FolderChanges>(folder, label));
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) continue;
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          continue;
        }
        relative.push_back(relative[i].empty() ? name : relative[i] + L"\\" + name);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  bool watching() const {
    for (const auto& folder : folders_) {
      if (!folder->watching()) return false;
    }
    return true;
  }
  size_t folders() const { return folders_.size(); }
  // What has changed anywhere in the tree so far.
  std::vector<std::string> collect() {
    std::vector<std::string> changes;
    for (auto& folder : folders_) {
      std::vector<std::string> more = folder->collect();
      changes.insert(changes.end(), more.begin(), more.end());
    }
    return changes;
  }

 private:
  std::vector<std::unique_ptr<FolderChanges>> folders_;
};

// The inotify watcher of the host build, run on the Unix side of Wine.
class UnixWriteWatch {
 public:
  ~UnixWriteWatch() {
    if (!scratch_.empty()) {
      write_file(scratch_ + L"\\stop", "");
      remove_tree(scratch_);
    }
  }

  // Returns "" once watching, else why it cannot watch.
  std::string start(const std::wstring& root) {
    std::wstring program = watcher_program();
    if (!file_exists(program)) return "no inotify watcher at " + wide_to_utf8(program);
    std::string root_unix = unix_path(root);
    if (root_unix.empty()) return "not under Wine";
    scratch_ = make_temp_directory(L"onefile-robust-watch");
    std::string scratch_unix = unix_path(scratch_);
    std::wstring command = quote_argument(program);
    for (const std::string& argument :
         {root_unix, scratch_unix + "/ready", scratch_unix + "/stop", scratch_unix + "/report"}) {
      command += L" " + quote_argument(utf8_to_wide(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!create_process(nullptr, command.data(), false, 0, nullptr, nullptr, &startup, &info)) {
      return "the watcher does not start (error " + std::to_string(GetLastError()) + ")";
    }
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (!wait_for(scratch_ + L"\\ready")) return "the watcher did not get ready";
    return "";
  }

  // Ends the watch; the events seen, one "<event> <Unix path>" each.
  std::vector<std::string> stop() {
    write_file(scratch_ + L"\\stop", "");
    std::vector<std::string> events;
    if (!wait_for(scratch_ + L"\\report")) {
      events.push_back("(no report from the watcher)");
      return events;
    }
    std::string report = read_file(scratch_ + L"\\report");
    for (size_t at = 0; at < report.size();) {
      size_t end = report.find('\n', at);
      if (end == std::string::npos) end = report.size();
      events.push_back(report.substr(at, end - at));
      at = end + 1;
    }
    remove_tree(scratch_);
    scratch_.clear();
    return events;
  }

 private:
  static std::wstring watcher_program() {
    wchar_t configured[MAX_PATH * 4];
    DWORD length = GetEnvironmentVariableW(L"ONEFILE_ROBUST_WATCHER", configured, MAX_PATH * 4);
    std::wstring path = length > 0 && length < MAX_PATH * 4
                            ? std::wstring(configured, length)
                            : build_bin_directory() + L"\\..\\..\\host\\bin\\onefile-watch-writes";
    wchar_t full[MAX_PATH * 4];
    DWORD full_length = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    return full_length > 0 && full_length < MAX_PATH * 4 ? std::wstring(full, full_length) : path;
  }

  static bool wait_for(const std::wstring& file) {
    for (int waited = 0; waited < 20000; waited += 20) {
      if (file_exists(file)) return true;
      Sleep(20);
    }
    return false;
  }

  std::wstring scratch_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// The inotify watcher also sees the markers that the change notifications are read up to.
std::vector<std::string> without_markers(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const std::string& line : events) {
    if (line.find("onefile-test-marker") == std::string::npos) kept.push_back(line);
  }
  return kept;
}

bool mentions(const std::vector<std::string>& events, const std::string& event,
              const std::string& name_part) {
  for (const std::string& line : events) {
    if (line.rfind(event, 0) == 0 && line.find(name_part) != std::string::npos) return true;
  }
  return false;
}

TEST(WarmLaunch, CreatesNothingOpensNothingForWritingChangesNoTime) {
  const Payload& payload = realistic_payload();
  if (payload.files.empty()) GTEST_SKIP() << payload.missing;
  WorkFolder work;
  std::wstring target = work / L"target";
  std::wstring exe = work / L"app.exe";
  pack_for_target(exe, target, payload.image);
  ProcessResult cold = run_launcher(exe);
  ASSERT_EQ(cold.exit_code, CHILD_EXIT_CODE) << cold.out << cold.err;
  ASSERT_TRUE(complete_and_stamped(inspect_target(target, payload), payload));

  std::map<std::wstring, FileFacts> before = snapshot(target);
  std::vector<std::string> windows_changes;
  std::vector<std::string> unix_events;
  std::string unix_watch;
  {
    TreeChanges changes(target);
    ASSERT_TRUE(changes.watching());
    UnixWriteWatch watch;
    unix_watch = watch.start(target);
    ProcessResult warm = run_launcher(exe);
    EXPECT_EQ(warm.exit_code, CHILD_EXIT_CODE) << warm.out << warm.err;
    windows_changes = changes.collect();
    if (unix_watch.empty()) unix_events = without_markers(watch.stop());
  }
  EXPECT_EQ(snapshot(target), before) << "a warm launch changed a file, a time or the file list";
  EXPECT_TRUE(windows_changes.empty()) << "changes seen:\n" << joined(windows_changes);
  EXPECT_TRUE(unix_events.empty()) << "inotify events:\n" << joined(unix_events);
  const size_t warm_changes = windows_changes.size() + unix_events.size();
  if (!unix_watch.empty()) {
    print_figures(
        "warm", "inotify watch not run (" + unix_watch + "); opens for writing were not observed");
  }

  // A launch that does write, after one file was removed, is seen by both watchers: the
  // silence above is not the watchers'.
  const SourceFile& removed = payload.files.back();
  ASSERT_TRUE(DeleteFileW((target + L"\\" + removed.name).c_str()));
  std::string file_name = wide_to_utf8(removed.name.substr(removed.name.rfind(L'\\') + 1));
  {
    TreeChanges changes(target);
    UnixWriteWatch watch;
    std::string started = watch.start(target);
    ProcessResult repair = run_launcher(exe);
    EXPECT_EQ(repair.exit_code, CHILD_EXIT_CODE) << repair.out << repair.err;
    windows_changes = changes.collect();
    if (started.empty()) unix_events = without_markers(watch.stop());
  }
  EXPECT_TRUE(mentions(windows_changes, std::to_string(FILE_ACTION_ADDED), file_name))
      << joined(windows_changes);
  if (unix_watch.empty()) {
    EXPECT_TRUE(mentions(unix_events, "close-write", file_name + ".tmp")) << joined(unix_events);
    EXPECT_TRUE(mentions(unix_events, "moved-to", file_name)) << joined(unix_events);
  }
  print_figures("warm", "warm launch: " + std::to_string(warm_changes) + " changes seen by " +
                            (unix_watch.empty() ? "notifications and inotify" : "notifications") +
                            "; a repairing launch: " + std::to_string(windows_changes.size()) +
                            " notifications, " + std::to_string(unix_events.size()) +
                            " inotify events");
}

}  // namespace
