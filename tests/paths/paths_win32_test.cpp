#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "env/env.h"
#include "fs/file_system_win32.h"
#include "paths/directories.h"
#include "paths/paths.h"
#include "support/process.h"
#include "unpack/payload.h"

namespace {

struct Expansion {
  bool ok;
  std::wstring text;
};

// The static buffer would still hold the previous result, so it is filled with marks first: stale
// text cannot pass for a new result. After a failure the buffer is not read and `text` stays
// empty.
Expansion expand(const std::wstring& text, size_t capacity = WIDE_PATH_UNITS) {
  static WidePath output;
  std::wmemset(output.units, L'#', WIDE_PATH_UNITS);
  bool ok = expand_path_template(output.units, text.c_str(), capacity);
  return {ok, ok ? std::wstring(output.units) : std::wstring()};
}

// For templates that must succeed. A failure is recorded with the template, and the test goes on
// with an empty text.
std::wstring expanded(const std::wstring& text) {
  Expansion result = expand(text);
  EXPECT_TRUE(result.ok) << wide_to_utf8(text);
  return result.text;
}

// Removes every backslash at the end, so "C:\" becomes "C:". Expected values need this form
// because a separator is appended to them.
std::wstring without_trailing_backslashes(std::wstring text) {
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

// SHGetFolderPathW requires room for MAX_PATH units. SHGFP_TYPE_CURRENT asks for the folder's
// present place, also when the user has moved it, not for its default.
std::wstring known_folder(int csidl) {
  wchar_t folder[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
  return without_trailing_backslashes(folder);
}

std::wstring own_module() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, length);
}

std::wstring probe_program() { return build_bin_directory() + L"\\onefile-paths-probe.exe"; }

// The quoted program comes first as the child's argument 0, so `arguments` begins with the probe's
// mode.
ProcessResult run_probe(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        const ProcessOptions& options = {}) {
  std::wstring command_line = quote_argument(program);
  for (const std::wstring& argument : arguments) command_line += L" " + quote_argument(argument);
  return run_process(command_line, options);
}

// The folder calls on this platform, where the profile folder is always found: a failure that
// would end a launch is a fault here. One memory of the folders made, as in one launch.
Win32FileSystem file_system;
KnownDirectories known_directories;

bool made_directory(const wchar_t* path) {
  Failure failure;
  bool made = ensure_directory(file_system, known_directories, path, &failure);
  EXPECT_FALSE(failed(failure)) << wide_to_utf8(path);
  return made;
}

bool made_parent_directories(const wchar_t* path) {
  Failure failure;
  bool made = ensure_parent_directories(file_system, known_directories, path, &failure);
  EXPECT_FALSE(failed(failure)) << wide_to_utf8(path);
  return made;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_directory(L"onefile-paths"); }
  void TearDown() override { remove_tree(root_); }
  std::wstring root_;
};

// ---- templates -------------------------------------------------------------------------------

TEST(ExpandTemplate, BuildTemplateLandsUnderLocalApplicationData) {
  const std::wstring expected =
      known_folder(CSIDL_LOCAL_APPDATA) + L"\\Tessaryn\\Runtime\\Pallidor\\1.5.0";
  // The template embedded in this test program must lead to the same folder as the literal ones
  // below, which also show that keys match in any case. A change to the embedded template needs a
  // change to `expected`.
  EXPECT_EQ(expanded(embedded_descriptor().directory_template), expected);
  for (const wchar_t* spelling : {L"{CACHE_DIR}", L"{cache_dir}", L"{Cache_Dir}"}) {
    EXPECT_EQ(expanded(spelling + std::wstring(L"\\Tessaryn\\Runtime\\Pallidor\\1.5.0")), expected)
        << wide_to_utf8(spelling);
  }
}

TEST(ExpandTemplate, FixedKeysAndScanning) {
  const std::wstring home = known_folder(CSIDL_PROFILE);
  // An opening brace starts the key afresh: in "{XX{HOME}" the collected "XX" is dropped and only
  // HOME is looked up. A key that is never closed vanishes together with its brace, so "abc{HOME"
  // gives "abc" and still succeeds.
  const std::pair<const wchar_t*, std::wstring> cases[] = {
      {L"", L""},
      {L"plain\\text", L"plain\\text"},
      {L"{COMPANY}|{product}|{Version}|{FILE_VERSION}|{product_VERSION}",
       L"Corvane, LLC|Pallidor|1.5.0.0|1.5.0.0|1.5.0.0"},
      {L"{HOME}", home},
      {L"{home}\\x", home + L"\\x"},
      {L"{XX{HOME}", home},
      {L"abc{HOME", L"abc"},
      {L"[{PRODUCT}]", L"[Pallidor]"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expanded(text), expected) << wide_to_utf8(text);
  }
}

TEST(ExpandTemplate, UnknownEmptyStrayAndOverlongKeysFail) {
  // One bad key fails the whole template, even after a good one as in "x{HOME}{}". A closing brace
  // outside a key is an error, not plain text, and the space in "{ HOME}" is not trimmed.
  const std::wstring cases[] = {
      L"{}",
      L"{NOPE}",
      L"x{HOME}{}",
      L"}",
      L"a}b",
      L"{ HOME}",
      L"{" + std::wstring(1024, L'k') + L"}",
  };
  for (const std::wstring& text : cases) {
    EXPECT_FALSE(expand(text).ok) << wide_to_utf8(text.substr(0, 20));
  }
}

TEST(ExpandTemplate, TempLosesTrailingBackslashesAndInsertsNothingWhenTooLong) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(expanded(L"{TEMP}"), without_trailing_backslashes(temp));
  EXPECT_EQ(expanded(L"{temp}\\a"), without_trailing_backslashes(temp) + L"\\a");

  // The platform builds the temporary folder from TMP, so the test can choose what it reports.
  wchar_t saved[MAX_PATH + 1];
  DWORD saved_length = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
  SetEnvironmentVariableW(L"TMP", L"C:\\");
  // The root's own backslash goes too, which leaves the bare drive "C:".
  EXPECT_EQ(expanded(L"{TEMP}"), L"C:");
  // A folder longer than the room left inserts nothing; the removal then takes the literal
  // backslashes before the key, and stops at the output's first unit.
  SetEnvironmentVariableW(L"TMP", L"C:\\windows\\temp");
  // A capacity of 8 holds 7 units and the terminator, while "C:\windows\temp" has 15. So
  // "ab{TEMP}c" becomes "abc" and counts as success, unlike an overlong {PRODUCT}, which ends the
  // process.
  const std::pair<const wchar_t*, const wchar_t*> cramped[] = {
      {L"ab{TEMP}c", L"abc"}, {L"a\\\\{TEMP}", L"a"}, {L"\\\\{TEMP}", L""}};
  for (const auto& [text, expected] : cramped) {
    Expansion result = expand(text, 8);
    EXPECT_TRUE(result.ok) << wide_to_utf8(text);
    EXPECT_EQ(result.text, expected) << wide_to_utf8(text);
  }
  // Tests that run later in this process, and the children they start, see TMP too. A length of 0
  // means there was no value to save; the null pointer then deletes the variable.
  SetEnvironmentVariableW(L"TMP", saved_length > 0 ? saved : nullptr);
}

TEST(ExpandTemplate, ProgramKeysForThisProgram) {
  const std::wstring module = own_module();
  // Guards the subtraction of 4, the length of ".exe", below.
  ASSERT_GE(module.size(), 4u);
  EXPECT_EQ(expanded(L"{PROGRAM}"), module);
  EXPECT_EQ(expanded(L"{program_base}"), module.substr(0, module.size() - 4));
  EXPECT_EQ(expanded(L"{Program_Dir}"), module.substr(0, module.rfind(L'\\')));
  // The brackets show that cutting off the file name touches neither the text before the key nor
  // the text after it.
  EXPECT_EQ(expanded(L"<{PROGRAM_DIR}>"), L"<" + module.substr(0, module.rfind(L'\\')) + L">");
}

TEST_F(TempFolder, ProgramKeysForCopiesWithSpacesAndOtherEndings) {
  const std::wstring folder = root_ + L"\\folder with spaces";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  struct Case {
    std::wstring file;
    std::wstring base;
  };
  // {PROGRAM_BASE} drops ".exe" in any case, but only at the very end: "Probe Tool.EXE" loses it,
  // "probe.exe.bin" stays whole.
  const Case cases[] = {
      {folder + L"\\Probe Tool.EXE", folder + L"\\Probe Tool"},
      {folder + L"\\probe.exe.bin", folder + L"\\probe.exe.bin"},
  };
  for (const Case& c : cases) {
    // The keys describe the running program, so each name needs a real copy that is then started.
    ASSERT_TRUE(CopyFileW(probe_program().c_str(), c.file.c_str(), TRUE));
    ProcessResult result =
        run_probe(c.file, {L"expand", L"{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // A Windows file name cannot contain '|', so the three values cannot run into each other.
    EXPECT_EQ(utf8_to_wide(result.out), L"true:" + c.file + L"|" + c.base + L"|" + folder);
  }
}

TEST(ExpandTemplate, PidPrefersTheParentVariable) {
  env_set("ZORBIK_ONEFILE_PARENT", L"812");
  EXPECT_EQ(expanded(L"{PID}"), L"812");
  const std::wstring own = std::to_wstring(GetCurrentProcessId());
  env_unset("ZORBIK_ONEFILE_PARENT");
  EXPECT_EQ(expanded(L"{pid}"), own);
  // A variable that is present but empty counts like a missing one: the process's own id is used.
  env_set("ZORBIK_ONEFILE_PARENT", L"");
  EXPECT_EQ(expanded(L"{Pid}"), own);
}

TEST(ExpandTemplate, PidWithANonDigitAborts) {
  // A sign or a leading space, which the usual number parsers accept, is refused as well.
  for (const wchar_t* value : {L"81x2", L"-812", L" 812"}) {
    ProcessOptions options;
    options.set_environment = {{L"ZORBIK_ONEFILE_PARENT", value}};
    ProcessResult result = run_probe(probe_program(), {L"expand", L"{PID}"}, options);
    EXPECT_EQ(result.exit_code, ABORT_STATUS) << wide_to_utf8(value);
    // The probe prints only after the expansion has returned, so empty output shows that it never
    // did.
    EXPECT_EQ(result.out, "");
  }
}

// False for an empty text, which lets the caller look at the first digit afterwards.
bool is_decimal(const std::wstring& text) {
  return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

TEST(ExpandTemplate, PerRunValuesAreRememberedAndInherited) {
  // A value already in the environment would be used again, so all three are cleared to force new
  // ones.
  env_unset("ZORBIK_ONEFILE_RANDOM");
  env_unset("ZORBIK_ONEFILE_TIME_US");
  env_unset("ZORBIK_ONEFILE_START");
  const std::wstring first = expanded(L"{RANDOM}|{TIME_US}|{TIME}|{random}");
  // Long enough for a clock that was read again to give other values.
  Sleep(20);
  // Another order and other case show that the remembered values belong to the keys, not to their
  // place in the template.
  const std::wstring second = expanded(L"{Time}|{time_us}|{RANDOM}");

  const size_t bar1 = first.find(L'|'), bar2 = first.find(L'|', bar1 + 1),
               bar3 = first.find(L'|', bar2 + 1);
  ASSERT_NE(bar3, std::wstring::npos) << wide_to_utf8(first);
  const std::wstring random = first.substr(0, bar1);
  const std::wstring time_us = first.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::wstring time = first.substr(bar2 + 1, bar3 - bar2 - 1);
  EXPECT_EQ(first.substr(bar3 + 1), random);
  EXPECT_EQ(second, time + L"|" + time_us + L"|" + random);

  EXPECT_EQ(random.size(), 11u);
  EXPECT_EQ(
      random.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::wstring::npos);
  // Always six digits, so a small reading has to be padded with zeros.
  EXPECT_EQ(time_us.size(), 6u);
  EXPECT_TRUE(is_decimal(time_us));
  EXPECT_TRUE(is_decimal(time) && time[0] != L'0');
  // The start time's microseconds are its own reading, but both are of this century.
  EXPECT_GT(std::stoll(time), 130000000000000000LL);

  // The child gets this process's environment, so its report shows that the values are stored as
  // variables and not just kept in memory. {TIME} is stored under the name ending in START.
  ProcessResult child =
      run_process(quote_argument(build_bin_directory() + L"\\onefile-test-child.exe"));
  ASSERT_EQ(child.exit_code, 0u) << child.err;
  std::map<std::string, std::string> seen = parse_child_report(child.out);
  EXPECT_EQ(seen["ZORBIK_ONEFILE_RANDOM"], wide_to_utf8(random));
  EXPECT_EQ(seen["ZORBIK_ONEFILE_TIME_US"], wide_to_utf8(time_us));
  EXPECT_EQ(seen["ZORBIK_ONEFILE_START"], wide_to_utf8(time));
}

TEST(ExpandTemplate, StoredPerRunValuesAreUsedUnchecked) {
  // Neither the spaces and the slash nor the single digit, where a new value would have six, is
  // refused or corrected.
  env_set("ZORBIK_ONEFILE_RANDOM", L"not random/at all");
  env_set("ZORBIK_ONEFILE_TIME_US", L"5");
  EXPECT_EQ(expanded(L"{RANDOM}-{TIME_US}"), L"not random/at all-5");
}

TEST(ExpandTemplate, CapacityEdges) {
  // "Pallidor" is 8 units: with its terminator it needs a capacity of 9.
  const std::pair<size_t, const wchar_t*> fits[] = {
      {10, L"abcdefghi"}, {9, L"{PRODUCT}"}, {10, L"x{PRODUCT}"}, {1, L""}};
  for (const auto& [capacity, text] : fits) {
    Expansion result = expand(text, capacity);
    EXPECT_TRUE(result.ok) << wide_to_utf8(text);
    // Each case fills its buffer to the last unit: "x" and "Pallidor" make 9 units, and the
    // terminator the tenth. A capacity of 1 holds only the terminator.
    EXPECT_EQ(result.text.size(), capacity - 1) << wide_to_utf8(text);
  }
  // Literal text that does not fit returns false instead of ending the process. Both templates
  // need 10 units and a terminator, 11 in all, for a capacity of 10.
  EXPECT_FALSE(expand(L"abcdefghij", 10).ok);
  EXPECT_FALSE(expand(L"{PRODUCT}xy", 10).ok);
  // A value one unit too long ends the process, also one the platform writes itself: a
  // program path cut to fit would name another file.
  for (const auto& [capacity, text] :
       {std::pair<const wchar_t*, const wchar_t*>{L"8", L"{PRODUCT}"},
        {L"9", L"x{PRODUCT}"},
        {L"5", L"{PROGRAM}"},
        {L"5", L"{PROGRAM_DIR}"}}) {
    // {PRODUCT} needs 9 and gets 8; with the "x" it needs 10 and gets 9. The probe takes the
    // capacity as text, hence the strings.
    ProcessResult result = run_probe(probe_program(), {L"expand", text, capacity});
    EXPECT_EQ(result.exit_code, ABORT_STATUS) << wide_to_utf8(text);
  }
}

TEST(ExpandTemplate, KnownFolderAppendsAfterExistingText) {
  WidePath output;
  // The folder is appended where the present text ends, so the buffer must hold a terminated text
  // before the call.
  bounded_copy(output.units, WIDE_PATH_UNITS, L"pre:", 4);
  ASSERT_TRUE(append_known_folder(output.units, CSIDL_LOCAL_APPDATA, WIDE_PATH_UNITS));
  wchar_t folder[MAX_PATH];
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  EXPECT_EQ(std::wstring(output.units), L"pre:" + std::wstring(folder));
  // A folder id the shell does not know leaves the output alone.
  EXPECT_FALSE(append_known_folder(output.units, 0x7FFF, WIDE_PATH_UNITS));
  EXPECT_EQ(std::wstring(output.units), L"pre:" + std::wstring(folder));
}

// ---- file-system helpers ---------------------------------------------------------------------

std::wstring normalised(const std::wstring& path) {
  static WidePath target;
  bounded_copy(target.units, WIDE_PATH_UNITS, path.c_str(), path.size());
  normalise_target_directory(&target);
  return target.units;
}

TEST(NormaliseTargetDirectory, MakesFullCanonicalPaths) {
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  const std::wstring here = without_trailing_backslashes(current);
  // None of these folders has to exist. Slashes turn into backslashes, ".." removes the "x" before
  // it, "." disappears, and a relative path is placed under the current folder.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\t\\Tessaryn\\1.5.0", L"C:\\t\\Tessaryn\\1.5.0"},
      {L"C:/t/Tessaryn/1.5.0", L"C:\\t\\Tessaryn\\1.5.0"},
      {L"C:\\t\\x\\..\\y\\.\\z", L"C:\\t\\y\\z"},
      {L"rel/sub", here + L"\\rel\\sub"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(normalised(path), expected) << wide_to_utf8(path);
  }
}

TEST(NormaliseTargetDirectory, EmptyPathAborts) {
  ProcessResult result = run_probe(probe_program(), {L"normalise", L""});
  EXPECT_EQ(result.exit_code, ABORT_STATUS);
}

TEST_F(TempFolder, OwnPathHasShortDirectoryAndLongFileName) {
  const std::wstring folder = root_ + L"\\A Rather Long Folder Name";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring copy = folder + L"\\Long Probe Name.exe";
  ASSERT_TRUE(CopyFileW(probe_program().c_str(), copy.c_str(), TRUE));
  wchar_t short_folder[MAX_PATH * 4];
  // On a volume without short names this returns the long name, and the comparison below still
  // holds.
  DWORD length = GetShortPathNameW(folder.c_str(), short_folder, MAX_PATH * 4);
  ASSERT_GT(length, 0u);

  ProcessResult result = run_probe(copy, {L"own-path"});
  ASSERT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(utf8_to_wide(result.out),
            std::wstring(short_folder, length) + L"\\Long Probe Name.exe");
}

TEST(OwnExecutablePath, IsComputedOnceAndNamesThisProgram) {
  static OwnPath own;
  const Utf16* first = own_executable_path(&own);
  EXPECT_EQ(own_executable_path(&own), first);
  wchar_t long_form[MAX_PATH * 4];
  ASSERT_GT(GetLongPathNameW(first, long_form, MAX_PATH * 4), 0u);
  wchar_t module_long[MAX_PATH * 4];
  ASSERT_GT(GetLongPathNameW(own_module().c_str(), module_long, MAX_PATH * 4), 0u);
  EXPECT_EQ(std::wstring(long_form), std::wstring(module_long));
}

// Turns a name into UTF-16 bytes, low byte first and without terminator: U+263A becomes 3A 26.
// join_target_path takes such bytes with a count of units, so the 18 bytes of "lib\a.dll" go with
// a 9.
std::vector<uint8_t> little_endian(const std::wstring& name) {
  std::vector<uint8_t> bytes;
  for (wchar_t unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

TEST(JoinTargetPath, JoinsAndRefusesWhatDoesNotFit) {
  WidePath output;
  static WidePath target;
  bounded_copy(target.units, WIDE_PATH_UNITS, L"C:\\t", 4);
  std::vector<uint8_t> name = little_endian(L"lib\\a.dll");
  ASSERT_TRUE(join_target_path(target, name.data(), 9, &output));
  EXPECT_EQ(std::wstring(output.units), L"C:\\t\\lib\\a.dll");

  const std::wstring directory = L"C:\\" + std::wstring(3997, L'd');  // 4000 units
  bounded_copy(target.units, WIDE_PATH_UNITS, directory.c_str(), directory.size());
  // 4000 + 1 + 94 = 4095 units: the longest join.
  name = little_endian(std::wstring(94, L'n') + L"\x263A");
  ASSERT_TRUE(join_target_path(target, name.data(), 94, &output));
  EXPECT_EQ(std::wstring(output.units), directory + L"\\" + std::wstring(94, L'n'));
  ASSERT_TRUE(join_target_path(target, name.data(), 95, &output) == false);
  EXPECT_EQ(std::wstring(output.units), directory + L"\\");
}

TEST_F(TempFolder, ParentDirectoriesAreCreatedAndRemembered) {
  const std::wstring a = root_ + L"\\a", b = a + L"\\b", c = b + L"\\c";
  ASSERT_TRUE(made_parent_directories((c + L"\\f.txt").c_str()));
  for (const std::wstring& folder : {a, b, c}) {
    EXPECT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY))
        << wide_to_utf8(folder);
  }
  // Once known, a folder costs no platform call: removed behind its back, it stays gone.
  ASSERT_TRUE(RemoveDirectoryW(c.c_str()));
  EXPECT_TRUE(made_parent_directories((c + L"\\g.txt").c_str()));
  EXPECT_FALSE(file_exists(c));
  // A sibling below a known folder is made from there.
  EXPECT_TRUE(made_parent_directories((b + L"\\d\\h.txt").c_str()));
  EXPECT_TRUE(file_exists(b + L"\\d"));
}

TEST_F(TempFolder, ExistingFoldersCountAsCreatedAndFailuresAreNotRemembered) {
  const std::wstring present = root_ + L"\\present";
  ASSERT_TRUE(CreateDirectoryW(present.c_str(), nullptr));
  EXPECT_TRUE(made_directory(present.c_str()));
  ASSERT_TRUE(RemoveDirectoryW(present.c_str()));
  EXPECT_TRUE(made_directory(present.c_str()));
  EXPECT_FALSE(file_exists(present));

  // A failure is not remembered: once its parent is there, the same folder is created.
  const std::wstring orphan = root_ + L"\\later\\orphan";
  EXPECT_FALSE(made_directory(orphan.c_str()));
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\later").c_str(), nullptr));
  EXPECT_TRUE(made_directory(orphan.c_str()));
  EXPECT_TRUE(file_exists(orphan));
}

TEST(EnsureParentDirectories, StopsAtDrivesAndPathsWithoutParents) {
  // None of these reaches the platform: a drive letter that does not exist still succeeds.
  for (const wchar_t* path : {L"Q:\\f.txt", L"\\f.txt", L"f.txt", L""}) {
    EXPECT_TRUE(made_parent_directories(path)) << wide_to_utf8(path);
  }
  EXPECT_TRUE(made_directory(L"Q:"));
  EXPECT_FALSE(made_directory(L"Q:\\missing"));
  EXPECT_FALSE(made_parent_directories(L"Q:\\missing\\sub\\f.txt"));
  // Thousands of missing levels are climbed and descended without running out of stack.
  std::wstring deep = L"Q:";
  for (int i = 0; i < 2000; ++i) deep += L"\\a";
  EXPECT_FALSE(made_parent_directories((deep + L"\\f").c_str()));
  EXPECT_TRUE(made_directory(expanded(L"{HOME}").c_str()));
}

}  // namespace
