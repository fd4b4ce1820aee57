// The Windows build of onefile-pack, run as a user on Windows would: it finds the stubs beside
// itself, takes UTF-16 arguments, and packs, lists and verifies.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "support/process.h"
#include "version.h"

namespace {

// Bytes that do not compress, so that the stream holds them as they are.
std::string noise(size_t length) {
  // The fixed seed gives the same bytes for the same length on each call, so a test can compute
  // the packed DLL's content again instead of keeping a copy.
  std::mt19937 generator(7);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Each test starts from its own temporary folder, with the program to pack in `app` and the
// results in `out`. The two lie side by side, so a finished executable is never picked up as input
// by the next build.
class PackOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_directory(L"onefile-pack");
    bin_ = build_bin_directory();
    app_ = dir_ + L"\\app";
    out_ = dir_ + L"\\out";
    // CreateDirectoryW makes one level at a time, so `app_` has to come before the folders inside
    // it.
    for (const std::wstring& folder : {app_, app_ + L"\\lib", app_ + L"\\data", out_}) {
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    write_file(app_ + L"\\Main.exe", read_file(bin_ + L"\\onefile-test-child.exe"));
    write_file(app_ + L"\\lib\\\u00fcn\u00ef.dll", noise(300000));
    write_file(app_ + L"\\data\\x.txt", "text");
  }
  void TearDown() override { remove_tree(dir_); }

  // Quotes each argument by itself, so that a path with spaces stays one argument, and returns the
  // exit code with both streams.
  ProcessResult pack(const std::vector<std::wstring>& args) {
    std::wstring line = quote_argument(bin_ + L"\\onefile-pack.exe");
    for (const std::wstring& arg : args) line += L" " + quote_argument(arg);
    return run_process(line);
  }

  std::wstring dir_, bin_, app_, out_;
};

bool has(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

// The 32-bit value at 0x3C is the offset of the PE header. Its signature takes 4 bytes and the
// file header 20, which makes 24, and the subsystem field lies 68 bytes into the optional header.
// `file` must be a whole PE file, as no length is checked here.
uint16_t pe_subsystem(const std::string& file) {
  uint32_t pe = *reinterpret_cast<const uint32_t*>(file.data() + 0x3C);
  return *reinterpret_cast<const uint16_t*>(file.data() + pe + 24 + 68);
}

TEST_F(PackOnWindows, BuildsWithTheStubBesideItThenListsAndVerifies) {
  std::wstring exe = out_ + L"\\app.exe";
  // The test child is a console program: the window stub is asked for.
  ProcessResult build =
      pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", exe, L"--quiet", L"--company",
            L"\u00c4rger \u2603", L"--gui", L"--app-id", L"windows-test"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;
  EXPECT_EQ(build.out + build.err, "");
  EXPECT_EQ(pe_subsystem(read_file(exe)), IMAGE_SUBSYSTEM_WINDOWS_GUI);

  ProcessResult list = pack({L"list", exe});
  EXPECT_EQ(list.exit_code, 0u) << list.err;
  EXPECT_TRUE(has(list.out, "packed executable")) << list.out;
  EXPECT_TRUE(has(list.out, " Main.exe\r\n")) << list.out;
  EXPECT_TRUE(has(list.out, " data\\x.txt\r\n")) << list.out;
  EXPECT_TRUE(has(list.out, " lib\\\xC3\xBCn\xC3\xAF.dll\r\n")) << list.out;
  EXPECT_TRUE(has(list.out, "3 entries")) << list.out;
  EXPECT_TRUE(has(list.out, "company: \xC3\x84rger \xE2\x98\x83\r\n")) << list.out;
  EXPECT_TRUE(
      has(list.out, "\r\nstub: GUI (no console; a message no stream carries comes in a box)\r\n"))
      << list.out;
  EXPECT_TRUE(has(list.out,
                  "\r\nprogress window: on a first start that unpacks for over half a "
                  "second\r\n"))
      << list.out;

  ProcessResult verify = pack({L"verify", exe});
  EXPECT_EQ(verify.exit_code, 0u) << verify.err;
  EXPECT_TRUE(has(verify.out, "every checksum matches")) << verify.out;

  // Unpacking reaches past the classic limit of 260 units for a path.
  std::wstring deep = out_ + L"\\" + std::wstring(200, L'd') + L"\\" + std::wstring(100, L'e');
  ProcessResult extract = pack({L"extract", exe, deep, L"--quiet"});
  EXPECT_EQ(extract.exit_code, 0u) << extract.err;
  EXPECT_TRUE(read_file(L"\\\\?\\" + deep + L"\\lib\\\u00fcn\u00ef.dll") == noise(300000));
  EXPECT_EQ(read_file(L"\\\\?\\" + deep + L"\\data\\x.txt"), "text");
  remove_tree(L"\\\\?\\" + out_ + L"\\" + std::wstring(200, L'd'));

  // The same bytes again, with another number of threads (and the same output name, which
  // the version information carries).
  CreateDirectoryW((out_ + L"\\again").c_str(), nullptr);
  std::wstring again = out_ + L"\\again\\app.exe";
  ASSERT_EQ(pack({L"build", L"--root", app_, L"--main", L"main.EXE", L"-o", again, L"--quiet",
                  L"--threads", L"1", L"--company", L"\u00c4rger \u2603", L"--gui", L"--app-id",
                  L"windows-test"})
                .exit_code,
            0u);
  EXPECT_TRUE(read_file(again) == read_file(exe));

  std::string damaged = read_file(exe);
  size_t at = damaged.find(noise(300000).substr(150000, 64));
  ASSERT_NE(at, std::string::npos);
  std::wstring damaged_path = out_ + L"\\damaged.exe";
  write_file(damaged_path,
             damaged.substr(0, at) + static_cast<char>(damaged[at] ^ 1) + damaged.substr(at + 1));
  ProcessResult bad = pack({L"verify", damaged_path});
  EXPECT_EQ(bad.exit_code, 1u);
  EXPECT_TRUE(has(bad.err, "entry 'lib\\\xC3\xBCn\xC3\xAF.dll': checksum")) << bad.err;
}

// The stub follows the main program's subsystem unless --console or --gui say otherwise.
TEST_F(PackOnWindows, TheStubFollowsTheMainProgramAndFailuresLeaveNothing) {
  write_file(app_ + L"\\Window.exe", read_file(bin_ + L"\\onefile-test-gui-child.exe"));
  const struct {
    const wchar_t* main;
    const wchar_t* option;
    uint16_t subsystem;
    const char* why;
  } cases[] = {
      {L"Main.exe", nullptr, IMAGE_SUBSYSTEM_WINDOWS_CUI,
       "; console stub (the main program is a console program)\r\n"},
      {L"Window.exe", nullptr, IMAGE_SUBSYSTEM_WINDOWS_GUI,
       "; window stub (the main program is a window program)\r\n"},
      {L"Main.exe", L"--gui", IMAGE_SUBSYSTEM_WINDOWS_GUI, "; window stub (--gui)\r\n"},
      {L"Window.exe", L"--console", IMAGE_SUBSYSTEM_WINDOWS_CUI, "; console stub (--console)\r\n"},
  };
  for (const auto& c : cases) {
    std::wstring exe = out_ + L"\\chosen.exe";
    std::vector<std::wstring> args = {L"build", L"--root",  app_, L"--main",   c.main,      L"-o",
                                      exe,      L"--level", L"1", L"--app-id", L"stub-test"};
    if (c.option != nullptr) args.push_back(c.option);
    ProcessResult build = pack(args);
    ASSERT_EQ(build.exit_code, 0u) << build.err;
    EXPECT_TRUE(has(build.out, c.why)) << build.out;
    EXPECT_EQ(pe_subsystem(read_file(exe)), c.subsystem) << c.why;
    DeleteFileW(exe.c_str());
  }
  DeleteFileW((app_ + L"\\Window.exe").c_str());

  std::wstring exe = out_ + L"\\console.exe";
  ProcessResult build = pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", exe,
                              L"--console", L"--quiet", L"--level", L"3"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;
  EXPECT_EQ(pe_subsystem(read_file(exe)), IMAGE_SUBSYSTEM_WINDOWS_CUI);
  // What the console stub does, as list tells it: no window, a line of progress instead.
  ProcessResult list = pack({L"list", exe});
  EXPECT_TRUE(has(list.out,
                  "\r\nstub: console (runs in the console it is started from; no "
                  "window, no box)\r\n"))
      << list.out;
  EXPECT_TRUE(has(list.out,
                  "\r\nprogress window: none; a line of progress on a console's "
                  "standard error, on a first start that unpacks for over half a "
                  "second\r\n"))
      << list.out;
  ProcessResult json = pack({L"list", L"--json", exe});
  EXPECT_TRUE(has(json.out, "\"stub\": \"console\"")) << json.out;
  EXPECT_TRUE(has(json.out, "\"progress_window\": false")) << json.out;
  DeleteFileW(exe.c_str());

  ProcessResult bad_template = pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", exe,
                                     L"--template", L"{LOCALAPPDATA}\\x"});
  EXPECT_EQ(bad_template.exit_code, 1u);
  EXPECT_TRUE(has(bad_template.err, "unknown key '{LOCALAPPDATA}'")) << bad_template.err;
  ProcessResult no_main = pack({L"image", L"--root", app_, L"--main", L"Other.exe", L"-o", exe});
  EXPECT_EQ(no_main.exit_code, 1u);
  EXPECT_TRUE(has(no_main.err, "the main program does not exist")) << no_main.err;
  EXPECT_TRUE(list_files(out_).empty());

  // Devices are never written over, under any of their names.
  for (const wchar_t* device : {L"NUL", L"nul.exe", L"\\\\.\\NUL", L"CON"}) {
    ProcessResult refused =
        pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", device, L"--gui"});
    EXPECT_EQ(refused.exit_code, 1u) << refused.err;
    EXPECT_TRUE(has(refused.err, "the output names a device, not a file")) << refused.err;
  }
  ProcessResult dash = pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", L"-"});
  EXPECT_EQ(dash.exit_code, 2u) << dash.err;
  EXPECT_TRUE(list_files(out_).empty());

  EXPECT_EQ(pack({}).exit_code, 2u);
  EXPECT_EQ(pack({L"build", L"--root", app_}).exit_code, 2u);
  EXPECT_EQ(pack({L"verify", L"--help"}).exit_code, 0u);
}

// Letter case does not tell two of Windows' names apart: an output inside the folder, named in
// another case, is left out of every later build as it is when named as the folder is.
TEST_F(PackOnWindows, AnOutputInsideTheFolderInAnotherCaseIsLeftOut) {
  std::wstring upper = app_;
  for (wchar_t& unit : upper) unit = static_cast<wchar_t>(towupper(unit));
  for (const std::wstring& exe :
       {app_ + L"\\packed.exe", upper + L"\\packed.exe", upper + L"\\PACKED.EXE"}) {
    ProcessResult build = pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o", exe,
                                L"--level", L"1", L"--app-id", L"case-test"});
    ASSERT_EQ(build.exit_code, 0u) << build.err;
    EXPECT_TRUE(has(build.err, "the output lies inside the folder being packed; it is left out"))
        << build.err;
    EXPECT_TRUE(has(build.out, ": 3 files, ")) << build.out;
  }
}

// A run that was killed (no console event reaches it) leaves its temporary files; the next build
// of that output removes those whose writer has ended, and only those.
TEST_F(PackOnWindows, ABuildClearsTheTemporaryFilesThatAKilledRunLeft) {
  std::wstring line = quote_argument(bin_ + L"\\onefile-test-child.exe");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION ended = {};
  ASSERT_TRUE(create_process(nullptr, line.data(), false, 0, nullptr, nullptr, &startup, &ended));
  // Its handle stays open to the end: until then no other process can take its id.
  WaitForSingleObject(ended.hProcess, INFINITE);
  CloseHandle(ended.hThread);
  const std::wstring gone = std::to_wstring(ended.dwProcessId);
  const std::wstring alive = std::to_wstring(GetCurrentProcessId());
  const struct {
    std::wstring name;
    bool removed;
  } files[] = {{L"app.exe.image-partial-" + gone + L"-77", true},
               {L"app.exe.partial-" + gone + L"-78", true},
               {L"app.exe.image-partial-" + alive + L"-79", false},
               {L"other.exe.image-partial-" + gone + L"-80", false}};
  for (const auto& file : files) write_file(out_ + L"\\" + file.name, "partial");
  ProcessResult build = pack({L"build", L"--root", app_, L"--main", L"Main.exe", L"-o",
                              out_ + L"\\app.exe", L"--level", L"1", L"--app-id", L"stale-test"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;
  for (const auto& file : files) {
    EXPECT_EQ(file_exists(out_ + L"\\" + file.name), !file.removed) << wide_to_utf8(file.name);
    EXPECT_EQ(has(build.err, wide_to_utf8(file.name) + "', left behind by an earlier run"),
              file.removed)
        << build.err;
  }
  CloseHandle(ended.hProcess);
}

// Whoever packs can tell from the result which launcher it holds: the version the tool reports.
TEST_F(PackOnWindows, BothStubsCarryTheToolsVersion) {
  ProcessResult version = pack({L"--version"});
  ASSERT_EQ(version.exit_code, 0u) << version.err;
  EXPECT_EQ(version.out, std::string("onefile-pack ") + ONEFILE_VERSION + "\r\n");
  std::string number = version.out.substr(13, version.out.find('\r') - 13);
  for (bool console : {false, true}) {
    std::wstring exe = out_ + L"\\versioned.exe";
    std::vector<std::wstring> args = {L"build",    L"--root", app_, L"--main",
                                      L"Main.exe", L"-o",     exe,  L"--quiet"};
    args.push_back(console ? L"--console" : L"--gui");
    ASSERT_EQ(pack(args).exit_code, 0u);
    ProcessResult list = pack({L"list", L"--json", exe});
    EXPECT_TRUE(has(list.out, "\"launcher_version\": \"" + number + "\"")) << list.out;
  }
}

}  // namespace
