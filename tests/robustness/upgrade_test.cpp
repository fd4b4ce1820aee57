// Builds of one application side by side: a new build takes the previous build's folder over,
// with the application's own files in it, where nothing runs from it; older folders lose only
// what their record proves the package put there, never through a link, never while anything
// runs from them, and no folder is ever hidden under another name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "builds/build_names.h"
#include "image/descriptor.h"
#include "image/stamp.h"
#include "integrity/checksum.h"
#include "robustness/robust_support.h"

// After windows.h.
#include <tlhelp32.h>

namespace {

const wchar_t OLD_BUILD[] = L"app-00000000000000a1";
const wchar_t NEW_BUILD[] = L"app-00000000000000b2";
const char DONE_LINE[] = "clean-up: done beside";
#define RECORD_NAME L"onefile-build.record"

uint32_t checksum_of(const std::string& bytes) {
  return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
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

  // Every file of the build in its folder, right and stamped, its record, and, unless `extra`
  // says more, nothing else.
  static void expect_complete(const Build& build, size_t extra = 0) {
    for (const AppFile& file : build.files) {
      SCOPED_TRACE(file.name);
      std::string expected = contents_of(file);
      ASSERT_EQ(read_file(path_in(build, file.name)), expected);
      EXPECT_TRUE(stamp_matches(last_write_time(path_in(build, file.name)), checksum_of(expected)));
    }
    EXPECT_EQ(list_files(build.folder).size(), build.files.size() + extra);
    EXPECT_TRUE(file_exists(build.folder + L"\\" RECORD_NAME));
  }

  // The number of names a file has: a link between two builds' folders would make it two.
  static uint32_t names_of(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info = {};
    bool read = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return read ? info.nNumberOfLinks : 0;
  }

  // What the application wrote into its folder, as the adversary of an update would: its data,
  // copies of package files (with their times), names like a launcher's temporary files.
  static std::map<std::wstring, std::string> write_application_data(const Build& build) {
    std::map<std::wstring, std::string> data = {
        {L"settings.ini", "the user's settings"},
        {L"drafts\\novel.tmp1", "chapter one"},
        {L"report.TMP2024", "a report"},
        {L"\u30c7\u30fc\u30bf\\\u30e1\u30e2.tmp12", "a note"},
    };
    for (const auto& [name, bytes] : data) {
      std::wstring path = build.folder + L"\\" + name;
      size_t slash = name.rfind(L'\\');
      if (slash != std::wstring::npos) {
        CreateDirectoryW((build.folder + L"\\" + name.substr(0, slash)).c_str(), nullptr);
      }
      write_file(path, bytes);
    }
    // A copy keeps the last-write time, so it carries a valid stamp.
    CreateDirectoryW((build.folder + L"\\backup").c_str(), nullptr);
    EXPECT_TRUE(CopyFileW(path_in(build, "data\\same.txt").c_str(),
                          (build.folder + L"\\backup\\same.txt").c_str(), FALSE));
    data[L"backup\\same.txt"] = "the same in both builds";
    return data;
  }

  static void expect_data_in(const std::wstring& folder,
                             const std::map<std::wstring, std::string>& data) {
    for (const auto& [name, bytes] : data) {
      EXPECT_EQ(read_file(folder + L"\\" + name), bytes) << wide_to_utf8(name);
    }
  }

  // No folder beside the builds under any other name than a build's.
  void expect_no_hidden_folder() {
    for (const std::wstring& name : entries_of(builds_)) {
      EXPECT_TRUE(name == OLD_BUILD || name == NEW_BUILD) << wide_to_utf8(name);
    }
  }

  static std::map<std::wstring, uint64_t> times_of(const Build& build) {
    std::map<std::wstring, uint64_t> times;
    for (const std::wstring& name : list_files(build.folder)) {
      times[name] = last_write_time(build.folder + L"\\" + name);
    }
    return times;
  }

  static std::string took_over_line(const Build& from) {
    return "update: took over '" + wide_to_utf8(from.folder) + "'";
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

// The first start of the new build takes the old folder over: changed and added files written,
// unchanged ones kept, the old build's own removed; the application's data moves with it, and
// nothing that only looks like the package's is removed.
TEST_F(Upgrade, TakesThePreviousFolderOverWithTheApplicationsData) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  expect_complete(old_build);
  std::map<std::wstring, std::string> data = write_application_data(old_build);
  // What a killed launch of the old build left behind; no process has that id.
  write_file(path_in(old_build, "lib\\same.dll.tmp4000000001"), "partial");

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build, data.size());
  expect_data_in(new_build.folder, data);
  EXPECT_NE(trace.find(took_over_line(old_build)), std::string::npos) << trace;
  for (const char* name : {"changed.txt", "added.txt"}) {
    EXPECT_NE(trace.find(wrote_line(new_build, name)), std::string::npos) << name << "\n" << trace;
  }
  EXPECT_EQ(trace.find(wrote_line(new_build, "lib\\same.dll")), std::string::npos) << trace;
  EXPECT_FALSE(file_exists(path_in(new_build, "removed.txt")));
  EXPECT_NE(trace.find("update: removed '" + wide_to_utf8(path_in(new_build, "removed.txt")) + "'"),
            std::string::npos)
      << trace;
  EXPECT_FALSE(file_exists(path_in(new_build, "lib\\same.dll.tmp4000000001")));
  EXPECT_EQ(entries_of(builds_), std::vector<std::wstring>{NEW_BUILD});

  // The next start is warm and writes nothing.
  std::map<std::wstring, uint64_t> before = times_of(new_build);
  ASSERT_EQ(run_launcher(new_build.exe).exit_code, CHILD_EXIT_CODE);
  EXPECT_EQ(times_of(new_build), before);
}

// While the old build runs, the new one starts in a folder of its own; no file is shared
// between them; once the old one has ended, its folder loses the package's files and keeps the
// application's, under its own name.
TEST_F(Upgrade, AnOldBuildThatRunsKeepsItsFolderAndItsData) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  HeldLaunch running_old(old_build.exe, trace_path());
  ASSERT_TRUE(running_old.wait_for(DONE_LINE)) << running_old.trace();
  std::map<std::wstring, std::string> data = write_application_data(old_build);
  std::map<std::wstring, uint64_t> old_times = times_of(old_build);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::string trace = run_until_cleaned(new_build);
    expect_complete(new_build);
    // The second start finds its own folder and looks no further.
    EXPECT_EQ(trace.find("update: not taken over '" + wide_to_utf8(old_build.folder) +
                         "': a launcher of that build is running") != std::string::npos,
              start == 0)
        << trace;
    EXPECT_EQ(times_of(old_build), old_times);
    expect_data_in(old_build.folder, data);
    for (const AppFile& file : new_files_) {
      EXPECT_EQ(names_of(path_in(new_build, file.name)), 1u) << file.name;
    }
    expect_no_hidden_folder();
  }
  EXPECT_EQ(running_old.finish().exit_code, CHILD_EXIT_CODE);

  std::string trace = run_until_cleaned(new_build);
  EXPECT_EQ(entries_of(builds_), (std::vector<std::wstring>{OLD_BUILD, NEW_BUILD}));
  expect_data_in(old_build.folder, data);
  for (const AppFile& file : old_files_) {
    EXPECT_FALSE(file_exists(path_in(old_build, file.name))) << file.name << "\n" << trace;
  }
  // The old build started again finds its data where it left it.
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  expect_complete(old_build, data.size());
  expect_data_in(old_build.folder, data);
}

// Package files the application rewrote (same size; or with a launcher's stamp for its new
// bytes, which only the record tells from the package's): never overwritten by a take-over, never
// removed with the old build.
TEST_F(Upgrade, WhatTheApplicationChangedIsNeverOverwrittenOrRemoved) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  ASSERT_TRUE(CreateDirectoryW(path_in(old_build, "user").c_str(), nullptr));
  write_file(path_in(old_build, "user\\settings.ini"), "mine");
  std::string rewritten = contents_of(old_files_[1]);
  rewritten[0] = static_cast<char>(rewritten[0] ^ 1);
  write_file(path_in(old_build, "lib\\same.dll"), rewritten);
  std::string restamped = "rewritten by the application";
  write_file(path_in(old_build, "changed.txt"), restamped);
  set_last_write_time(path_in(old_build, "changed.txt"),
                      stamp_last_write_time(now_filetime(), checksum_of(restamped)));

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build);
  EXPECT_NE(trace.find("update: not taken over '" + wide_to_utf8(old_build.folder) + "'"),
            std::string::npos)
      << trace;
  EXPECT_EQ(entries_of(builds_), (std::vector<std::wstring>{OLD_BUILD, NEW_BUILD}));
  EXPECT_EQ(list_files(old_build.folder),
            (std::vector<std::wstring>{L"changed.txt", L"lib\\same.dll", L"user\\settings.ini"}));
  EXPECT_EQ(read_file(path_in(old_build, "lib\\same.dll")), rewritten);
  EXPECT_EQ(read_file(path_in(old_build, "changed.txt")), restamped);
  EXPECT_EQ(read_file(path_in(old_build, "user\\settings.ini")), "mine");
  EXPECT_NE(trace.find("clean-up: kept '" + wide_to_utf8(path_in(old_build, "changed.txt")) +
                       "': changed since the package put it there"),
            std::string::npos)
      << trace;
}

// A program of the old build that outlived its launcher (a helper, or one started from a
// pinned item) keeps the folder it runs from whole.
TEST_F(Upgrade, AProgramRunningFromTheOldFolderKeepsItWhole) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  std::map<std::wstring, uint64_t> old_times = times_of(old_build);
  std::wstring event_name = unique_name(L"helper");
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ProcessOptions helper_options;
  helper_options.set_environment = {{L"ONEFILE_TEST_CHILD_WAIT_EVENT", event_name}};
  std::thread helper(
      [&] { run_process(L"\"" + path_in(old_build, "app.exe") + L"\"", helper_options); });
  // The helper runs once the launcher would see it among the processes.
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !running;
         more = Process32NextW(snapshot, &entry)) {
      running = _wcsicmp(entry.szExeFile, L"app.exe") == 0;
    }
    CloseHandle(snapshot);
    if (!running) WaitForSingleObject(hold, 50);
  }
  ASSERT_TRUE(running);

  std::string trace = run_until_cleaned(new_build);
  expect_complete(new_build);
  EXPECT_NE(trace.find("update: not taken over '" + wide_to_utf8(old_build.folder) +
                       "': a program inside it is running"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("clean-up: kept '" + wide_to_utf8(old_build.folder) +
                       "': a program inside it is running"),
            std::string::npos)
      << trace;
  EXPECT_EQ(times_of(old_build), old_times);
  SetEvent(hold);
  helper.join();
  CloseHandle(hold);
}

// Folders that only look like builds are never read, renamed or touched: one without a record
// (the application's own cache), another application's.
TEST_F(Upgrade, FoldersThatAreNotThisApplicationsBuildsAreNeverTouched) {
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  // Another application packed with the same main program name and the same folder names.
  Build other = {old_files_, work_ / L"other.exe", builds_ + L"\\" + OLD_BUILD};
  pack::Settings settings = settings_with_template(other.folder);
  settings.options = BUILD_FOLDER;
  settings.application_id = "another application";
  pack_launcher(other.exe, old_files_, settings);
  ASSERT_EQ(run_launcher(other.exe).exit_code, CHILD_EXIT_CODE);
  std::wstring cache = builds_ + L"\\app-00c0ffee00c0ffee";
  ASSERT_TRUE(CreateDirectoryW(cache.c_str(), nullptr));
  write_file(cache + L"\\upload.tmp3", "half an upload");
  write_file(cache + L"\\changed.txt", "as the old build has it");
  std::map<std::wstring, uint64_t> other_times = times_of(other);
  std::vector<std::wstring> cache_files = list_files(cache);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::string trace = run_until_cleaned(new_build);
    expect_complete(new_build);
    EXPECT_EQ(trace.find("took over"), std::string::npos) << trace;
    EXPECT_EQ(times_of(other), other_times);
    EXPECT_EQ(list_files(cache), cache_files);
    EXPECT_EQ(read_file(cache + L"\\upload.tmp3"), "half an upload");
  }
  // The other application still starts warm.
  std::wstring trace = trace_path();
  ProcessOptions options;
  options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
  ASSERT_EQ(run_launcher(other.exe, {}, options).exit_code, CHILD_EXIT_CODE);
  EXPECT_NE(read_file(trace).find("probe: hit"), std::string::npos) << read_file(trace);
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
  EXPECT_EQ(trace.find("took over"), std::string::npos) << trace;
  std::map<std::wstring, uint64_t> outside_now;
  for (const std::wstring& name : list_files(outside)) {
    outside_now[name] = last_write_time(outside + L"\\" + name);
  }
  EXPECT_EQ(outside_now, outside_times);
  EXPECT_EQ(read_file(outside + L"\\same.txt"), impostor);
  EXPECT_EQ(read_file(outside + L"\\same.dll"), contents_of(old_files_[1]));
  expect_no_hidden_folder();
}

// An older launcher's clean-up renamed this build's folder for its removal and was stopped: the
// build takes its folder back, with what the application wrote into it.
// The application moved a file of the package elsewhere and left a link in its place; the copy
// kept its time, so through the link it looks exactly as the record lists it. A build that no
// longer holds that file takes the folder over and leaves the link, and what it leads to, alone:
// on some platforms a deletion through the link's handle would remove what it leads to.
TEST_F(Upgrade, AFileOfThePreviousBuildBehindALinkIsNeverRemovedThroughIt) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  std::wstring outside = work_ / L"outside";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  std::wstring moved = outside + L"\\removed.txt";
  ASSERT_TRUE(CopyFileW(path_in(old_build, "removed.txt").c_str(), moved.c_str(), FALSE));
  ASSERT_TRUE(DeleteFileW(path_in(old_build, "removed.txt").c_str()));
  std::string unix_outside = unix_path(outside);
  if (unix_outside.empty()) GTEST_SKIP() << "links are made from the Unix side of Wine";
  ASSERT_EQ(run_unix_shell("ln -s " + shell_quote(unix_outside + "/removed.txt") + " " +
                           shell_quote(unix_path(old_build.folder) + "/removed.txt")),
            0);

  std::string trace = run_until_cleaned(new_build);
  EXPECT_NE(trace.find(took_over_line(old_build)), std::string::npos) << trace;
  EXPECT_NE(trace.find("update: kept '" + wide_to_utf8(path_in(new_build, "removed.txt")) +
                       "': not where its name says"),
            std::string::npos)
      << trace;
  EXPECT_EQ(read_file(moved), "only in the old build");
  expect_complete(new_build, 1);
}

// The application holds files open while the new build starts: its own data exclusively, as a
// database does, and a file of the old build that the new one lacks. Whether the folder can be
// taken over then is the platform's to say (a folder with an open file below it cannot be
// renamed on Windows); either way every file of the application's is where it was written,
// whole, the held file of the package is kept, and nothing is left under a temporary or a
// removal name.
TEST_F(Upgrade, FilesTheApplicationHoldsOpenSurviveTheUpdate) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  std::map<std::wstring, std::string> data = write_application_data(old_build);
  HANDLE database =
      CreateFileW((old_build.folder + L"\\settings.ini").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE reader = CreateFileW(path_in(old_build, "removed.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(database, INVALID_HANDLE_VALUE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);

  std::string trace = run_until_cleaned(new_build);
  CloseHandle(database);
  CloseHandle(reader);
  bool taken = trace.find(took_over_line(old_build)) != std::string::npos;
  const Build& holder = taken ? new_build : old_build;
  expect_data_in(holder.folder, data);
  expect_no_hidden_folder();
  if (taken) {
    EXPECT_NE(trace.find("update: kept '" + wide_to_utf8(path_in(new_build, "removed.txt")) +
                         "': a file of the previous build that is in use"),
              std::string::npos)
        << trace;
    EXPECT_EQ(read_file(path_in(new_build, "removed.txt")), "only in the old build");
    // The package's files, the application's, the one kept: nothing else.
    expect_complete(new_build, data.size() + 1);
  } else {
    expect_complete(new_build);
    EXPECT_EQ(read_file(path_in(old_build, "removed.txt")), "only in the old build");
  }
}

TEST_F(Upgrade, AFolderLeftUnderARemovalNameIsTakenBack) {
  Build build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(build.exe).exit_code, CHILD_EXIT_CODE);
  write_file(path_in(build, "settings.ini"), "the user's settings");
  std::wstring removal_name = build.folder + L".old4000000001";
  ASSERT_TRUE(MoveFileExW(build.folder.c_str(), removal_name.c_str(), 0));

  std::string trace = run_until_cleaned(build);
  EXPECT_NE(trace.find("update: took back '" + wide_to_utf8(removal_name) + "'"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("probe: hit"), std::string::npos) << trace;
  expect_complete(build, 1);
  EXPECT_EQ(read_file(path_in(build, "settings.ini")), "the user's settings");
  EXPECT_EQ(entries_of(builds_), std::vector<std::wstring>{NEW_BUILD});
}

// The mark a launcher of another build owns while it decides on a folder and renames it.
std::wstring take_over_mark(const std::wstring& folder) {
  uint64_t digest = build_folder_digest(folder.c_str(), folder.size());
  wchar_t digits[17];
  swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(digest));
  return std::wstring(L"Local\\onefile-take-over-") + digits;
}

// While a launcher of another build decides whether to take a folder over, a launcher of the
// folder's own build does not look at its files (a folder held open can still be renamed on
// some platforms, so its handle alone does not keep it in place), and a second would-be taker
// leaves the folder alone.
TEST_F(Upgrade, NoLauncherRacesADecisionToTakeAFolderOver) {
  Build old_build = make_build(OLD_BUILD, old_files_, BUILD_FOLDER);
  Build new_build = make_build(NEW_BUILD, new_files_, BUILD_FOLDER);
  ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
  HANDLE deciding = CreateMutexW(nullptr, TRUE, take_over_mark(old_build.folder).c_str());
  ASSERT_NE(deciding, nullptr);

  std::wstring old_trace = trace_path();
  std::atomic<bool> old_ended{false};
  ProcessResult old_result;
  std::thread old_launch([&] {
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", old_trace}};
    old_result = run_launcher(old_build.exe, {}, options);
    old_ended = true;
  });
  EXPECT_TRUE(wait_for_trace_line(
      old_trace, "update: waiting for '" + wide_to_utf8(old_build.folder) + "'", old_ended))
      << read_file(old_trace);
  EXPECT_EQ(read_file(old_trace).find("probe:"), std::string::npos) << read_file(old_trace);
  ReleaseMutex(deciding);
  old_launch.join();
  EXPECT_EQ(old_result.exit_code, CHILD_EXIT_CODE) << old_result.out << old_result.err;
  EXPECT_NE(read_file(old_trace).find("probe: hit"), std::string::npos) << read_file(old_trace);

  ASSERT_EQ(WaitForSingleObject(deciding, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  std::string trace = run_until_cleaned(new_build);
  EXPECT_NE(trace.find("update: not taken over '" + wide_to_utf8(old_build.folder) +
                       "': another launcher is taking it over"),
            std::string::npos)
      << trace;
  expect_complete(new_build);
  ReleaseMutex(deciding);
  CloseHandle(deciding);
}

// What the settings ask for: no mark leaves every other folder alone; keeping old builds starts
// the new build in a folder of its own and leaves the old one as it is.
TEST_F(Upgrade, TheSettingsDecideWhatIsTouched) {
  struct Case {
    const char* what;
    uint32_t options;
  };
  const Case cases[] = {
      {"no build folder", 0},
      {"old builds kept", BUILD_FOLDER | DESCRIPTOR_OPTION_KEEP_OLD_BUILDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(builds_);
    Build old_build = make_build(OLD_BUILD, old_files_, c.options);
    Build new_build = make_build(NEW_BUILD, new_files_, c.options);
    ASSERT_EQ(run_launcher(old_build.exe).exit_code, CHILD_EXIT_CODE);
    std::map<std::wstring, uint64_t> old_times = times_of(old_build);
    std::string lines = run_until_cleaned(new_build);
    for (const AppFile& file : new_build.files) {
      EXPECT_EQ(read_file(path_in(new_build, file.name)), contents_of(file)) << file.name;
    }
    EXPECT_EQ(lines.find("update:"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("clean-up: removed"), std::string::npos) << lines;
    EXPECT_EQ(times_of(old_build), old_times);
  }
}

// With a template of the user's own, a temporary file of a stopped start is removed by the next
// one; the application's file named like one stays.
TEST_F(Upgrade, StaleTemporaryFilesGoForEveryTemplate) {
  Build build = make_build(L"MyApp", new_files_, 0);
  ASSERT_EQ(run_launcher(build.exe).exit_code, CHILD_EXIT_CODE);
  write_file(path_in(build, "lib\\same.dll.tmp4000000001"), "partial");
  write_file(path_in(build, "notes.tmp4000000001"), "the user's");
  std::string trace = run_until_cleaned(build);
  EXPECT_FALSE(file_exists(path_in(build, "lib\\same.dll.tmp4000000001"))) << trace;
  EXPECT_EQ(read_file(path_in(build, "notes.tmp4000000001")), "the user's");
}

// A folder that a stopped first start was building aside goes with the next start's clean-up,
// for every template, but only the table's files in it: the application's file stays, and the
// folder with it. One whose maker still runs is not touched.
TEST_F(Upgrade, StaleStagingFoldersGoForEveryTemplate) {
  const std::wstring own_id = std::to_wstring(GetCurrentProcessId());
  struct Case {
    const char* what;
    uint32_t options;
    const wchar_t* name;
  } templates[] = {{"template of the user's own", 0, L"MyApp"},
                   {"build folder", BUILD_FOLDER, NEW_BUILD}};
  for (const Case& c : templates) {
    SCOPED_TRACE(c.what);
    remove_tree(builds_);
    Build build = make_build(c.name, new_files_, c.options);
    ASSERT_EQ(run_launcher(build.exe).exit_code, CHILD_EXIT_CODE);
    const struct {
      std::wstring folder;
      std::vector<std::pair<std::string, std::string>> files;
      bool stale;
      std::vector<std::string> left;  // what stays inside
    } staged[] = {
        {build.folder + L".tmp4000000001",
         {{"app.exe", "half"}, {"lib\\same.dll", "partial"}, {"data\\same.txt", "all"}},
         true,
         {}},
        {build.folder + L".tmp4000000002",
         {{"data\\same.txt", "all"}, {"data\\notes.txt", "the user's"}},
         true,
         {"data\\notes.txt"}},
        {build.folder + L".tmp" + own_id, {{"app.exe", "half"}}, false, {"app.exe"}},
    };
    for (const auto& folder : staged) {
      for (const auto& [name, bytes] : folder.files) {
        std::wstring path = folder.folder + L"\\" + utf8_to_wide(name);
        CreateDirectoryW(folder.folder.c_str(), nullptr);
        CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
        write_file(path, bytes);
      }
    }
    std::string trace = run_until_cleaned(build);
    for (const auto& folder : staged) {
      SCOPED_TRACE(wide_to_utf8(folder.folder));
      std::vector<std::string> left;
      for (const std::wstring& name : list_files(folder.folder)) left.push_back(wide_to_utf8(name));
      EXPECT_EQ(left, folder.left) << trace;
      EXPECT_EQ(folder_exists(folder.folder), !folder.left.empty());
      if (!folder.stale) continue;
      std::string line = folder.left.empty() ? "clean-up: removed '" : "clean-up: kept '";
      EXPECT_NE(trace.find(line + wide_to_utf8(folder.folder) + "': a stale staging folder"),
                std::string::npos)
          << trace;
    }
    EXPECT_EQ(read_file(build.folder + L".tmp4000000002\\data\\notes.txt"), "the user's");
    remove_tree(build.folder + L".tmp" + own_id);
  }
}

// ---------------------------------------------------------------------------------------------
// Kills while the old folder is taken over, brought up to date and fixed up.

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
    write_file(old_folder + L"\\settings.ini", "the user's settings");
    SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_WAIT_EVENT", event_name.c_str());
    bool while_removing = round % 2 == 1;
    RunningLauncher launcher = start_launcher(new_exe);
    // The take-over renames the old folder; the fix-up and the record follow the extraction.
    while (!has_ended(launcher, 1) && !folder_exists(new_folder)) {
    }
    has_ended(launcher, static_cast<uint32_t>(random_below(random, 20)));
    kill_launcher(&launcher);
    // A child that the killed launcher had started goes on its way.
    SetEvent(hold);
    end_stray_processes(new_exe);
    SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_WAIT_EVENT", nullptr);
    (while_removing ? kills_removing : kills_taking)++;
    // A file under its name is complete: the new build's, or, in a folder taken over and not
    // yet brought up to date, still the old build's.
    TargetReport killed = inspect_target(new_folder, new_payload);
    TargetReport as_old = inspect_target(new_folder, old_payload);
    for (const std::string& name : killed.wrong) {
      EXPECT_EQ(std::count(as_old.wrong.begin(), as_old.wrong.end(), name), 0) << name << "\n"
                                                                               << describe(killed);
    }

    // One start completes the new build; the one after it (warm) clears what kills left.
    ProcessResult next = run_launcher(new_exe);
    EXPECT_EQ(next.exit_code, CHILD_EXIT_CODE) << next.out << next.err;
    HeldLaunch warm(new_exe, work / (unique_name(L"trace") + L".txt"));
    EXPECT_TRUE(warm.wait_for(DONE_LINE)) << warm.trace();
    EXPECT_EQ(warm.finish().exit_code, CHILD_EXIT_CODE);
    TargetReport report = inspect_target(new_folder, new_payload);
    EXPECT_TRUE(complete_and_stamped(report, new_payload)) << describe(report);
    EXPECT_TRUE(report.temporary.empty()) << describe(report) << "\n" << warm.trace();
    EXPECT_EQ(report.other, std::vector<std::wstring>{L"settings.ini"}) << describe(report) << "\n"
                                                                        << warm.trace();
    EXPECT_EQ(read_file(new_folder + L"\\settings.ini"), "the user's settings");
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
