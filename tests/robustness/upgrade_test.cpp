// Builds of one application side by side: a new build takes the files an older build's folder
// holds unchanged, and once its child runs removes the older folders, but only what the
// package put there, never through a link, and never while a launcher of that build runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "image/descriptor.h"
#include "image/stamp.h"
#include "integrity/checksum.h"
#include "robustness/robust_support.h"

namespace {

const wchar_t OLD_BUILD[] = L"app-00000000000000a1";
const wchar_t NEW_BUILD[] = L"app-00000000000000b2";
const char DONE_LINE[] = "clean-up: done beside";

std::wstring unique_name(const wchar_t* what) {
  static std::atomic<uint32_t> counter{0};
  return std::wstring(L"onefile-upgrade-") + what + L"-" + std::to_wstring(GetCurrentProcessId()) +
         L"-" + std::to_wstring(counter++);
}

uint32_t checksum_of(const std::string& bytes) {
  return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
}

void set_last_write(const std::wstring& path, uint64_t time) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
}

uint64_t now_filetime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

bool folder_exists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The names directly inside a folder.
std::vector<std::wstring> entries_of(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for a line of the trace file, woken by changes in its folder; gives up once `ended`
// says the launch is over without it.
bool wait_for_trace_line(const std::wstring& trace, const std::string& text,
                         const std::atomic<bool>& ended) {
  std::wstring folder = trace.substr(0, trace.rfind(L'\\'));
  HANDLE change = FindFirstChangeNotificationW(
      folder.c_str(), FALSE,
      FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
  ULONGLONG deadline = GetTickCount64() + 120000;
  bool seen = false;
  while (!seen && GetTickCount64() < deadline) {
    bool was_ended = ended.load();
    seen = file_exists(trace) && read_file(trace).find(text) != std::string::npos;
    if (seen || was_ended) break;
    // A change wakes the wait; the bound only covers a notification the system dropped.
    if (change != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(change, 1000);
      FindNextChangeNotification(change);
    } else {
      std::this_thread::yield();
    }
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return seen;
}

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

struct Build {
  std::vector<AppFile> files;
  std::wstring exe;
  std::wstring folder;
};

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_EXIT", std::to_wstring(CHILD_EXIT_CODE).c_str());
    builds_ = work_ / L"builds";
    std::string library(1 << 20, '\0');
    for (size_t i = 0; i < library.size(); ++i) {
      library[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    old_files_ = {copy_of("app.exe", test_child_path()), file_with("lib\\same.dll", library),
                  file_with("data\\same.txt", "the same in both builds"),
                  file_with("changed.txt", "as the old build has it"),
                  file_with("removed.txt", "only in the old build")};
    new_files_ = {copy_of("app.exe", test_child_path()), file_with("lib\\same.dll", library),
                  file_with("data\\same.txt", "the same in both builds"),
                  file_with("changed.txt", "as the new build has it, longer"),
                  file_with("added.txt", "only in the new build")};
  }

  Build make_build(const wchar_t* name, const std::vector<AppFile>& files, uint32_t options) {
    Build build{files, work_ / (std::wstring(name) + L".exe"), builds_ + L"\\" + name};
    pack::Settings settings = settings_with_template(build.folder);
    settings.options = options;
    pack_launcher(build.exe, files, settings);
    return build;
  }

  std::wstring trace_path() { return work_ / (unique_name(L"trace") + L".txt"); }

  // Runs the build and ends its child only once the clean-up has finished.
  std::string run_until_cleaned(const Build& build) {
    HeldLaunch launch(build.exe, trace_path());
    EXPECT_TRUE(launch.wait_for(DONE_LINE)) << launch.trace();
    const ProcessResult& result = launch.finish();
    EXPECT_EQ(result.exit_code, CHILD_EXIT_CODE) << result.out << result.err;
    return launch.trace();
  }

  static std::string contents_of(const AppFile& file) {
    return file.source.empty() ? file.contents : read_file(file.source);
  }

  static std::wstring path_in(const Build& build, const std::string& name) {
    return build.folder + L"\\" + utf8_to_wide(name);
  }

  // Every file of the build in its folder, right and stamped, and nothing else.
  static void expect_complete(const Build& build) {
    for (const AppFile& file : build.files) {
      SCOPED_TRACE(file.name);
      std::string expected = contents_of(file);
      ASSERT_EQ(read_file(path_in(build, file.name)), expected);
      EXPECT_TRUE(stamp_matches(last_write_time(path_in(build, file.name)), checksum_of(expected)));
    }
    EXPECT_EQ(list_files(build.folder).size(), build.files.size());
  }

  static std::map<std::wstring, uint64_t> times_of(const Build& build) {
    std::map<std::wstring, uint64_t> times;
    for (const std::wstring& name : list_files(build.folder)) {
      times[name] = last_write_time(build.folder + L"\\" + name);
    }
    return times;
  }

  static std::string took_line(const Build& to, const Build& from, const std::string& name) {
    return "extract: took '" + wide_to_utf8(path_in(to, name)) + "' from '" +
           wide_to_utf8(path_in(from, name)) + "' (linked)";
  }
  static std::string wrote_line(const Build& build, const std::string& name) {
    return "extract: wrote '" + wide_to_utf8(path_in(build, name)) + "'";
  }

  WorkFolder work_;
  std::wstring builds_;
  std::vector<AppFile> old_files_;
  std::vector<AppFile> new_files_;
};

constexpr uint32_t BUILD_FOLDER = DESCRIPTOR_OPTION_BUILD_FOLDER;

TEST_F(Upgrade, TakesUnchangedFilesThenRemovesTheOldBuild) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  expect_complete(old_build);
  // What a killed launch of the old build left behind; no process has that id.
  write_file(path_in(old_build, "lib\\same.dll.tmp4000000001"), "partial");

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build);
  for (const char* name : {"app.exe", "lib\\same.dll", "data\\same.txt"}) {
    EXPECT_NE(trace.find(took_line(new_build, old_build, name)), std::string::npos) << name << "\n"
                                                                                    << trace;
  }
  for (const char* name : {"changed.txt", "added.txt"}) {
    EXPECT_NE(trace.find(wrote_line(new_build, name)), std::string::npos) << name << "\n" << trace;
  }
  EXPECT_NE(trace.find("clean-up: removed '" + wide_to_utf8(old_build.folder) + "'"),
            std::string::npos)
      << trace;
  EXPECT_EQ(entries_of(builds_), std::vector<std::wstring>{NEW_BUILD});

  // The next start is warm and writes nothing.
  std::map<std::wstring, uint64_t> before = times_of(new_build);
  ASSERT_EQ(run_launcher(new_build.exe).exit_code, CHILD_EXIT_CODE);
  EXPECT_EQ(times_of(new_build), before);
}

TEST_F(Upgrade, AnOldBuildThatRunsIsLeftAloneUntilItEnds) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  HeldLaunch running_old(old_build.exe, trace_path());
  ASSERT_TRUE(running_old.wait_for(DONE_LINE)) << running_old.trace();
  std::map<std::wstring, uint64_t> old_times = times_of(old_build);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::string trace = run_until_cleaned(new_build);
    expect_complete(new_build);
    EXPECT_NE(trace.find("clean-up: kept '" + wide_to_utf8(old_build.folder) + "'"),
              std::string::npos)
        << trace;
    expect_complete(old_build);
    EXPECT_EQ(times_of(old_build), old_times);
  }
  EXPECT_EQ(running_old.finish().exit_code, CHILD_EXIT_CODE);

  run_until_cleaned(new_build);
  EXPECT_EQ(entries_of(builds_), std::vector<std::wstring>{NEW_BUILD});
}

TEST_F(Upgrade, WhatTheApplicationWroteKeepsTheOldFolder) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  // The application's own file; a package file it rewrote (same size, the time of its write);
  // and one it rewrote that carries a launcher's stamp for its new bytes.
  ASSERT_TRUE(CreateDirectoryW(path_in(old_build, "user").c_str(), nullptr));
  write_file(path_in(old_build, "user\\settings.ini"), "mine");
  std::string rewritten = contents_of(old_files_[1]);
  rewritten[0] = static_cast<char>(rewritten[0] ^ 1);
  write_file(path_in(old_build, "lib\\same.dll"), rewritten);
  std::string restamped = "rewritten by the application";
  write_file(path_in(old_build, "changed.txt"), restamped);
  set_last_write(path_in(old_build, "changed.txt"),
                 stamp_last_write_time(now_filetime(), checksum_of(restamped)));

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build);
  EXPECT_NE(trace.find(wrote_line(new_build, "lib\\same.dll")), std::string::npos) << trace;
  EXPECT_EQ(entries_of(builds_), (std::vector<std::wstring>{OLD_BUILD, NEW_BUILD}));
  EXPECT_EQ(list_files(old_build.folder),
            (std::vector<std::wstring>{L"lib\\same.dll", L"user\\settings.ini"}));
  EXPECT_EQ(read_file(path_in(old_build, "lib\\same.dll")), rewritten);
  EXPECT_EQ(read_file(path_in(old_build, "user\\settings.ini")), "mine");
}

// A link in an old build's folder, to a folder outside or to a file outside in a package file's
// place, with a launcher's stamp on what it points at: nothing outside is read into the new
// build, changed or removed.
TEST_F(Upgrade, LinksInAnOldBuildAreNeverFollowed) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  std::wstring outside = work_ / L"outside";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  // Copies keep the stamps, so each looks like the package's.
  ASSERT_TRUE(CopyFileW(path_in(old_build, "lib\\same.dll").c_str(),
                        (outside + L"\\same.dll").c_str(), FALSE));
  std::string impostor = "the same in both builds";  // same size and bytes as data\same.txt
  ASSERT_TRUE(CopyFileW(path_in(old_build, "data\\same.txt").c_str(),
                        (outside + L"\\same.txt").c_str(), FALSE));
  write_file(outside + L"\\notes.txt", "not the package's");
  std::map<std::wstring, uint64_t> outside_times;
  for (const std::wstring& name : list_files(outside)) {
    outside_times[name] = last_write_time(outside + L"\\" + name);
  }
  ASSERT_TRUE(DeleteFileW(path_in(old_build, "data\\same.txt").c_str()));
  std::string unix_outside = unix_path(outside);
  if (unix_outside.empty()) GTEST_SKIP() << "links are made from the Unix side of Wine";
  std::string old_folder = unix_path(old_build.folder);
  ASSERT_EQ(run_unix_shell("ln -s " + shell_quote(unix_outside) + " " +
                           shell_quote(old_folder + "/linked") + " && ln -s " +
                           shell_quote(unix_outside + "/same.txt") + " " +
                           shell_quote(old_folder + "/data/same.txt")),
            0);

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build);
  EXPECT_NE(trace.find(wrote_line(new_build, "data\\same.txt")), std::string::npos) << trace;
  std::map<std::wstring, uint64_t> outside_now;
  for (const std::wstring& name : list_files(outside)) {
    outside_now[name] = last_write_time(outside + L"\\" + name);
  }
  EXPECT_EQ(outside_now, outside_times);
  EXPECT_EQ(read_file(outside + L"\\same.txt"), impostor);
  EXPECT_EQ(read_file(outside + L"\\same.dll"), contents_of(old_files_[1]));
  // Where the system resolves the links it cannot remove them either; they keep the folder.
  if (folder_exists(old_build.folder)) {
    EXPECT_EQ(entries_of(old_build.folder), (std::vector<std::wstring>{L"data", L"linked"}));
  }
}

// What the settings ask for: no mark leaves every other folder alone; keeping old builds still
// takes files from them.
TEST_F(Upgrade, TheSettingsDecideWhatIsTouched) {
  struct Case {
    const char* what;
    uint32_t options;
    bool taken;
  };
  const Case cases[] = {
      {"no build folder", 0, false},
      {"old builds kept", BUILD_FOLDER | DESCRIPTOR_OPTION_KEEP_OLD_BUILDS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(builds_);
    Build old_build = make_build(OLD_BUILD, old_files_, c.options);
    Build new_build = make_build(NEW_BUILD, new_files_, c.options);
    ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
    std::map<std::wstring, uint64_t> old_times = times_of(old_build);
    std::wstring trace = trace_path();
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    ASSERT_EQ(run_launcher(new_build.exe, {}, options).exit_code, CHILD_EXIT_CODE);
    std::string lines = read_file(trace);
    expect_complete(new_build);
    EXPECT_EQ(lines.find("extract: took") != std::string::npos, c.taken) << lines;
    EXPECT_EQ(lines.find("clean-up:"), std::string::npos) << lines;
    expect_complete(old_build);
    EXPECT_EQ(times_of(old_build), old_times);
  }
}

// ---------------------------------------------------------------------------------------------
// Kills while files are taken from the old build, and while the old build is being removed.

Payload with_one_file_changed(const Payload& base) {
  Payload changed;
  std::wstring staging = make_temp_directory(L"onefile-upgrade-stage");
  std::vector<pack::InputFile> inputs;
  for (const SourceFile& file : base.files) {
    SourceFile copy = file;
    if (copy.name == L"readme.txt") {
      copy.bytes = "The next build of the packed application.\r\n";
      copy.checksum = checksum_of(copy.bytes);
    }
    std::wstring source = staging + L"\\" + std::to_wstring(inputs.size());
    write_file(source, copy.bytes);
    inputs.push_back({wide_to_utf8(copy.name), std::filesystem::path(source)});
    changed.bytes += copy.bytes.size();
    changed.files.push_back(std::move(copy));
  }
  pack::CompressionOptions options;
  options.level = 3;
  options.threads = 2;
  changed.image = pack::build_image(inputs, options);
  remove_tree(staging);
  return changed;
}

TEST(UpgradeKills, NextStartCompletesAndNoFolderStaysHalfRemoved) {
  const Payload& old_payload = realistic_payload();
  if (old_payload.files.empty()) GTEST_SKIP() << old_payload.missing;
  const Payload new_payload = with_one_file_changed(old_payload);
  WorkFolder work;
  std::wstring builds = work / L"builds";
  std::wstring old_folder = builds + L"\\" + OLD_BUILD;
  std::wstring new_folder = builds + L"\\" + NEW_BUILD;
  std::wstring old_exe = work / L"old.exe";
  std::wstring new_exe = work / L"new.exe";
  pack::Settings settings = settings_with_template(old_folder);
  settings.options = BUILD_FOLDER;
  embed_raw_image(old_exe, old_payload.image, settings);
  settings.directory_template = wide_to_utf8(new_folder);
  embed_raw_image(new_exe, new_payload.image, settings);

  const RobustSettings& robust = robust_settings();
  std::mt19937_64 random(robust.seed ^ 0x0b1d);
  // The child waits for this event, so that a kill can also come while the clean-up runs.
  std::wstring event_name = unique_name(L"kills");
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  uint32_t kills_taking = 0, kills_removing = 0, rounds_failed = 0;
  for (uint32_t round = 0; round < robust.kill_rounds; ++round) {
    int failures_before = failures_recorded();
    SCOPED_TRACE("round " + std::to_string(round));
    ResetEvent(hold);
    remove_tree(builds);
    ASSERT_EQ(run_launcher(old_exe).exit_code, CHILD_EXIT_CODE);
    SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_WAIT_EVENT", event_name.c_str());
    bool while_removing = round % 2 == 1;
    RunningLauncher launcher = start_launcher(new_exe);
    if (while_removing) {
      // The old folder leaves its name when the clean-up takes it on.
      while (!has_ended(launcher, 1) && folder_exists(old_folder)) {
      }
    } else {
      // Its folder is made before the probe; the first file in it has been taken.
      while (!has_ended(launcher, 1) && list_files(new_folder).empty()) {
      }
    }
    has_ended(launcher, static_cast<uint32_t>(random_below(random, 20)));
    kill_launcher(&launcher);
    // A child that the killed launcher had started goes on its way.
    SetEvent(hold);
    end_stray_processes(new_exe);
    SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_WAIT_EVENT", nullptr);
    (while_removing ? kills_removing : kills_taking)++;
    TargetReport killed = inspect_target(new_folder, new_payload);
    EXPECT_TRUE(killed.wrong.empty()) << describe(killed);

    // One start completes the new build; the one after it (warm) clears what kills left.
    ProcessResult next = run_launcher(new_exe);
    EXPECT_EQ(next.exit_code, CHILD_EXIT_CODE) << next.out << next.err;
    HeldLaunch warm(new_exe, work / (unique_name(L"trace") + L".txt"));
    EXPECT_TRUE(warm.wait_for(DONE_LINE)) << warm.trace();
    EXPECT_EQ(warm.finish().exit_code, CHILD_EXIT_CODE);
    TargetReport report = inspect_target(new_folder, new_payload);
    EXPECT_TRUE(complete_and_stamped(report, new_payload)) << describe(report);
    EXPECT_TRUE(report.temporary.empty() && report.other.empty()) << describe(report) << "\n"
                                                                  << warm.trace();
    EXPECT_EQ(entries_of(builds), std::vector<std::wstring>{NEW_BUILD}) << warm.trace();
    if (failures_recorded() != failures_before) ++rounds_failed;
  }
  CloseHandle(hold);
  print_figures("upgrade-kill", "rounds=" + std::to_string(robust.kill_rounds) +
                                    " kills_while_taking=" + std::to_string(kills_taking) +
                                    " kills_while_removing=" + std::to_string(kills_removing) +
                                    " failed_rounds=" + std::to_string(rounds_failed));
}

}  // namespace
