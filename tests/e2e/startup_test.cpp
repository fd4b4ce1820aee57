// How a packed launcher starts: the target directory from its template, and the variables it
// clears and publishes before anything else happens.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include "e2e/e2e_support.h"

namespace {

// The smallest payload that can start: the test child alone, whose report on standard output gives
// the tests its module path and variables.
std::vector<AppFile> child_only() { return {copy_of("app.exe", test_child_path())}; }

// Cuts at the last backslash, so a module path C:\\t\\pid-7\\app.exe gives C:\\t\\pid-7, the
// folder the launcher unpacked to. Without a backslash the whole string comes back.
std::wstring directory_of(const std::string& path) {
  std::wstring wide = utf8_to_wide(path);
  return wide.substr(0, wide.find_last_of(L'\\'));
}

TEST(Startup, UnknownTemplateKeyIsReportedAndAborts) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  // Packing accepts the unknown key; it is the launcher that reports it, quoting the template
  // unexpanded, with {TEMP} still in it.
  pack_launcher(exe, child_only(), settings_with_template(L"{TEMP}\\x\\{NOPE}"));
  ProcessResult result = run_launcher(exe);
  EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\x\\{NOPE}'.\r\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, ABORT_STATUS);
}

// A target below folders named in Cyrillic, CJK and beyond the BMP, one of which is a file:
// the message names the whole path, as UTF-8 on a redirected stream.
TEST(Startup, MessageNamesAPathInAnyScriptWhole) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  const std::wstring blocked = work / L"\u0414\u0430\u043d\u043d\u044b\u0435";
  ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
  // This file takes the name of a folder on the target's path, so the folders below it cannot be
  // made.
  write_file(blocked + L"\\\u65e5\u672c\u8a9e", "a file where a folder is needed");
  // The last character of the third name is a surrogate pair in the wide string and four bytes in
  // UTF-8, so a conversion unit by unit would spoil the message.
  const std::wstring target = blocked + L"\\\u65e5\u672c\u8a9e\\\u03a9\U0001D11E\\x";
  pack_launcher(exe, child_only(), settings_with_template(target));
  ProcessResult result = run_launcher(exe);
  // What fails is the creation of the program's temporary file, whose name ends in the launcher's
  // process id; the expected text can therefore be built only after the run.
  EXPECT_EQ(result.err, "Error, failed to open '" + wide_to_utf8(target) + "\\app.exe.tmp" +
                            std::to_string(result.process_id) + "' for writing.\r\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_code, 2u);
}

TEST(Startup, ProcessIdKeyNamesTheLauncherAndOverridesAnInheritedParent) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  pack_launcher(exe, child_only(), settings_with_template(work.path() + L"\\pid-{PID}"));
  ProcessOptions options;
  // A planted value that would reach the child if the launcher passed on what it inherited.
  options.set_environment = {{L"ZORBIK_ONEFILE_PARENT", L"999999"}};
  ProcessResult result = run_launcher(exe, {}, options);
  // The child's report is read below, so a failed launch has to end the test here.
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  std::string launcher_id = std::to_string(result.process_id);
  EXPECT_EQ(report_value(result.out, "ZORBIK_ONEFILE_PARENT"), launcher_id);
  // The variable and the folder name must carry the same id, that of the launcher and not of the
  // child.
  EXPECT_EQ(directory_of(report_value(result.out, "module")),
            work.path() + L"\\pid-" + utf8_to_wide(launcher_id));
}

TEST(Startup, InheritedPerRunValuesAreDiscarded) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  pack_launcher(exe, child_only(), settings_with_template(work.path() + L"\\run-{RANDOM}"));
  ProcessOptions options;
  // All three are planted, but the template uses only {RANDOM}, so only that one is expected to
  // come back with a new value.
  options.set_environment = {{L"ZORBIK_ONEFILE_START", L"1"},
                             {L"ZORBIK_ONEFILE_TIME_US", L"2"},
                             {L"ZORBIK_ONEFILE_RANDOM", L"inherited"}};
  ProcessResult result = run_launcher(exe, {}, options);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  // START and TIME_US are gone; RANDOM was made anew by this run's template.
  EXPECT_EQ(report_value(result.out, "ZORBIK_ONEFILE_START"), "<absent>");
  EXPECT_EQ(report_value(result.out, "ZORBIK_ONEFILE_TIME_US"), "<absent>");
  std::string random = report_value(result.out, "ZORBIK_ONEFILE_RANDOM");
  // The planted value has nine characters, so a length of 11 also shows that it was replaced.
  EXPECT_EQ(random.size(), 11u) << random;
  // The folder is named after the very value the child sees, so the template and the variable
  // share one draw.
  EXPECT_EQ(directory_of(report_value(result.out, "module")),
            work.path() + L"\\run-" + utf8_to_wide(random));
}

TEST(Startup, DefaultTemplateUnpacksBelowLocalApplicationData) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  pack::Settings settings = pack::default_settings();
  // This test unpacks into the user's real application data folder, not below the work folder; the
  // test's process id keeps its directory apart from those of other runs.
  settings.product_version = "e2e-" + std::to_string(GetCurrentProcessId());
  settings.directory_template = "{CACHE_DIR}\\Tessaryn\\Runtime\\Pallidor\\{PRODUCT_VERSION}";
  pack_launcher(exe, child_only(), settings);
  ProcessResult result = run_launcher(exe);
  ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
  wchar_t local[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, 28 /* local application data */, nullptr, 0, local), S_OK);
  std::wstring expected = std::wstring(local) + L"\\Tessaryn\\Runtime\\Pallidor\\" +
                          utf8_to_wide(settings.product_version);
  EXPECT_EQ(directory_of(report_value(result.out, "module")), expected);
  // The work folder's cleanup does not reach this directory. Only the version's own folder is
  // removed, and the parents, which others may use, stay.
  remove_tree(expected);
}

}  // namespace
