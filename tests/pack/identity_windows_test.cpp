// What a packed executable shows of itself, read back by Windows: the version information
// through the version API, the icons and the manifest through the resource API, and two
// applications with the same main program name running side by side from folders of their own.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>

#include "support/process.h"

namespace {

// Resource types by number: this file does not build for UNICODE, where RT_* are 8-bit.
const LPCWSTR ICON_IMAGE = MAKEINTRESOURCEW(3);
const LPCWSTR GROUP_ICON = MAKEINTRESOURCEW(14);
const LPCWSTR MANIFEST = MAKEINTRESOURCEW(24);

// Each test gets a fresh temporary directory and packs real programs from the build directory into
// it. Launched programs unpack outside that directory, so their folders are collected separately
// in unpacked_ for TearDown.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_directory(L"onefile-identity");
    bin_ = build_bin_directory();
  }
  void TearDown() override {
    // A folder gets into this list only through unpacked_folder, so a test that runs a packed
    // program has to pass its output there or the unpacked files stay behind.
    for (const std::wstring& folder : unpacked_) remove_tree(folder);
    remove_tree(dir_);
  }

  // Runs the packer and returns its exit code and output unchecked. Each argument is quoted on its
  // own, so paths with spaces and empty values, such as the one given for --company, arrive as
  // single arguments.
  ProcessResult pack(const std::vector<std::wstring>& args) {
    std::wstring line = quote_argument(bin_ + L"\\onefile-pack.exe");
    for (const std::wstring& arg : args) line += L" " + quote_argument(arg);
    return run_process(line);
  }
  // Builds an application folder under dir_ from pairs of relative path and contents, and returns
  // its full path.
  std::wstring folder(const std::wstring& name,
                      const std::vector<std::pair<std::wstring, std::string>>& files) {
    std::wstring root = dir_ + L"\\" + name;
    CreateDirectoryW(root.c_str(), nullptr);
    for (const auto& [file, bytes] : files) {
      // Only the last separator is looked at and only one directory is created, so a file may sit
      // at most one new level deep: "sub\c.txt" makes "sub". A second file in the same subfolder
      // is fine, as the failure to create an existing directory is ignored.
      size_t slash = file.rfind(L'\\');
      if (slash != std::wstring::npos)
        CreateDirectoryW((root + L"\\" + file.substr(0, slash)).c_str(), nullptr);
      write_file(root + L"\\" + file, bytes);
    }
    return root;
  }
  // The folder of the program a launcher's child reported, to be removed at the end.
  std::wstring unpacked_folder(const std::string& report) {
    std::string prefix = "module=";
    size_t at = report.find(prefix);
    if (at == std::string::npos) return L"";
    at += prefix.size();
    // With no newline after the path, find gives npos and the count is still huge after the
    // subtraction, so substr takes the rest of the report.
    std::wstring module = utf8_to_wide(report.substr(at, report.find('\n', at) - at));
    std::wstring folder = module.substr(0, module.rfind(L'\\'));
    // Recorded before the caller checks anything, so the folder is removed even when a later
    // assertion fails.
    unpacked_.push_back(folder);
    return folder;
  }

  std::wstring dir_, bin_;
  std::vector<std::wstring> unpacked_;
};

// Returns "<absent>" for a missing text, which keeps it distinct from one that is present but
// empty.
std::string version_text(const std::vector<char>& block, const std::wstring& key) {
  void* value = nullptr;
  UINT length = 0;
  // Only this one string table is queried. A text stored under another language or code page
  // counts as absent.
  std::wstring path = L"\\StringFileInfo\\040904B0\\" + key;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || value == nullptr) {
    return "<absent>";
  }
  const wchar_t* text = static_cast<const wchar_t*>(value);
  // The reported length can include the terminating null, so the text is cut at the first null
  // within that length.
  return wide_to_utf8(std::wstring(text, wcsnlen(text, length)));
}

struct ShownVersion {
  std::map<std::string, std::string> texts;
  std::string file_numbers, product_numbers;
};

std::string numbers(DWORD ms, DWORD ls) {
  return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
         std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
}

// Collects the texts and the binary version numbers, which are stored separately and can differ. A
// file without version information gives an empty map and empty strings, not "<absent>" entries.
ShownVersion shown_version(const std::wstring& file) {
  ShownVersion shown;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) return shown;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return shown;
  for (const wchar_t* key :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
        L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    shown.texts[wide_to_utf8(key)] = version_text(block, key);
  }
  // This will point into block, so the numbers are turned into strings while block is still alive.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    shown.file_numbers = numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    shown.product_numbers = numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  return shown;
}

// A module's resources as a data file, the way Explorer reads them.
class Resources {
 public:
  explicit Resources(const std::wstring& file)
      : module_(LoadLibraryExW(file.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr; }

  // Copies the resource's raw bytes, so the result outlives the module. The "<absent>" returned
  // for a missing resource is ordinary data to the caller, and two missing resources compare
  // equal.
  std::string bytes(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return "<absent>";
    HGLOBAL data = LoadResource(module_, found);
    return std::string(static_cast<const char*>(LockResource(data)),
                       SizeofResource(module_, found));
  }
  // The names of the icon groups in the order the resource API enumerates them; Explorer
  // shows the first.
  std::vector<std::wstring> groups() const {
    std::vector<std::wstring> names;
    // The callback has to convert to a plain function pointer and so cannot capture; the vector
    // travels through the LONG_PTR parameter instead.
    EnumResourceNamesW(
        module_, GROUP_ICON,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
          // A numbered resource has an integer in place of a string pointer and must not be read
          // as text. It is kept as "#7", which name_of turns back into the number.
          reinterpret_cast<std::vector<std::wstring>*>(found)->push_back(
              IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name))
                                   : std::wstring(name));
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    return names;
  }
  // The reverse of the naming in groups. For a textual name the result points into the argument,
  // so that string must outlive its use.
  static LPCWSTR name_of(const std::wstring& name) {
    return name[0] == L'#' ? MAKEINTRESOURCEW(std::stoi(name.substr(1))) : name.c_str();
  }
  // Each image a group names, by number.
  std::vector<std::string> images(const std::string& group) const {
    std::vector<std::string> found;
    // A group starts with a 6-byte header whose last two bytes are the image count, low byte
    // first, followed by one 14-byte entry per image. The loop also checks the size, so
    // "<absent>", 8 bytes long, yields no images because the first entry would need 20.
    uint16_t count = group.size() >= 6 ? static_cast<uint16_t>(group[4] | group[5] << 8) : 0;
    for (uint16_t i = 0; i < count && 6 + 14u * i + 14 <= group.size(); ++i) {
      // The image number is the last two bytes of an entry: offset 18 for the first, 32 for the
      // second.
      size_t at = 6 + 14u * i + 12;
      // The casts keep a byte of 0x80 or more from being sign-extended and filling the high byte
      // with ones.
      uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(group[at]) |
                                          static_cast<uint8_t>(group[at + 1]) << 8);
      found.push_back(bytes(ICON_IMAGE, MAKEINTRESOURCEW(id)));
    }
    return found;
  }

 private:
  HMODULE module_;
};

bool has(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

TEST_F(Identity, APackedApplicationShowsItsOwnVersionIconsAndLevel) {
  std::wstring main = bin_ + L"\\onefile-test-dressed-child.exe";
  std::wstring app = folder(L"app", {{L"Dressed.exe", read_file(main)}, {L"data\\x.txt", "x"}});
  std::wstring exe = dir_ + L"\\Dressed-packed.exe";
  ProcessResult build = pack({L"build", L"--root", app, L"--main", L"Dressed.exe", L"-o", exe,
                              L"--quiet", L"--level", L"3", L"--app-id", L"dressed-test"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;
  EXPECT_EQ(build.out + build.err, "");

  ShownVersion shown = shown_version(exe);
  EXPECT_EQ(shown.texts,
            (std::map<std::string, std::string>{{"CompanyName", "Dressed Test Works"},
                                                {"FileDescription", "Dressed Tool"},
                                                {"FileVersion", "3.1.4.1 (test build)"},
                                                {"InternalName", "Dressed"},
                                                {"LegalCopyright", "<absent>"},
                                                {"OriginalFilename", "Dressed-packed.exe"},
                                                {"ProductName", "Dressed Tool"},
                                                {"ProductVersion", "3.1.0.0"}}));
  EXPECT_EQ(shown.file_numbers, "3.1.4.1");
  EXPECT_EQ(shown.product_numbers, "3.1.0.0");

  Resources own(main), packed(exe);
  ASSERT_TRUE(own.loaded() && packed.loaded());
  std::vector<std::wstring> groups = own.groups();
  ASSERT_EQ(groups, (std::vector<std::wstring>{L"APPICON", L"#7"}));
  EXPECT_EQ(packed.groups(), groups);  // the first is the one Explorer shows
  for (const std::wstring& group : groups) {
    std::string bytes = own.bytes(GROUP_ICON, Resources::name_of(group));
    EXPECT_EQ(packed.bytes(GROUP_ICON, Resources::name_of(group)), bytes);
    std::vector<std::string> images = own.images(bytes);
    EXPECT_FALSE(images.empty());
    EXPECT_EQ(packed.images(bytes), images);
  }
  std::string manifest = packed.bytes(MANIFEST, MAKEINTRESOURCEW(1));
  EXPECT_TRUE(has(manifest, "level=\"requireAdministrator\"")) << manifest;
  EXPECT_TRUE(has(manifest, "longPathAware")) << manifest;  // the rest of the stub's manifest

  // The administrator tool runs (Wine grants the level) from the folder of its own.
  ProcessResult run = run_process(quote_argument(exe) + L" one");
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  std::wstring unpacked = unpacked_folder(run.out);
  // Named after the output, not after the main program's version information.
  EXPECT_TRUE(has(wide_to_utf8(unpacked), "\\onefile\\Dressed-packed-")) << run.out;
}

// What the launcher shows of a main program packed with the defaults is the packer's: the
// output's name (or the product given), never the program's own product name, which an
// interpreter shares with every application built on it; its id is derived, and said to be.
TEST_F(Identity, TheLauncherShowsWhatThePackerSaidAndTheIdsOrigin) {
  std::wstring main = bin_ + L"\\onefile-test-dressed-child.exe";
  std::wstring app = folder(L"app", {{L"Dressed.exe", read_file(main)}});
  const struct {
    const wchar_t* option;
    const wchar_t* value;
    const char* name;
    const char* identity;
  } cases[] = {
      {nullptr, nullptr, "Reporter", "derived"},
      {L"--product", L"Report Maker", "Report Maker", "derived"},
      {L"--app-id", L"com.example.reporter", "Reporter", "given"},
  };
  for (const auto& c : cases) {
    std::wstring exe = dir_ + L"\\Reporter.exe";
    std::vector<std::wstring> args = {L"build", L"--root", app,        L"--main", L"Dressed.exe",
                                      L"-o",    exe,       L"--level", L"1"};
    if (c.option != nullptr) args.insert(args.end(), {c.option, c.value});
    ProcessResult build = pack(args);
    ASSERT_EQ(build.exit_code, 0u) << build.err;
    EXPECT_EQ(has(build.err,
                  "builds of this package will take each other's folders over only "
                  "when started from the same path: give --app-id"),
              std::string(c.identity) == "derived")
        << build.err;
    ProcessResult list = pack({L"list", L"--json", exe});
    EXPECT_TRUE(has(list.out, std::string("\"display_name\": \"") + c.name + "\"")) << list.out;
    EXPECT_TRUE(has(list.out, std::string("\"identity\": \"") + c.identity + "\"")) << list.out;
    ProcessResult text = pack({L"list", exe});
    EXPECT_TRUE(has(text.out, std::string("\r\nprogress text: Preparing ") + c.name +
                                  " for its first start\xE2\x80\xA6\r\n"))
        << text.out;
    ProcessResult run = run_process(quote_argument(exe));
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    std::wstring unpacked = unpacked_folder(run.out);
    EXPECT_TRUE(has(wide_to_utf8(unpacked), std::string("\\onefile\\") + c.name + "-")) << run.out;
    // The next case packs the same image: each starts with no folder of an earlier one.
    if (!unpacked.empty()) remove_tree(unpacked);
    DeleteFileW(exe.c_str());
  }
}

TEST_F(Identity, TheCommandLineChoosesTheIconTextsAndLevel) {
  std::wstring main = bin_ + L"\\onefile-test-dressed-child.exe";
  std::wstring app = folder(L"app", {{L"Dressed.exe", read_file(main)}});
  std::wstring icon = bin_ + L"\\onefile-test-other.ico";
  std::wstring exe = dir_ + L"\\chosen.exe";
  ProcessResult build = pack({L"build",
                              L"--root",
                              app,
                              L"--main",
                              L"Dressed.exe",
                              L"-o",
                              exe,
                              L"--quiet",
                              L"--level",
                              L"3",
                              L"--icon",
                              icon,
                              L"--execution-level",
                              L"asInvoker",
                              L"--description",
                              L"\u00dcber-Werkzeug",
                              L"--copyright",
                              L"(c) 2026 Nobody",
                              L"--company",
                              L"",
                              L"--product-version",
                              L"7.8"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;

  ShownVersion shown = shown_version(exe);
  // The literal is split because a hex escape takes every hex digit that follows: "\x9Cber" would
  // swallow the "be".
  EXPECT_EQ(shown.texts["FileDescription"],
            "\xC3\x9C"
            "ber-Werkzeug");
  EXPECT_EQ(shown.texts["LegalCopyright"], "(c) 2026 Nobody");
  // An empty value on the command line removes the text the main program has.
  EXPECT_EQ(shown.texts["CompanyName"], "<absent>");
  // The text stays as typed, while the binary number is filled up with zeros to four parts.
  EXPECT_EQ(shown.texts["ProductVersion"], "7.8");
  EXPECT_EQ(shown.product_numbers, "7.8.0.0");

  Resources packed(exe);
  ASSERT_TRUE(packed.loaded());
  // The chosen icon replaces both groups of the main program, leaving a single group numbered 1.
  ASSERT_EQ(packed.groups(), std::vector<std::wstring>{L"#1"});
  std::string ico = read_file(icon);
  std::string group = packed.bytes(GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_EQ(group.size(), 6u + 14u);
  // An .ico entry is 16 bytes and a group entry 14. They agree in their first 12 and differ only
  // in the end, a 4-byte file offset against a 2-byte image number, so header and entry match for
  // 18 bytes.
  EXPECT_EQ(group.substr(0, 6 + 12), ico.substr(0, 6 + 12));
  uint32_t size = 0, offset = 0;
  // The first entry's image size is at offset 14 and its file offset at 18. Together they cut out
  // the bytes the packed image must equal.
  memcpy(&size, &ico[6 + 8], 4);
  memcpy(&offset, &ico[6 + 12], 4);
  EXPECT_EQ(packed.images(group), std::vector<std::string>{ico.substr(offset, size)});
  EXPECT_TRUE(has(packed.bytes(MANIFEST, MAKEINTRESOURCEW(1)), "level=\"asInvoker\""));
}

// One version given alone, for a program that names none, is the file's and the product's.
TEST_F(Identity, OneVersionGivenAloneIsTheFileAndProductVersion) {
  std::wstring app =
      folder(L"plain", {{L"Plain.exe", read_file(bin_ + L"\\onefile-test-child.exe")}});
  std::wstring exe = dir_ + L"\\versioned.exe";
  ProcessResult build =
      pack({L"build", L"--root", app, L"--main", L"Plain.exe", L"-o", exe, L"--quiet", L"--level",
            L"3", L"--app-version", L"2.1.0.0", L"--app-id", L"versioned-test"});
  ASSERT_EQ(build.exit_code, 0u) << build.err;
  EXPECT_EQ(build.err, "");
  ShownVersion shown = shown_version(exe);
  EXPECT_EQ(shown.texts["FileVersion"], "2.1.0.0");
  EXPECT_EQ(shown.texts["ProductVersion"], "2.1.0.0");
  EXPECT_EQ(shown.file_numbers, "2.1.0.0");
  EXPECT_EQ(shown.product_numbers, "2.1.0.0");
}

// The first process whose parent is `parent`, waiting for it as long as `parent` runs.
bool child_started(DWORD parent, HANDLE parent_process) {
  for (;;) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
      found = entry.th32ParentProcessID == parent;
    }
    CloseHandle(snapshot);
    if (found) return true;
    // The wait doubles as the pause between snapshots, 20 ms each, and ends the search once the
    // parent has exited.
    if (WaitForSingleObject(parent_process, 20) == WAIT_OBJECT_0) return false;
  }
}

TEST_F(Identity, TwoApplicationsWithTheSameMainNameRunSideBySide) {
  std::string child = read_file(bin_ + L"\\onefile-test-child.exe");
  std::wstring first = folder(L"first", {{L"App.exe", child}, {L"a.txt", "first"}});
  std::wstring second =
      folder(L"second", {{L"App.exe", child}, {L"b.txt", "second"}, {L"sub\\c.txt", "c"}});
  // Both written as App.exe: the folder is named after the output.
  CreateDirectoryW((dir_ + L"\\out1").c_str(), nullptr);
  CreateDirectoryW((dir_ + L"\\out2").c_str(), nullptr);
  std::wstring first_exe = dir_ + L"\\out1\\App.exe", second_exe = dir_ + L"\\out2\\App.exe";
  for (const auto& [root, exe] :
       {std::make_pair(first, first_exe), std::make_pair(second, second_exe)}) {
    ProcessResult build = pack({L"build", L"--root", root, L"--main", L"App.exe", L"-o", exe,
                                L"--quiet", L"--level", L"3"});
    ASSERT_EQ(build.exit_code, 0u) << build.err;
  }

  // The first runs until its standard input closes.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input_read = nullptr, input_write = nullptr, output_read = nullptr, output_write = nullptr;
  ASSERT_TRUE(CreatePipe(&input_read, &input_write, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&output_read, &output_write, &inherit, 0));
  SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = output_write;
  startup.hStdError = output_write;
  PROCESS_INFORMATION running{};
  std::wstring line = quote_argument(first_exe);
  SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_STDIN", L"1");
  bool started =
      create_process(nullptr, line.data(), true, 0, nullptr, nullptr, &startup, &running);
  SetEnvironmentVariableW(L"ONEFILE_TEST_CHILD_STDIN", nullptr);
  CloseHandle(input_read);
  CloseHandle(output_write);
  ASSERT_TRUE(started);
  ASSERT_TRUE(child_started(running.dwProcessId, running.hProcess));

  // While the first application's program runs, the second starts, unpacks and ends.
  ProcessResult other = run_process(quote_argument(second_exe));
  EXPECT_EQ(other.exit_code, 0u) << other.err;
  EXPECT_EQ(WaitForSingleObject(running.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  CloseHandle(input_write);
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, got);
  CloseHandle(output_read);
  WaitForSingleObject(running.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(running.hProcess, &status);
  CloseHandle(running.hProcess);
  CloseHandle(running.hThread);
  EXPECT_EQ(status, 0u) << output;

  std::wstring first_folder = unpacked_folder(output), second_folder = unpacked_folder(other.out);
  ASSERT_FALSE(first_folder.empty()) << output;
  ASSERT_FALSE(second_folder.empty()) << other.out;
  EXPECT_NE(first_folder, second_folder);
  for (const std::wstring& folder : {first_folder, second_folder}) {
    EXPECT_TRUE(has(wide_to_utf8(folder), "\\onefile\\App-")) << wide_to_utf8(folder);
  }
  auto sorted = [](std::vector<std::wstring> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted(list_files(first_folder)), (std::vector<std::wstring>{L"App.exe", L"a.txt"}));
  EXPECT_EQ(sorted(list_files(second_folder)),
            (std::vector<std::wstring>{L"App.exe", L"b.txt", L"sub\\c.txt"}));
}

}  // namespace
