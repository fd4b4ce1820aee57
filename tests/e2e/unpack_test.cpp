// A packed application is unpacked once, byte for byte and stamped, and later launches reuse
// it from metadata alone; damage to the unpack is repaired on the next launch.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/e2e_support.h"
#include "image/descriptor.h"
#include "image/stamp.h"
#include "integrity/checksum.h"

namespace {

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    files_ = {copy_of("app.exe", test_child_path()), file_with("lib\\plugin.dll", large),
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
  HANDLE handle =
      CreateFileW(image.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  uint64_t whole_second =
      last_write_time(image) / STAMP_MODULUS * STAMP_MODULUS - STAMP_MODULUS * 60;
  FILETIME time{static_cast<DWORD>(whole_second), static_cast<DWORD>(whole_second >> 32)};
  SetFileTime(handle, nullptr, nullptr, &time);
  CloseHandle(handle);
  // A temporary file left by an interrupted launch of another process is no obstacle.
  std::wstring stale = target_ + L"\\lib\\plugin.dll.tmp1";
  write_file(stale, "partial");

  ProcessResult repair = run_launcher(exe_);
  ASSERT_EQ(repair.exit_code, 0u) << repair.out << repair.err;
  // Its process no longer runs: the clean-up that follows the start removes it, at some point
  // while the child runs.
  DeleteFileW(stale.c_str());
  expect_complete_and_stamped();
}

// Bytes gone bad behind an intact size and stamp pass the usual check; a full check on demand
// finds them and writes the file again.
TEST_F(Unpack, AFullCheckOnDemandRewritesWhatWentBadBehindItsStamp) {
  ASSERT_EQ(run_launcher(exe_).exit_code, 0u);
  const std::wstring plugin = target_ + L"\\lib\\plugin.dll";
  const uint64_t stamp = last_write_time(plugin);
  std::string zeros(read_file(plugin).size(), '\0');
  write_file(plugin, zeros);
  HANDLE handle =
      CreateFileW(plugin.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILETIME time{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
  ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
  CloseHandle(handle);

  struct Case {
    const wchar_t* verify;  // the variable's value, or null for unset
    bool rewritten;
  };
  const Case cases[] = {{nullptr, false}, {L"0", false}, {L"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verify == nullptr ? "unset" : wide_to_utf8(c.verify));
    ProcessOptions options;
    const std::wstring trace = work_ / L"trace.txt";
    DeleteFileW(trace.c_str());
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    if (c.verify != nullptr)
      options.set_environment.push_back({L"ZORBIK_ONEFILE_VERIFY", c.verify});
    else
      options.unset_environment = {L"ZORBIK_ONEFILE_VERIFY"};
    ASSERT_EQ(run_launcher(exe_, {}, options).exit_code, 0u);
    std::string lines = read_file(trace);
    EXPECT_EQ(read_file(plugin) != zeros, c.rewritten);
    EXPECT_EQ(lines.find("probe: miss at '" + wide_to_utf8(plugin) +
                         "': content differs from the table's checksum") != std::string::npos,
              c.rewritten)
        << lines;
  }
  expect_complete_and_stamped();
}

// Each builds the folder aside; one rename wins and the others use what it published.
TEST_F(Unpack, ConcurrentColdLaunchesAllSucceed) {
  for (int launchers : {2, 6, 8}) {
    SCOPED_TRACE(std::to_string(launchers) + " launchers");
    remove_tree(target_);
    std::vector<HANDLE> processes;
    for (int i = 0; i < launchers; ++i) {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      std::wstring command = quote_argument(exe_);
      ASSERT_TRUE(create_process(exe_.c_str(), command.data(), false, 0, nullptr, nullptr, &startup,
                                 &info));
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
    WIN32_FIND_DATAW found;
    HANDLE beside = FindFirstFileW((target_ + L".tmp*").c_str(), &found);
    EXPECT_EQ(beside, INVALID_HANDLE_VALUE)
        << "a folder built aside was left: " << wide_to_utf8(found.cFileName);
    if (beside != INVALID_HANDLE_VALUE) FindClose(beside);
  }
}

// A first start held before its first piece, while something else makes the target with a
// wrong file and a file of the application's own: the rename loses, the target is not
// complete, and each staged file is moved in; the application's file stays.
TEST_F(Unpack, AFirstStartThatLosesToAnIncompleteTargetMovesEachFileIn) {
  const std::wstring exe = work_ / L"paced.exe";
  pack::Settings settings = settings_with_template(target_);
  settings.options |= DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW;
  pack_launcher_into(paced_stub_path(), exe, files_, settings);
  HANDLE pace = nullptr;
  std::atomic<DWORD> id{0};
  ProcessOptions options;
  const std::wstring trace = work_ / L"trace.txt";
  options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
  options.before_start = [&](void*, uint32_t started) {
    std::wstring name = L"onefile-test-pace-" + std::to_wstring(started);
    pace = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, name.c_str());
    id.store(started);
  };
  ProcessResult result;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    result = run_launcher(exe, {}, options);
    ended = true;
  });
  // The staging folder is made before the first piece, which waits for the test.
  auto staged = [&] {
    return id.load() != 0 &&
           GetFileAttributesW((target_ + L".tmp" + std::to_wstring(id.load())).c_str()) !=
               INVALID_FILE_ATTRIBUTES;
  };
  while (!staged() && !ended) std::this_thread::yield();
  ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((target_ + L"\\lib").c_str(), nullptr));
  write_file(target_ + L"\\lib\\plugin.dll", "not the package's bytes");
  write_file(target_ + L"\\user.txt", "the application's own");
  ReleaseSemaphore(pace, 1000000, nullptr);
  runner.join();
  CloseHandle(pace);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  std::string lines = read_file(trace);
  EXPECT_NE(lines.find("extract: built aside, but another launcher published '" +
                       wide_to_utf8(target_) + "': each staged file moved into place"),
            std::string::npos)
      << lines;
  EXPECT_EQ(read_file(target_ + L"\\user.txt"), "the application's own");
  DeleteFileW((target_ + L"\\user.txt").c_str());
  expect_complete_and_stamped();
  EXPECT_EQ(GetFileAttributesW((target_ + L".tmp" + std::to_wstring(id.load())).c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "the folder built aside was left";
}

// Bytes that no compressor can shorten, the same for the same seed.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// Packed with the long window, an application whose repeats lie further apart than the
// launcher's usual window is unpacked byte for byte, and the next launch keeps it.
TEST(LongWindow, ColdAndWarmLaunchesGiveTheSameBytes) {
  WorkFolder work;
  const std::string first = noise(6 << 20, 1);
  const std::string between = noise(4 << 20, 2);
  const std::vector<AppFile> files = {
      copy_of("app.exe", test_child_path()), file_with("models\\a.bin", first),
      file_with("models\\between.bin", between), file_with("models\\copy-of-a.bin", first)};
  const std::wstring exe = work / L"app.exe";
  const std::wstring target = work / L"target";
  pack_launcher(exe, files, settings_with_template(target), false, true);
  // The copy was found 10 MiB back: only the long window reaches that far.
  ASSERT_LT(read_file(exe).size(), first.size() + between.size() + (1 << 20));

  ProcessResult cold = run_launcher(exe);
  ASSERT_EQ(cold.exit_code, 0u) << cold.out << cold.err;
  EXPECT_EQ(cold.err, "child-stderr\r\n");
  for (const AppFile& file : files) {
    std::wstring path = target + L"\\" + utf8_to_wide(file.name);
    EXPECT_TRUE(read_file(path) == (file.source.empty() ? file.contents : read_file(file.source)))
        << file.name;
  }
  std::vector<uint64_t> times;
  for (const AppFile& file : files) {
    times.push_back(last_write_time(target + L"\\" + utf8_to_wide(file.name)));
  }

  ProcessResult warm = run_launcher(exe);
  ASSERT_EQ(warm.exit_code, 0u) << warm.out << warm.err;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(last_write_time(target + L"\\" + utf8_to_wide(files[i].name)), times[i])
        << files[i].name;
  }
  EXPECT_EQ(list_files(target).size(), files.size());
}

// An earlier launch of the application is still running when the next one has to repair the
// unpack: files in use that are right are taken as they are; one in use that is wrong cannot be
// replaced, and that launch ends with the message for it and touches nothing else.
TEST_F(Unpack, RepairWhileTheApplicationRuns) {
  const std::wstring release_name =
      L"onefile-e2e-release-" + std::to_wstring(GetCurrentProcessId());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
  ASSERT_NE(release, nullptr);
  const std::wstring report_file = work_ / L"first-report.txt";
  ProcessOptions first_options;
  first_options.set_environment = {{L"ONEFILE_TEST_CHILD_WAIT_EVENT", release_name},
                                   {L"ONEFILE_TEST_CHILD_REPORT_FILE", report_file},
                                   {L"ONEFILE_TEST_CHILD_EXIT", L"0x1234"}};
  ProcessResult first;
  std::thread first_run([&] { first = run_launcher(exe_, {}, first_options); });
  // Its report is written once the application runs from the unpacked folder.
  for (int waited = 0; !file_exists(report_file) && waited < 120000; waited += 10) Sleep(10);
  ASSERT_TRUE(file_exists(report_file)) << "the first launch's application never ran";
  expect_complete_and_stamped();
  const std::wstring program = target_ + L"\\app.exe";
  const uint64_t running_program = file_identity(program);
  ASSERT_NE(running_program, 0u);

  // A lost file is put back; the running program, in use and right, is kept as it is.
  std::wstring image = target_ + L"\\lib\\deeper\\image.png";
  ASSERT_TRUE(DeleteFileW(image.c_str()));
  ProcessResult repair = run_launcher(exe_);
  EXPECT_EQ(repair.exit_code, 0u) << repair.out << repair.err;
  EXPECT_EQ(repair.err, "child-stderr\r\n");
  expect_complete_and_stamped();
  // Kept, and so only stamped anew like every kept file of a repairing launch.
  EXPECT_EQ(file_identity(program), running_program) << "the running program was replaced";

  // A plug-in that differs, held open by the running application without delete sharing, cannot
  // be replaced: the launch reports it and leaves everything as it found it.
  std::wstring plugin = target_ + L"\\lib\\plugin.dll";
  write_file(plugin, "a plug-in of another version");
  HANDLE held = CreateFileW(plugin.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::vector<uint64_t> before;
  for (const AppFile& file : files_) {
    before.push_back(file_identity(target_ + L"\\" + utf8_to_wide(file.name)));
  }
  const uint64_t image_time = last_write_time(image);
  ProcessResult refused = run_launcher(exe_);
  CloseHandle(held);
  EXPECT_EQ(refused.exit_code, 2u);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error, failed to open '" + wide_to_utf8(plugin) + "' for writing.\r\n");
  EXPECT_EQ(read_file(plugin), "a plug-in of another version");
  // The files before it were kept (and stamped anew), the ones after it not reached.
  for (size_t i = 0; i < files_.size(); ++i) {
    std::wstring path = target_ + L"\\" + utf8_to_wide(files_[i].name);
    EXPECT_EQ(file_identity(path), before[i]) << files_[i].name;
    if (files_[i].name != "lib\\plugin.dll") {
      EXPECT_TRUE(read_file(path) == contents_of(files_[i])) << files_[i].name;
    }
  }
  EXPECT_EQ(last_write_time(image), image_time);
  EXPECT_EQ(list_files(target_).size(), files_.size()) << "no temporary file is left";

  SetEvent(release);
  first_run.join();
  CloseHandle(release);
  EXPECT_EQ(first.exit_code, 0x1234u) << first.err;
}

}  // namespace
