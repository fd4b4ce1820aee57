// The warm probe reads a folder's metadata at a time: a shape of many files (deep folders, names
// in other scripts, a folder of thousands of entries) starts warm, and any file changed since
// the unpack is still a miss, named in the trace with its reason, as a query of each file
// would name it.
#include <gtest/gtest.h>
#include <windows.h>

#include "e2e/e2e_support.h"

namespace {

constexpr uint32_t MANY = 3000;

class WarmProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = work_ / L"app.exe";
    target_ = work_ / L"target";
    files_.push_back(copy_of("app.exe", test_child_path()));
    std::string deep = "d1\\d2\\d3\\d4\\d5\\d6\\d7\\d8\\d9\\d10";
    files_.push_back(file_with(deep + "\\deep.txt", "at the bottom"));
    files_.push_back(file_with("d1\\d2\\beside.txt", "on the way down"));
    files_.push_back(file_with("\u30c7\u30fc\u30bf\\\u30e1\u30e2.txt", "a note"));
    files_.push_back(file_with("\u00dcbersicht\\\u0416\u0443\u0440\u043d\u0430\u043b.log", "log"));
    for (uint32_t i = 0; i < MANY; ++i) {
      files_.push_back(file_with("many\\file" + std::to_string(i) + ".txt", std::to_string(i)));
    }
    files_.push_back(file_with("zz-last.txt", "after the big folder"));
    pack_launcher(exe_, files_, settings_with_template(target_));
  }

  // `expect_success`: false where the start cannot repair what it finds (a folder in a file's
  // place ends it with a report).
  std::string run_traced(bool expect_success = true) {
    std::wstring trace = work_ / (L"trace-" + std::to_wstring(runs_++) + L".txt");
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    ProcessResult result = run_launcher(exe_, {}, options);
    if (expect_success) {
      EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    }
    return read_file(trace);
  }

  std::wstring in_target(const std::string& name) { return target_ + L"\\" + utf8_to_wide(name); }

  WorkFolder work_;
  std::wstring exe_;
  std::wstring target_;
  std::vector<AppFile> files_;
  int runs_ = 0;
};

TEST_F(WarmProbe, EveryChangeIsStillAMissWithItsReason) {
  ASSERT_NE(run_traced().find("probe: miss"), std::string::npos);
  const std::string hit = "probe: hit, all " + std::to_string(files_.size()) + " files in place";
  ASSERT_NE(run_traced().find(hit), std::string::npos);

  struct Case {
    const char* what;
    std::string file;
    void (*change)(const std::wstring& path);
    const char* reason;
  };
  const Case cases[] = {
      {"a size changed deep down", "d1\\d2\\d3\\d4\\d5\\d6\\d7\\d8\\d9\\d10\\deep.txt",
       [](const std::wstring& path) {
         uint64_t stamp = last_write_time(path);
         write_file(path, "at the bottom, and more");
         set_last_write_time(path, stamp);
       },
       "size differs"},
      {"a stamp lost in a big folder", "many\\file1234.txt",
       [](const std::wstring& path) {
         set_last_write_time(path, last_write_time(path) / 10000000 * 10000000);
       },
       "stamp differs"},
      {"a file deleted in another script's folder", "\u30c7\u30fc\u30bf\\\u30e1\u30e2.txt",
       [](const std::wstring& path) { DeleteFileW(path.c_str()); }, "missing"},
      {"a folder in a file's place", "zz-last.txt",
       [](const std::wstring& path) {
         DeleteFileW(path.c_str());
         CreateDirectoryW(path.c_str(), nullptr);
       },
       "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring path = in_target(c.file);
    c.change(path);
    bool folder = c.reason == std::string("not a plain file");
    std::string trace = run_traced(!folder);
    EXPECT_NE(trace.find("probe: miss at '" + wide_to_utf8(path) + "': " + c.reason),
              std::string::npos)
        << trace;
    if (folder) RemoveDirectoryW(path.c_str());
    // Repaired, and warm again.
    run_traced();
    EXPECT_NE(run_traced().find(hit), std::string::npos);
  }
}

}  // namespace
