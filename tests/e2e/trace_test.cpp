// The launch trace as a user reads it: which folder, whether the probe hit or the first file
// that missed and why, which files were written or kept, the child's command line and exit
// code, the time of each phase. Without the variable, and with a trace that cannot be written,
// a launch looks exactly as it does without the trace.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <sstream>

#include "e2e/e2e_support.h"
#include "image/stamp.h"
#include "version.h"

namespace {

constexpr wchar_t TRACE[] = L"ZORBIK_ONEFILE_TRACE";

// The trace without the times, which differ from run to run; the phases keep only their names.
// The clean-up's lines come from a thread of their own at any point once the child runs, so
// they are left out of the order checked here.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  const std::regex time_prefix(R"(^onefile\[\+[0-9]+\.[0-9]{3} ms\] )");
  const std::regex phase_time(R"(^(phase [a-z-]+): [0-9]+\.[0-9]{3} ms$)");
  while (std::getline(in, line)) {
    if (!std::regex_search(line, time_prefix)) continue;
    line = std::regex_replace(line, time_prefix, "");
    line = std::regex_replace(line, phase_time, "$1");
    if (line.rfind("clean-up: ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// The child's report without the process ids, which differ from run to run.
std::string without_ids(const std::string& report) {
  return std::regex_replace(report, std::regex("(pid|ZORBIK_ONEFILE_PARENT)=[0-9]+\n"), "");
}

// Everything in one indexed frame, so that the decoding line does not depend on the number of
// processors.
pack::CompressionOptions one_frame() {
  pack::CompressionOptions options = test_compression();
  options.frame_size = pack::MAX_FRAME_SIZE;
  return options;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = work_ / L"app.exe";
    target_ = work_ / L"t\u00e4rget";
    pack_launcher(exe_,
                  {copy_of("app.exe", test_child_path()), file_with("data.txt", "0123456789"),
                   file_with("lib\\\u00fcber.dll", "aaaa")},
                  settings_with_template(target_), one_frame(), true);
    target_utf8_ = wide_to_utf8(target_);
    child_bytes_ = read_file(test_child_path()).size();
  }

  ProcessResult launch(const std::wstring& trace_value) {
    ProcessOptions options;
    options.set_environment = {{L"ONEFILE_TEST_CHILD_EXIT", L"0x105"}};
    if (!trace_value.empty())
      options.set_environment.push_back({TRACE, trace_value});
    else
      options.unset_environment = {TRACE};
    return run_launcher(exe_, {L"x", L"y z"}, options);
  }

  std::string in_target(const std::string& name) const {
    return "'" + target_utf8_ + "\\" + name + "'";
  }

  // What every launch ends with: the child's command line (as the child itself got it), its
  // exit code, the phases.
  std::vector<std::string> hand_over(const ProcessResult& run) const {
    return {
        "child: " + in_target("app.exe") + " with command line " + report_value(run.out, "cmdline"),
        "child: exit code 261 (0x00000105)", "phase child"};
  }

  std::vector<std::string> opening() const {
    return {"trace: launcher " ONEFILE_VERSION ", process ", "target directory: " + target_utf8_,
            "phase start-up"};
  }

  // Compares, taking the first line up to the process id.
  void expect_trace(const std::string& err, std::vector<std::string> expected) const {
    std::vector<std::string> lines = trace_lines(err);
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_EQ(lines[0].rfind(expected[0], 0), 0u) << lines[0];
    lines[0] = expected[0];
    EXPECT_EQ(lines, expected) << err;
  }

  WorkFolder work_;
  std::wstring exe_, target_;
  std::string target_utf8_;
  size_t child_bytes_ = 0;
};

TEST_F(Trace, ColdWarmAndRepairingStartsNameTheFilesAndTheReasons) {
  ProcessResult cold = launch(L"1");
  ASSERT_EQ(cold.exit_code, 0x105u) << cold.err;
  std::vector<std::string> expected = opening();
  for (const std::string& line :
       {"probe: miss at " + in_target("app.exe") + ": missing", std::string("phase probe"),
        std::string("decode: 1 of 1 frame on 1 thread"),
        "extract: wrote " + in_target("app.exe") + " (" + std::to_string(child_bytes_) + " bytes)",
        "extract: wrote " + in_target("data.txt") + " (10 bytes)",
        "extract: wrote " +
            in_target("lib\\\xC3\xBC"
                      "ber.dll") +
            " (4 bytes)",
        // The files are named where they end up, though written into a folder beside it.
        "extract: built aside and published '" + target_utf8_ + "'",
        std::string("phase extraction")}) {
    expected.push_back(line);
  }
  for (const std::string& line : hand_over(cold)) expected.push_back(line);
  expect_trace(cold.err, expected);

  ProcessResult warm = launch(L"1");
  ASSERT_EQ(warm.exit_code, 0x105u) << warm.err;
  expected = opening();
  expected.push_back("probe: hit, all 3 files in place");
  expected.push_back("phase probe");
  for (const std::string& line : hand_over(warm)) expected.push_back(line);
  expect_trace(warm.err, expected);

  // Each damage: the first file in table order that misses, why, and what is written again.
  struct Damage {
    const char* what;
    void (*apply)(const std::wstring& target);
    std::string missed;
    std::string reason;
    std::vector<std::string> written;  // the others are kept
  };
  const Damage damages[] = {
      {"a file deleted",
       [](const std::wstring& t) {
         ASSERT_TRUE(DeleteFileW((t + L"\\lib\\\u00fcber.dll").c_str()));
       },
       "lib\\\xC3\xBC"
       "ber.dll",
       "missing",
       {"lib\\\xC3\xBC"
        "ber.dll"}},
      {"a file of another size",
       [](const std::wstring& t) { write_file(t + L"\\data.txt", "012"); },
       "data.txt",
       "size differs",
       {"data.txt"}},
      {"the same content without its stamp",
       [](const std::wstring& t) {
         std::wstring path = t + L"\\data.txt";
         HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr);
         ASSERT_NE(file, INVALID_HANDLE_VALUE);
         uint64_t whole = last_write_time(path) / STAMP_MODULUS * STAMP_MODULUS - STAMP_MODULUS;
         FILETIME time{static_cast<DWORD>(whole), static_cast<DWORD>(whole >> 32)};
         SetFileTime(file, nullptr, nullptr, &time);
         CloseHandle(file);
       },
       "data.txt",
       "stamp differs",
       {}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(target_);
    ProcessResult repair = launch(L"1");
    ASSERT_EQ(repair.exit_code, 0x105u) << repair.err;
    expected = opening();
    expected.push_back("probe: miss at " + in_target(damage.missed) + ": " + damage.reason);
    expected.push_back("phase probe");
    expected.push_back(damage.written.empty() ? "decode: nothing"
                                              : "decode: 1 of 1 frame on 1 thread");
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, size_t>>{{"app.exe", child_bytes_},
                                                     {"data.txt", 10},
                                                     {"lib\\\xC3\xBC"
                                                      "ber.dll",
                                                      4}}) {
      bool written =
          std::find(damage.written.begin(), damage.written.end(), name) != damage.written.end();
      expected.push_back(written ? "extract: wrote " + in_target(name) + " (" +
                                       std::to_string(size) + " bytes)"
                                 : "extract: kept " + in_target(name) + " (its content matches)");
    }
    expected.push_back("phase extraction");
    for (const std::string& line : hand_over(repair)) expected.push_back(line);
    expect_trace(repair.err, expected);
  }
}

TEST_F(Trace, WithoutItOrWhenItCannotBeWrittenALaunchLooksTheSame) {
  ProcessResult plain = launch(L"");
  ASSERT_EQ(plain.exit_code, 0x105u);
  EXPECT_EQ(plain.err, "child-stderr\r\n");
  ProcessResult warm = launch(L"");
  ASSERT_EQ(warm.exit_code, 0x105u);
  EXPECT_EQ(warm.err, "child-stderr\r\n");
  EXPECT_EQ(without_ids(warm.out), without_ids(plain.out));

  // A file trace: the streams stay as they are, the lines go to the file, run after run.
  std::wstring log = work_ / L"tr\u00e4ce.log";
  for (int run = 1; run <= 2; ++run) {
    ProcessResult traced = launch(log);
    ASSERT_EQ(traced.exit_code, 0x105u);
    EXPECT_EQ(traced.err, "child-stderr\r\n");
    EXPECT_EQ(without_ids(traced.out), without_ids(plain.out));
    std::vector<std::string> lines = trace_lines(read_file(log));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "probe: hit, all 3 files in place"), run);
  }

  // A trace that cannot be written is dropped, on a cold start as on a warm one.
  for (bool cold : {true, false}) {
    if (cold) remove_tree(target_);
    for (const std::wstring& unwritable :
         {work_ / L"no such folder\\trace.log", work_.path(), std::wstring(5000, L'x')}) {
      ProcessResult dropped = launch(unwritable);
      EXPECT_EQ(dropped.exit_code, 0x105u);
      EXPECT_EQ(dropped.err, "child-stderr\r\n");
      EXPECT_EQ(without_ids(dropped.out), without_ids(plain.out));
    }
  }
}

}  // namespace
