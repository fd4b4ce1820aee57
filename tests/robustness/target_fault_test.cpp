// Targets the launcher cannot write to: a read-only folder, a file standing where a folder is
// needed, a nearly full file system. Each ends with its message and status 2, leaves no
// temporary file, and keeps what was already there intact.
#include <gtest/gtest.h>

#include <functional>

#include "robustness/hostile_targets.h"
#include "robustness/robust_support.h"

namespace {

// The tests append the system error number and its text, as in "112] " for a full disk.
const char UNPACK_FAILED[] = "Error, couldn't unpack file to target path. ([Error ";

// Gives each test its own work folder, with the launcher and normally the target inside it, while
// the payload is shared by the whole process. The paths are only set in SetUp; each test calls
// pack() itself once its target is settled.
class TargetFault : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so the tests may index the file list without
    // checking that it has entries.
    if (payload_.files.empty()) GTEST_SKIP() << payload_.missing;
    target_ = work_ / L"target";
    exe_ = work_ / L"app.exe";
  }

  void pack() { pack_for_target(exe_, target_, payload_.image); }

  // Gives the warm cases their starting point: each table file in place and stamped, so that what
  // a case then removes or blocks is all the next launch has to write.
  void unpack_completely() {
    ProcessResult first = run_launcher(exe_);
    ASSERT_EQ(first.exit_code, CHILD_EXIT_CODE) << first.out << first.err;
    ASSERT_TRUE(complete_and_stamped(inspect_target(target_, payload_), payload_));
  }

  // The table names in order, filtered.
  std::vector<std::wstring> names(const std::function<bool(size_t, const std::wstring&)>& keep) {
    std::vector<std::wstring> result;
    for (size_t i = 0; i < payload_.files.size(); ++i) {
      if (keep(i, payload_.files[i].name)) result.push_back(payload_.files[i].name);
    }
    return result;
  }

  // Returns the file count when nothing matches, which callers must check. The folder is passed
  // with its trailing backslash, so "lib\" does not match a file such as "library.txt".
  size_t first_index_under(const std::wstring& folder) const {
    for (size_t i = 0; i < payload_.files.size(); ++i) {
      if (payload_.files[i].name.rfind(folder, 0) == 0) return i;
    }
    return payload_.files.size();
  }

  const Payload& payload_ = realistic_payload();
  WorkFolder work_;
  std::wstring target_;
  std::wstring exe_;
};

TEST_F(TargetFault, ReadOnlyTargetFolder) {
  pack();
  // The last table entry is the one removed, so a launch that names it in its message has passed
  // all the others without trying to write them.
  const std::wstring lost = payload_.files.back().name;
  struct Case {
    const char* what;
    bool unpacked_before;
  } cases[] = {{"empty read-only target", false},
               {"complete unpack less one file, then read-only", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    // The target exists before the launch, so the expected message names a temporary file directly
    // inside it.
    ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
    if (c.unpacked_before) {
      unpack_completely();
      ASSERT_TRUE(DeleteFileW((target_ + L"\\" + lost).c_str()));
    }
    {
      // The inner block ends the life of this object before the folder is inspected and before the
      // next case deletes it.
      ReadOnlyTree read_only;
      if (!read_only.make(target_)) {
        GTEST_SKIP() << "no means to make a folder read-only works here: the read-only "
                        "attribute does not stop Wine, and neither permissions nor a bind mount "
                        "could be applied";
      }
      print_figures("read-only", std::string("made by: ") + read_only.method());
      ProcessResult result = run_launcher(exe_);
      // The launch stops at its first write: app.exe, entry 0, in the empty folder, or the one
      // missing file after a complete unpack.
      std::wstring first_written = c.unpacked_before ? lost : payload_.files[0].name;
      EXPECT_EQ(result.exit_code, 2u);
      EXPECT_EQ(result.out, "");
      // The temporary name ends in the launcher's own process id, for example app.exe.tmp1234, so
      // the expected text can be built only after the run.
      EXPECT_EQ(result.err, open_for_writing_line(target_ + L"\\" + first_written + L".tmp" +
                                                  std::to_wstring(result.process_id)));
    }
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE(describe(report));
    // Stays empty for the cold case, where nothing may have been written.
    std::vector<std::wstring> expected;
    if (c.unpacked_before) {
      expected = names([&](size_t, const std::wstring& name) { return name != lost; });
    }
    EXPECT_EQ(report.present, expected);
    EXPECT_EQ(report.in_place, expected.size());
    EXPECT_TRUE(report.temporary.empty() && report.other.empty() && report.renamed.empty());
  }
}

TEST_F(TargetFault, FileWhereAFolderIsNeeded) {
  pack();
  const std::wstring folder = L"lib\\";
  // With at least two Wine files in the payload this is 4: app.exe, readme.txt, share\empty.dat
  // and one file in bin come before the first one in lib.
  const size_t first_blocked = first_index_under(folder);
  ASSERT_LT(first_blocked, payload_.files.size());
  const std::string standing = "a file named like the folder the payload needs";
  struct Case {
    const char* what;
    bool unpacked_before;
  } cases[] = {{"cold launch", false}, {"after a complete unpack", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(target_);
    ASSERT_TRUE(CreateDirectoryW(target_.c_str(), nullptr));
    if (c.unpacked_before) {
      unpack_completely();
      // Only lib is taken away; the rest of the complete unpack stays and must survive the failing
      // launch.
      remove_tree(target_ + L"\\lib");
    }
    write_file(target_ + L"\\lib", standing);
    ProcessResult result = run_launcher(exe_);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              open_for_writing_line(target_ + L"\\" + payload_.files[first_blocked].name + L".tmp" +
                                    std::to_wstring(result.process_id)));
    EXPECT_EQ(read_file(target_ + L"\\lib"), standing);
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE(describe(report));
    // A cold launch leaves just the entries ahead of the first blocked one, four of them if that
    // index is 4. After a complete unpack, later entries outside lib are there as well, since the
    // earlier launch wrote them.
    std::vector<std::wstring> expected = names([&](size_t i, const std::wstring& name) {
      return name.rfind(folder, 0) != 0 && (c.unpacked_before || i < first_blocked);
    });
    EXPECT_EQ(report.present, expected);
    EXPECT_EQ(report.in_place, expected.size());
    EXPECT_TRUE(report.temporary.empty() && report.renamed.empty());
    // The standing file is neither a table name nor a copy of a source, so the report lists it
    // under `other`.
    EXPECT_EQ(report.other, std::vector<std::wstring>{L"lib"});
  }
}

TEST_F(TargetFault, NearlyFullFileSystem) {
  SmallDisk disk;
  const uint64_t filler_size = 1 << 20;
  // Room for about half the payload next to a file that was there before.
  const uint64_t disk_size = (payload_.bytes / 2 + filler_size + (1 << 20) - 1) >> 20 << 20;
  // The size is half the payload plus the filler, rounded up to a whole MiB. A payload of 13.5 MiB
  // gives 6.75 + 1 = 7.75, so 8 MiB, of which the filler leaves at most 7.
  std::string why = disk.mount(disk_size);
  if (!why.empty()) GTEST_SKIP() << "no small file system can be mounted here (" << why << ")";
  print_figures("full-disk", "tmpfs of " + std::to_string(disk_size >> 20) + " MiB at " +
                                 wide_to_utf8(disk.root()) +
                                 (disk.has_letter() ? " (drive letter)" : " (through Z:)"));
  // Must come before pack(), which writes this path into the launcher. The folder is not created
  // here, so the first launch has to make it.
  target_ = disk.root() + L"\\target";
  std::wstring other_folder = disk.root() + L"\\other";
  ASSERT_TRUE(CreateDirectoryW(other_folder.c_str(), nullptr));
  std::string filler(filler_size, '\0');
  // Each 4096-byte page starts with its own number, 0 to 255 over the 1 MiB, so a page that was
  // lost, zeroed or swapped shows up when the file is compared.
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(other_folder + L"\\filler.bin", filler);
  pack();

  size_t kept = 0;
  // The first launch starts without a target folder, the second finds the part that the first one
  // left; both must fail cleanly.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("launch " + std::to_string(attempt + 1) + " on the full disk");
    ProcessResult result = run_launcher(exe_);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    // The file that no longer fits is created, and its writing fails: a real failed write,
    // reported with the system's own text.
    const std::string disk_full =
        std::string(UNPACK_FAILED) + "112] " + system_text(ERROR_DISK_FULL) + ")\r\n";
    if (attempt == 0) {
      EXPECT_EQ(result.err, disk_full);
    } else {
      // Once full to the last block, even an empty temporary file may not be creatable.
      bool open_failed = result.err.rfind("Error, failed to open '", 0) == 0;
      EXPECT_TRUE(result.err == disk_full || open_failed) << result.err;
    }
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE(describe(report));
    EXPECT_TRUE(report.wrong.empty());
    EXPECT_TRUE(report.temporary.empty()) << "the failing entry's temporary file was left";
    EXPECT_TRUE(report.other.empty() && report.renamed.empty());
    // Together with the check for more than zero below, this proves that the disk filled up
    // partway through the unpack, not before or after it.
    EXPECT_LT(report.in_place, payload_.files.size());
    // The first launch built the folder aside: what it completed was published all the same.
    EXPECT_GT(report.in_place, 0u);
    // A file left by a failed launch must carry its stamp like one from a complete unpack.
    EXPECT_EQ(report.stamped, report.in_place);
    EXPECT_EQ(staging_folders_beside(target_), std::vector<std::wstring>{});
    EXPECT_EQ(read_file(other_folder + L"\\filler.bin"), filler);
    kept = report.in_place;
  }
  print_figures("full-disk", "files in place when the disk ran full: " + std::to_string(kept) +
                                 " of " + std::to_string(payload_.files.size()));

  // Once there is room, the next launch completes the unpack.
  ASSERT_TRUE(disk.resize(payload_.bytes * 3 + filler_size));
  // Nothing is removed before this launch, so it starts from the partly filled folder. The child's
  // exit code shows that the launcher got past the unpack and ran the program.
  ProcessResult after = run_launcher(exe_);
  EXPECT_EQ(after.exit_code, CHILD_EXIT_CODE) << after.out << after.err;
  TargetReport report = inspect_target(target_, payload_);
  EXPECT_TRUE(complete_and_stamped(report, payload_)) << describe(report);
  EXPECT_EQ(read_file(other_folder + L"\\filler.bin"), filler);
}

}  // namespace
