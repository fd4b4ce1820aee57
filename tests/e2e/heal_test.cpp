// A damaged unpack heals itself: a file damaged behind its size and stamp (as a power cut can
// leave one) is found and rewritten when the program cannot load, and after a start in a later
// boot than the one that wrote the files; a program that cannot load for a reason the package
// cannot mend is started once, and its result passed on as it is.
#include <gtest/gtest.h>
#include <windows.h>

#include "e2e/e2e_support.h"
#include "unpack/flush_marker.h"

namespace {

constexpr uint32_t PROGRAM_ANSWER = 42;  // what the importer ends with once both files load
constexpr uint32_t DLL_NOT_FOUND = 0xC0000135;

std::wstring importer_path() { return build_bin_directory() + L"\\onefile-test-importer.exe"; }
std::wstring imported_path() { return build_bin_directory() + L"\\onefile-test-imported.dll"; }

uint64_t boot_time() { return now_filetime() - GetTickCount64() * 10000; }

// New bytes behind the file's size and last-write time, as the disk may hold them after a
// power cut.
void damage_behind_stamp(const std::wstring& path, size_t keep_front) {
  uint64_t stamp = last_write_time(path);
  std::string bytes = read_file(path);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(keep_front), bytes.end(), '\0');
  write_file(path, bytes);
  set_last_write_time(path, stamp);
}

void write_marker(const std::wstring& target, uint64_t boot, uint64_t written) {
  uint8_t bytes[FLUSH_MARKER_BYTES];
  write_flush_marker_bytes({boot, written}, bytes);
  write_file(target + L"\\" FLUSH_MARKER_NAME_TEXT,
             std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

class Heal : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = work_ / L"app.exe";
    target_ = work_ / L"target";
    files_ = {copy_of("app.exe", importer_path()),
              copy_of("onefile-test-imported.dll", imported_path()),
              file_with("data\\settings.txt", "the package's own settings")};
  }

  ProcessResult run(std::string* trace_text = nullptr) {
    std::wstring trace = work_ / (L"trace-" + std::to_wstring(runs_++) + L".txt");
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    ProcessResult result = run_launcher(exe_, {}, options);
    if (trace_text != nullptr) *trace_text = file_exists(trace) ? read_file(trace) : "";
    return result;
  }

  std::wstring in_target(const std::string& name) { return target_ + L"\\" + utf8_to_wide(name); }
  std::wstring marker() { return target_ + L"\\" FLUSH_MARKER_NAME_TEXT; }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  WorkFolder work_;
  std::wstring exe_;
  std::wstring target_;
  std::vector<AppFile> files_;
  int runs_ = 0;
};

// The program cannot load (its library, or its own image, damaged behind the stamp): the same
// start checks every file, rewrites the damaged one and starts the program once more, whose
// status is passed on.
TEST_F(Heal, AProgramThatCannotLoadIsMendedInTheSameStart) {
  struct Case {
    const char* what;
    const char* file;
    size_t keep_front;  // bytes left as they were at the start of the file
  };
  const Case cases[] = {
      {"the imported library zeroed", "onefile-test-imported.dll", 0},
      {"the main program zeroed", "app.exe", 0},
      // Cut after its first header and padded back to its size.
      {"the imported library cut and padded", "onefile-test-imported.dll", 64},
  };
  pack_launcher(exe_, files_, settings_with_template(target_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run().exit_code, PROGRAM_ANSWER);
    std::string intact = read_file(in_target(c.file));
    damage_behind_stamp(in_target(c.file), c.keep_front);
    std::string trace;
    ProcessResult result = run(&trace);
    EXPECT_EQ(result.exit_code, PROGRAM_ANSWER) << result.out << result.err << trace;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(in_target(c.file)) == intact);
    EXPECT_NE(trace.find("probe: hit"), std::string::npos) << trace;
    EXPECT_NE(trace.find("heal: files rewritten: 1"), std::string::npos) << trace;
    EXPECT_EQ(count_of(trace, "heal: starting the child again"), 1u) << trace;
    // Mended for good: the next start is an ordinary warm one.
    std::string next;
    EXPECT_EQ(run(&next).exit_code, PROGRAM_ANSWER);
    EXPECT_EQ(next.find("heal:"), std::string::npos) << next;
  }
}

// A library the package does not hold (a system library the machine lacks): one full check
// finds every file right, the program is not started again, and its status is passed on.
TEST_F(Heal, AFailureThePackageCannotMendIsPassedOnAfterOneCheck) {
  files_.erase(files_.begin() + 1);
  pack_launcher(exe_, files_, settings_with_template(target_));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::string trace;
    ProcessResult result = run(&trace);
    EXPECT_EQ(result.exit_code, DLL_NOT_FOUND) << trace;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(count_of(trace, "heal: the child could not load a module"), 1u) << trace;
    EXPECT_NE(trace.find("heal: every file is right"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("heal: starting the child again"), std::string::npos) << trace;
    EXPECT_EQ(count_of(trace, "child: exit code"), 1u) << trace;
  }
}

// The mark of unflushed files: kept within the minute, removed without a check after it, and
// from an earlier boot (or damaged) the cause of a full check that mends what it finds.
TEST_F(Heal, TheMarkOfUnflushedFilesDecidesTheFullCheck) {
  pack_launcher(exe_, files_, settings_with_template(target_));
  ASSERT_EQ(run().exit_code, PROGRAM_ANSWER);
  ASSERT_TRUE(file_exists(marker()));

  struct Case {
    const char* what;
    int64_t boot_shift;     // added to this boot's time
    int64_t written_shift;  // added to the present
    bool damaged_marker;
    bool marker_after;  // the mark is there after the start
    bool checks;        // the start checks every file
  };
  const int64_t minute = 60 * int64_t{10000000};
  const Case cases[] = {
      {"same boot, within the minute", 0, -minute / 2, false, true, false},
      {"same boot, after the minute", 0, -2 * minute, false, false, false},
      {"an earlier boot", -24 * 60 * minute, -25 * 60 * minute, false, true, true},
      {"a damaged mark", 0, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damaged_marker) {
      write_file(marker(), "not a mark");
    } else {
      write_marker(target_, boot_time() + c.boot_shift, now_filetime() + c.written_shift);
    }
    std::string intact = read_file(in_target("data\\settings.txt"));
    if (c.checks) damage_behind_stamp(in_target("data\\settings.txt"), 0);
    std::string trace;
    ASSERT_EQ(run(&trace).exit_code, PROGRAM_ANSWER) << trace;
    EXPECT_EQ(read_file(in_target("data\\settings.txt")), intact);
    EXPECT_EQ(trace.find("checking every file") != std::string::npos, c.checks) << trace;
    EXPECT_EQ(trace.find("extract: wrote") != std::string::npos, c.checks) << trace;
    EXPECT_EQ(file_exists(marker()), c.marker_after);
    if (c.checks) {
      // The files rewritten now are this boot's to settle.
      FlushMarker left;
      std::string bytes = read_file(marker());
      ASSERT_TRUE(read_flush_marker_bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), &left));
      EXPECT_EQ(flush_state(left, boot_time(), now_filetime()), FlushState::settling);
    }
  }
  // An earlier boot's mark over files that are all right: checked, and the mark goes.
  write_marker(target_, boot_time() - 24 * 60 * minute, now_filetime() - 25 * 60 * minute);
  std::string trace;
  ASSERT_EQ(run(&trace).exit_code, PROGRAM_ANSWER);
  EXPECT_NE(trace.find("checking every file"), std::string::npos) << trace;
  EXPECT_FALSE(file_exists(marker()));
}

}  // namespace
