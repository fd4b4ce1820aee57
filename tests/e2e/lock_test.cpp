// Another process holding a file for a moment, as scanners and indexers do with fresh files:
// the launcher waits it out. Held for longer than the launcher waits, the launch ends as any
// failed create or move does, with the same message and status.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "e2e/e2e_support.h"

namespace {

const std::string DATA(200000, 'd');

// How the other process holds a file: which file, with what access and sharing, and the message
// a launch ends with when the hold outlasts its waiting (empty: it cannot outlast it).
struct Hold {
  const char* what;
  bool temporary;  // the data file's temporary name rather than its final name
  DWORD access;
  DWORD share;
  bool refuses_create;  // the launcher cannot even create the temporary file
};

const Hold HOLDS[] = {
    {"temporary name held without any sharing", true, GENERIC_READ, 0, true},
    {"temporary name held sharing reads and writes", true, GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"final name held sharing reads and writes", false, GENERIC_READ,
     FILE_SHARE_READ | FILE_SHARE_WRITE, false},
};

class TransientLock : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = work_ / L"app.exe";
    target_ = work_ / L"target";
    pack_launcher(exe_, {copy_of("app.exe", test_child_path()), file_with("data\\a.bin", DATA)},
                  settings_with_template(target_));
  }

  std::wstring data_path() const { return target_ + L"\\data\\a.bin"; }
  std::wstring temporary_path(uint32_t id) const {
    return data_path() + L".tmp" + std::to_wstring(id);
  }

  // Creates the file to hold before the launcher runs: the temporary name that launcher will
  // use, or an outdated file at the final name, so that the launcher has to replace it.
  HANDLE take_hold(const Hold& hold, uint32_t id) const {
    CreateDirectoryW(target_.c_str(), nullptr);
    CreateDirectoryW((target_ + L"\\data").c_str(), nullptr);
    std::wstring path = hold.temporary ? temporary_path(id) : data_path();
    if (!hold.temporary) write_file(path, "an older version of the file");
    HANDLE held = CreateFileW(path.c_str(), hold.access, hold.share, nullptr,
                              hold.temporary ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file");
    return held;
  }

  // The launch has come to the held file once the program, the entry before the data file, is
  // in place (when the launcher cannot create the data file's temporary file), or once that
  // temporary file exists with all its bytes.
  bool reached_the_hold(const Hold& hold, uint32_t id) const {
    if (hold.refuses_create) return file_exists(target_ + L"\\app.exe");
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(temporary_path(id).c_str(), GetFileExInfoStandard, &data) &&
           data.nFileSizeLow == DATA.size();
  }

  void expect_complete() const {
    EXPECT_EQ(read_file(target_ + L"\\app.exe"), read_file(test_child_path()));
    EXPECT_TRUE(file_exists(data_path()) && read_file(data_path()) == DATA);
    std::vector<std::wstring> files = list_files(target_);
    EXPECT_EQ(files.size(), 2u) << "no temporary file is left";
  }

  WorkFolder work_;
  std::wstring exe_;
  std::wstring target_;
};

TEST_F(TransientLock, HeldForAMomentTheLaunchSucceeds) {
  for (const Hold& hold : HOLDS) {
    SCOPED_TRACE(hold.what);
    remove_tree(target_);
    std::thread holder;
    ProcessOptions options;
    options.before_start = [&](void* process, uint32_t id) {
      HANDLE held = take_hold(hold, id);
      // The driver closes its handle of the process when the process ends, maybe while this
      // thread still waits on it: the thread waits on a handle of its own.
      HANDLE watched = nullptr;
      DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &watched, SYNCHRONIZE,
                      FALSE, 0);
      holder = std::thread([this, &hold, held, watched, id] {
        while (!reached_the_hold(hold, id) && WaitForSingleObject(watched, 1) == WAIT_TIMEOUT) {
        }
        // The length of the hold a scanner might take; the launcher's first tries meet it.
        Sleep(300);
        CloseHandle(held);
        CloseHandle(watched);
      });
    };
    ProcessResult result = run_launcher(exe_, {}, options);
    holder.join();
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.err, "child-stderr\r\n");
    expect_complete();
  }
}

TEST_F(TransientLock, HeldLongerTheLaunchFailsAsBefore) {
  for (const Hold& hold : HOLDS) {
    SCOPED_TRACE(hold.what);
    remove_tree(target_);
    HANDLE held = INVALID_HANDLE_VALUE;
    uint32_t id = 0;
    ProcessOptions options;
    options.before_start = [&](void*, uint32_t started) {
      id = started;
      held = take_hold(hold, id);
    };
    ProcessResult result = run_launcher(exe_, {}, options);
    CloseHandle(held);
    std::wstring named = hold.refuses_create ? temporary_path(id) : data_path();
    EXPECT_EQ(result.err, "Error, failed to open '" + wide_to_utf8(named) + "' for writing.\r\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(read_file(target_ + L"\\app.exe"), read_file(test_child_path()));
    // The launcher removed its temporary file; a file still held can be removed by no one, and
    // the one created by the holder is not the launcher's.
    std::vector<std::wstring> expected = {L"app.exe"};
    if (hold.temporary) {
      expected.push_back(L"data\\a.bin.tmp" + std::to_wstring(id));
    } else {
      expected.push_back(L"data\\a.bin");
      EXPECT_EQ(read_file(data_path()), "an older version of the file");
    }
    std::vector<std::wstring> present = list_files(target_);
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected);
  }
}

}  // namespace
