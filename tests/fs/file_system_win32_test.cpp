// The Win32 file system against real files under Wine: the same table of cases the fake
// passes, so that the two are known to agree wherever Wine behaves as Windows does. Links are
// Unix links made from Wine's Unix side, which is how Wine shows links at all.
#include "fs/file_system_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "fs/file_system_cases.h"
#include "fs/folder_facts.h"
#include "support/process.h"

namespace {

// Runs the shared cases, and one folder-facts walk, on real files in a temporary directory that
// belongs to a single scene. A case arranges files through the scene, acts through the seam that
// fs() gives, and may look at the result afterwards. The scene notes each handle it holds and each
// path it makes read-only, and the destructor undoes both before it removes the tree. A link that
// could not be made only sets a flag, which the test reads between arranging and acting.
class Win32Scene final : public FsScene {
 public:
  Win32Scene() : root_(make_temp_directory(L"onefile-fs")) {}
  ~Win32Scene() override {
    // Handles go first and read-only marks next, since Windows refuses to delete a file held open
    // without delete sharing or marked read-only, and the tree would stay behind.
    for (HANDLE held : held_) CloseHandle(held);
    for (const std::wstring& path : read_only_) SetFileAttributesW(path.c_str(), 0);
    remove_tree(root_);
  }
  FileSystem& fs() override { return fs_; }
  Utf16Text path(const Utf16Text& relative) override {
    return relative.empty() ? root_ : root_ + L"\\" + relative;
  }
  void file(const Utf16Text& relative, const std::string& bytes) override {
    std::wstring full = path(relative);
    // The search starts past the root's own separator, so lib\sub\c.dat creates lib, then lib\sub,
    // and leaves c.dat to write_file. A folder that is already there makes CreateDirectoryW fail,
    // which is ignored so that files can share folders.
    for (size_t cut = full.find(L'\\', root_.size() + 1); cut != std::wstring::npos;
         cut = full.find(L'\\', cut + 1)) {
      CreateDirectoryW(full.substr(0, cut).c_str(), nullptr);
    }
    write_file(full, bytes);
  }
  void folder(const Utf16Text& relative) override {
    ASSERT_TRUE(CreateDirectoryW(path(relative).c_str(), nullptr));
  }
  // Wine makes none of its own, and shows a Unix link as what it leads to.
  bool link(const Utf16Text& relative, const Utf16Text& target, FakeLinkKind) override {
    std::wstring link_path = path(relative);
    std::string unix_target = unix_path(path(target));
    std::string unix_link = unix_path(link_path);
    if (unix_target.empty() || unix_link.empty()) {
      links_failed_ = true;
      return false;
    }
    // ln takes the target before the link, and each is quoted so that a space cannot split it.
    std::wstring command = L"Z:\\bin\\ln -s " + quote_argument(utf8_to_wide(unix_target)) + L" " +
                           quote_argument(utf8_to_wide(unix_link));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!create_process(nullptr, command.data(), false, 0, nullptr, nullptr, &startup, &started)) {
      links_failed_ = true;
      return false;
    }
    if (started.hThread != nullptr) CloseHandle(started.hThread);
    if (started.hProcess != nullptr) CloseHandle(started.hProcess);
    // A Unix program gives Wine nothing to wait on: the link is there once it shows.
    for (int waited = 0; waited < 1000; ++waited) {
      // Up to 1000 looks with 10 ms between them give the link about ten seconds to show.
      if (GetFileAttributesW(link_path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
      Sleep(10);
    }
    links_failed_ = true;
    return false;
  }
  bool links_failed() const { return links_failed_; }
  void read_only(const Utf16Text& relative) override {
    // This replaces the whole attribute set, as hidden does, so calling both on one path leaves
    // just the later mark.
    ASSERT_TRUE(SetFileAttributesW(path(relative).c_str(), FILE_ATTRIBUTE_READONLY));
    read_only_.push_back(path(relative));
  }
  void hidden(const Utf16Text& relative) override {
    ASSERT_TRUE(SetFileAttributesW(path(relative).c_str(), FILE_ATTRIBUTE_HIDDEN));
  }
  void hold(const Utf16Text& relative, uint32_t share) override {
    // Each flag is translated on its own; a share of 0 lets no other open in while the handle
    // lives.
    DWORD modes = ((share & FS_SHARE_READ) ? FILE_SHARE_READ : 0) |
                  ((share & FS_SHARE_WRITE) ? FILE_SHARE_WRITE : 0) |
                  ((share & FS_SHARE_DELETE) ? FILE_SHARE_DELETE : 0);
    HANDLE held = CreateFileW(path(relative).c_str(), GENERIC_READ | GENERIC_WRITE, modes, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A failed assertion returns here, so held_ never gets an invalid handle to close.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    held_.push_back(held);
  }
  Utf16Text own_image() override {
    wchar_t image[MAX_PATH];
    DWORD units = GetModuleFileNameW(nullptr, image, MAX_PATH);
    return std::wstring(image, units);
  }

 private:
  Win32FileSystem fs_;
  std::wstring root_;
  std::vector<HANDLE> held_;
  std::vector<std::wstring> read_only_;
  bool links_failed_ = false;
};

class Win32Cases : public testing::TestWithParam<FsCase> {};

TEST_P(Win32Cases, BehaveAsTheFakeDoes) {
  const FsCase& entry = GetParam();
  if (entry.not_under_wine != nullptr) GTEST_SKIP() << entry.not_under_wine;
  Win32Scene scene;
  entry.arrange(scene);
  // Checked after arranging, because arrange returns nothing; without its links the case would
  // fail for the wrong reason.
  if (entry.needs_links && scene.links_failed()) {
    GTEST_SKIP() << "links are made from Wine's Unix side";
  }
  EXPECT_EQ(entry.act(scene), entry.expected) << entry.name;
  if (entry.after != nullptr) entry.after(scene);
}

INSTANTIATE_TEST_SUITE_P(Table, Win32Cases, testing::ValuesIn(file_system_cases()),
                         [](const testing::TestParamInfo<FsCase>& info) {
                           return case_test_name(info.param);
                         });

// The facts of a folder gathered over real files: what the listings give is what the fake's
// give, one listing per folder.
TEST(Win32FolderFacts, GivesWhatTheListingsShow) {
  Win32Scene scene;
  scene.file(L"app.exe", "program");
  scene.file(L"lib\\a.dll", "library");
  scene.folder(L"lib\\b.dll");
  scene.file(L"data", "a file where a folder goes");
  scene.read_only(L"app.exe");
  // The lib names stand together so that one listing serves all three.
  const std::vector<std::wstring> table = {L"app.exe",    L"lib\\a.dll",  L"lib\\b.dll",
                                           L"lib\\c.dll", L"data\\x.txt", L"gone\\y.txt"};
  std::unique_ptr<FolderFactsScratch> scratch(new FolderFactsScratch);
  std::unique_ptr<FolderFactsWalk> walk(new FolderFactsWalk);
  std::vector<EntryFacts> facts(table.size());
  std::wstring root = scene.path(L"");
  begin_folder_facts(walk.get(), scene.fs(), scratch.get(), root.c_str(), facts.data(),
                     static_cast<uint32_t>(facts.size()));
  for (const std::wstring& name : table) {
    ASSERT_NE(gather_entry_facts(walk.get(), name.c_str(), name.size()), nullptr);
  }
  const PathKind kinds[] = {PathKind::file,   PathKind::file,           PathKind::folder,
                            PathKind::absent, PathKind::parent_is_file, PathKind::absent};
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(facts[i].facts.kind, kinds[i]) << wide_to_utf8(table[i]);
    EXPECT_NE(facts[i].source, FactsSource::query) << wide_to_utf8(table[i]);
  }
  EXPECT_EQ(facts[0].facts.size, 7u);
  EXPECT_NE(facts[0].facts.attributes & PATH_ATTRIBUTE_READ_ONLY, 0u);
  EXPECT_EQ(facts[1].facts.size, 7u);
  // Only the root and lib are listed: the root's listing already shows that data is a file and
  // gone is missing.
  EXPECT_EQ(walk->listings, 2u);
  EXPECT_EQ(walk->queries, 0u);
}

}  // namespace
