// The packed program runs as a child with the caller's arguments, streams, directory and
// environment, and the launcher ends with the child's exit status, all 32 bits of it; the same
// for the window-less stub and the console stub.
#include <gtest/gtest.h>
#include <windows.h>

#include "e2e/e2e_support.h"

namespace {

// The parameter: whether the console stub is packed.
class PackedChild : public ::testing::TestWithParam<bool> {
 protected:
  // The folder the launcher unpacks to lies inside the work folder, so it is removed together with
  // the packed program.
  void SetUp() override {
    exe_ = work_ / L"app.exe";
    pack_launcher(exe_,
                  {copy_of("app.exe", test_child_path()), file_with("data\\note.txt", "note")},
                  settings_with_template(work_ / L"target"), GetParam());
  }
  WorkFolder work_;
  std::wstring exe_;
};

TEST_P(PackedChild, ArgumentsArriveUnitForUnit) {
  // Each entry strains the quoting in a different way. A backslash matters only in front of a
  // quote: `space and trailing\` needs quotes for its spaces, so its last backslash must be
  // doubled or it would escape the closing quote. The empty entries vanish unless they are quoted.
  const std::vector<std::wstring> arguments = {L"plain",
                                               L"two words",
                                               L"",
                                               L"quote\"inside",
                                               L"trailing\\",
                                               L"space and trailing\\",
                                               L"back\\\\\"slashes",
                                               L"tab\there",
                                               L"",
                                               L"\x00e9t\x00e9"};
  ProcessResult result = run_launcher(exe_, arguments);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  // Argument zero adds one, so the ten entries make 11. This is asserted before the loop, since a
  // lost or split argument would shift every later comparison.
  ASSERT_EQ(report_value(result.out, "argc"), std::to_string(arguments.size() + 1));
  for (size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(report_value(result.out, "arg" + std::to_string(i + 1)), wide_to_utf8(arguments[i]))
        << "argument " << i + 1;
  }
}

TEST_P(PackedChild, ArgumentZeroIsTheFullPathWhileTheOriginalIsPublished) {
  ProcessOptions options;
  options.current_directory = work_.path();
  options.application = exe_;
  // The command line goes to run_process directly because run_launcher would put the quoted full
  // path first. Here the first word is the bare name and `application` says which file to start,
  // so the two expected values of argument zero differ.
  ProcessResult result = run_process(L"app.exe first", options);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(report_value(result.out, "arg0"), wide_to_utf8(exe_));
  EXPECT_EQ(report_value(result.out, "ZORBIK_ORIGINAL_ARGV0"), "app.exe");
  EXPECT_EQ(report_value(result.out, "arg1"), "first");
  EXPECT_EQ(report_value(result.out, "cwd"), wide_to_utf8(work_.path()));
}

TEST_P(PackedChild, EnvironmentNamesTheLauncher) {
  ProcessResult result = run_launcher(exe_);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_EQ(report_value(result.out, "ZORBIK_ONEFILE_PARENT"), std::to_string(result.process_id));
  wchar_t short_form[MAX_PATH * 4];
  ASSERT_GT(GetShortPathNameW(work_.path().c_str(), short_form, MAX_PATH * 4), 0u);
  // The variable holds the short form of the launcher's folder, so the expected value goes through
  // the same system call instead of being the plain path.
  EXPECT_EQ(report_value(result.out, "ZORBIK_ONEFILE_DIRECTORY"), wide_to_utf8(short_form));
  // The child runs from its unpacked copy, so its module path lies in the target folder even
  // though its argument zero names the launcher.
  EXPECT_EQ(report_value(result.out, "module"), wide_to_utf8(work_ / L"target\\app.exe"));
}

TEST_P(PackedChild, StandardStreamsReachTheChild) {
  ProcessOptions options;
  options.stdin_data = "piped-input";
  options.set_environment = {{L"ONEFILE_TEST_CHILD_STDIN", L"1"}};
  ProcessResult result = run_launcher(exe_, {}, options);
  ASSERT_EQ(result.exit_code, 0u);
  EXPECT_EQ(report_value(result.out, "stdin"), "piped-input");
  // The comparison is exact, so it also fails if the launcher writes anything of its own to the
  // error stream.
  EXPECT_EQ(result.err, "child-stderr\r\n");
}

TEST_P(PackedChild, ExitStatusPassesThroughWhole) {
  // 0x12345 would shrink to 0x2345 in 16 bits and to 0x45 in 8. 0xC0000005, the status of an
  // access violation, has the top bit set and shows any trouble with the sign.
  for (uint32_t code : {0u, 3u, 0x12345u, 0xC0000005u}) {
    ProcessOptions options;
    options.set_environment = {{L"ONEFILE_TEST_CHILD_EXIT", std::to_wstring(code)}};
    ProcessResult result = run_launcher(exe_, {}, options);
    EXPECT_EQ(result.exit_code, code);
  }
}

TEST_P(PackedChild, OutputOnOneStreamArrivesInTheOrderWritten) {
  ProcessOptions options;
  // Both streams are collected in `out`, the only way to see their order relative to each other.
  options.error_to_output = true;
  options.set_environment = {{L"ONEFILE_TEST_CHILD_INTERLEAVE", L"200"}};
  ProcessResult result = run_launcher(exe_, {}, options);
  ASSERT_EQ(result.exit_code, 0u) << result.out;
  std::string expected;
  for (int line = 0; line < 200; ++line) {
    // Even lines are expected from standard output and odd ones from standard error, so output
    // held back on either stream would break the alternation.
    expected += (line % 2 ? "err " : "out ") + std::to_string(line) + "\n";
  }
  expected += "child-stderr\r\n";
  size_t report_end = result.out.find("\npid=");
  ASSERT_NE(report_end, std::string::npos) << result.out;
  // The search starts one past the match because the match begins with a line end itself; without
  // the + 1 it would find that one again. The result is the first character after the pid line,
  // where the alternating lines begin.
  report_end = result.out.find('\n', report_end + 1) + 1;
  EXPECT_EQ(result.out.substr(report_end), expected);
  EXPECT_EQ(report_value(result.out, "stdout_console"), "0");
}

INSTANTIATE_TEST_SUITE_P(Stubs, PackedChild, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& stub) {
                           // The names become part of the test names, so a failure tells which
                           // stub it belongs to.
                           return stub.param ? "Console" : "Windowless";
                         });

TEST(ChildLaunch, FirstFileThatIsNoProgramIsReported) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  // The contents unpack like any other file, so the failure comes only when the system is asked to
  // start them.
  pack_launcher(exe, {file_with("app.exe", "this is not a program")},
                settings_with_template(work / L"t"));
  ProcessResult result = run_launcher(exe);
  EXPECT_EQ(result.out, "");
  // rfind with position 0 tests for a prefix. The error number and the system's text after it are
  // left open, and only the beginning and the end of the message are fixed.
  EXPECT_EQ(result.err.rfind("Error, couldn't launch child ([Error ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - 3), ")\r\n");
  EXPECT_EQ(result.exit_code, 2u);
}

}  // namespace

namespace {

// A main program whose unpacked path passes the system's limit for starting a program (260
// units) still starts, through its short form; lengths on both sides of the limit and well
// past it.
TEST(LongNamedChild, StartsPastTheStartLimit) {
  for (size_t path_units : {259u, 261u, 280u, 300u}) {
    SCOPED_TRACE(std::to_string(path_units) + " units");
    WorkFolder work;
    std::wstring target = work / L"target";
    size_t name_units = path_units - target.size() - 1;
    ASSERT_GT(name_units, 4u);
    ASSERT_LE(name_units, 255u) << "a name the file system cannot hold";
    std::string name = std::string(name_units - 4, 'n') + ".exe";
    std::wstring exe = work / L"app.exe";
    pack_launcher(exe, {copy_of(name, test_child_path())}, settings_with_template(target));
    ASSERT_EQ((target + L"\\" + utf8_to_wide(name)).size(), path_units);
    ProcessOptions options;
    options.set_environment = {{L"ONEFILE_TEST_CHILD_EXIT", L"0x5A5A"}};
    ProcessResult result = run_launcher(exe, {L"one argument"}, options);
    EXPECT_EQ(result.exit_code, 0x5A5Au) << result.out << result.err;
    EXPECT_EQ(result.err, "child-stderr\r\n");
    EXPECT_EQ(report_value(result.out, "arg1"), "one argument");
  }
}

}  // namespace
