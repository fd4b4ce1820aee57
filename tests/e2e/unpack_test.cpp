// A packed application is unpacked once, byte for byte and stamped, and later launches reuse
// it from metadata alone; damage to the unpack is repaired on the next launch.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "e2e/e2e_support.h"
#include "integrity/checksum.h"
#include "payload/stamp.h"

namespace {

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    files_ = {copy_of("app.exe", test_child_path()),
              file_with("lib\\plugin.dll", large),
              file_with("lib\\deeper\\image.png", std::string(5000, 'p')),
              file_with("empty.dat", "")};
    exe_ = work_ / L"app.exe";
    target_ = work_ / L"target";
    pack_launcher(exe_, files_, settings_with_template(target_));
  }

  std::string contents_of(const AppFile& file) const {
    return file.source.empty() ? file.contents : read_file(file.source);
  }

  void expect_complete_and_stamped() const {
    for (const AppFile& file : files_) {
      std::wstring path = target_ + L"\\" + utf8_to_wide(file.name);
      SCOPED_TRACE(file.name);
      std::string expected = contents_of(file);
      ASSERT_EQ(read_file(path), expected);
      uint32_t checksum = nonzero_checksum(buffer_checksum(expected.data(), expected.size()));
      EXPECT_TRUE(stamp_matches(last_write_time(path), checksum));
    }
    std::vector<std::wstring> present = list_files(target_);
    EXPECT_EQ(present.size(), files_.size()) << "no temporary or stray files";
  }

  std::vector<uint64_t> times() const {
    std::vector<uint64_t> result;
    for (const AppFile& file : files_) {
      result.push_back(last_write_time(target_ + L"\\" + utf8_to_wide(file.name)));
    }
    return result;
  }

  WorkFolder work_;
  std::vector<AppFile> files_;
  std::wstring exe_;
  std::wstring target_;
};

TEST_F(Unpack, ColdThenWarmLaunch) {
  ProcessResult cold = run_launcher(exe_);
  ASSERT_EQ(cold.exit_code, 0u) << cold.out << cold.err;
  expect_complete_and_stamped();
  std::vector<uint64_t> after_cold = times();

  ProcessResult warm = run_launcher(exe_);
  ASSERT_EQ(warm.exit_code, 0u) << warm.out << warm.err;
  EXPECT_EQ(times(), after_cold) << "a warm launch writes nothing";
  expect_complete_and_stamped();
}

TEST_F(Unpack, MissingFilesAndLostStampsAreRepaired) {
  ASSERT_EQ(run_launcher(exe_).exit_code, 0u);
  std::wstring plugin = target_ + L"\\lib\\plugin.dll";
  std::wstring image = target_ + L"\\lib\\deeper\\image.png";
  ASSERT_TRUE(DeleteFileW(plugin.c_str()));
  // A whole-second time carries no stamp for this checksum.
  HANDLE handle = CreateFileW(image.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  uint64_t whole_second = last_write_time(image) / STAMP_MODULUS * STAMP_MODULUS - STAMP_MODULUS * 60;
  FILETIME time{static_cast<DWORD>(whole_second), static_cast<DWORD>(whole_second >> 32)};
  SetFileTime(handle, nullptr, nullptr, &time);
  CloseHandle(handle);
  // A temporary file left by an interrupted launch of another process is no obstacle.
  std::wstring stale = target_ + L"\\lib\\plugin.dll.tmp1";
  write_file(stale, "partial");

  ProcessResult repair = run_launcher(exe_);
  ASSERT_EQ(repair.exit_code, 0u) << repair.out << repair.err;
  ASSERT_TRUE(DeleteFileW(stale.c_str()));
  expect_complete_and_stamped();
}

TEST_F(Unpack, ConcurrentColdLaunchesAllSucceed) {
  std::vector<HANDLE> processes;
  for (int i = 0; i < 6; ++i) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring command = quote_argument(exe_);
    ASSERT_TRUE(CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    CloseHandle(info.hThread);
    processes.push_back(info.hProcess);
  }
  for (HANDLE process : processes) {
    ASSERT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
  }
  expect_complete_and_stamped();
}

}  // namespace
