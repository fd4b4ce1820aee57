// The fake file system: the platform's table of cases, and what only the fake can show (other
// processes, kills at a given call, marks abandoned).
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

#include "fs/file_system_cases.h"

namespace {

// FakeScene makes this folder before a case arranges anything, so relative names have a parent
// from the start.
const Utf16Text ROOT = U16("C:\\t");
// Both the program self_ is started as and the answer of own_image(). The table compares
// process_image with own_image, which holds only while the two come from this one constant.
const Utf16Text OWN_IMAGE = U16("C:\\tests\\fs.exe");

// Lets the table run against the fake. Arranging goes straight to world_, while the calls under
// test go through self_, one process of that world; hold() brings in a second process.
class FakeScene final : public FsScene {
 public:
  FakeScene() : self_(world_, world_.start_process(OWN_IMAGE)) { world_.folder(ROOT); }
  FileSystem& fs() override { return self_; }
  Utf16Text path(const Utf16Text& relative) override {
    // An empty name gives the root with no separator behind it; "dir\\a.txt" gives
    // "C:\\t\\dir\\a.txt".
    return relative.empty() ? ROOT : ROOT + U16("\\") + relative;
  }
  void file(const Utf16Text& relative, const std::string& bytes) override {
    world_.file(path(relative), bytes);
  }
  void folder(const Utf16Text& relative) override { world_.folder(path(relative)); }
  bool link(const Utf16Text& relative, const Utf16Text& target, FakeLinkKind kind) override {
    // The target is taken from the root too, not from the folder the link stands in, so the link
    // holds a full path.
    world_.link(path(relative), path(target), kind);
    return true;
  }
  void read_only(const Utf16Text& relative) override {
    world_.set_attributes(path(relative), PATH_ATTRIBUTE_READ_ONLY | FS_ATTRIBUTE_ARCHIVE);
  }
  void hidden(const Utf16Text& relative) override {
    world_.set_attributes(path(relative), FS_ATTRIBUTE_HIDDEN | FS_ATTRIBUTE_ARCHIVE);
  }
  // Opens the file as another process and never closes it here, so the hold lasts through act and
  // after, as long as the scene. It asks for reading and writing, so a later open has to share
  // both to get in beside it.
  void hold(const Utf16Text& relative, uint32_t share) override {
    // Started at the first hold only: a case that holds nothing runs in a world with one process.
    if (holder_ == nullptr) {
      holder_.reset(new FakeFileSystem(world_, world_.start_process(U16("C:\\app\\app.exe"))));
    }
    FsHandle handle{};
    FsOpen how = {FS_ACCESS_READ | FS_ACCESS_WRITE, share, FsCreate::open_existing, false, false};
    // A failed ASSERT leaves hold() alone, not the case, which then goes on without the hold but
    // is already marked as failed.
    ASSERT_TRUE(holder_->open(path(relative).c_str(), how, &handle).ok());
  }
  Utf16Text own_image() override { return OWN_IMAGE; }

 private:
  // Must stay ahead of self_: members are built in the order of declaration, and self_ starts its
  // process in this world.
  FakeWorld world_;
  FakeFileSystem self_;
  std::unique_ptr<FakeFileSystem> holder_;
};

class FakeCases : public testing::TestWithParam<FsCase> {};

// Each case gets a scene of its own, so nothing carries over. The case's note on Wine and its last
// flag are not looked at: the fake has to meet each entry as written.
TEST_P(FakeCases, BehavesAsTheSystemDoes) {
  const FsCase& entry = GetParam();
  FakeScene scene;
  entry.arrange(scene);
  EXPECT_EQ(entry.act(scene), entry.expected) << entry.name;
  // Runs even when the code was wrong, so a failure also shows what state the call left.
  if (entry.after != nullptr) entry.after(scene);
}

// googletest asks for the values when it registers the tests in InitGoogleTest, not during static
// initialisation, so the table in the other file is built by then.
INSTANTIATE_TEST_SUITE_P(Table, FakeCases, testing::ValuesIn(file_system_cases()),
                         [](const testing::TestParamInfo<FsCase>& info) {
                           return case_test_name(info.param);
                         });

// What only a world of several processes shows.
class FakeWorldTest : public testing::Test {
 protected:
  // The order of these members matters: the ids come from world_, and the two file systems need
  // both. The launcher starts first, and the listing test expects the ids in that order.
  FakeWorld world_;
  uint32_t launcher_id_ = world_.start_process(U16("C:\\apps\\Tool.exe"));
  uint32_t app_id_ = world_.start_process(U16("C:\\Users\\u\\AppData\\Local\\Tool\\app.exe"));
  FakeFileSystem launcher_{world_, launcher_id_};
  FakeFileSystem app_{world_, app_id_};
};

TEST_F(FakeWorldTest, AFileDeletedWhileOthersHoldItGoesWithTheirLastHandle) {
  world_.file(U16("C:\\t\\a.txt"), "alpha");
  FsHandle held{}, deleting{};
  // Shares deleting as well; otherwise the launcher's open for deleting below would be refused as
  // a sharing violation.
  ASSERT_TRUE(app_.open(U16("C:\\t\\a.txt"),
                        {FS_ACCESS_READ, FS_SHARE_ALL, FsCreate::open_existing, false, false},
                        &held)
                  .ok());
  ASSERT_TRUE(launcher_
                  .open(U16("C:\\t\\a.txt"),
                        {FS_ACCESS_DELETE, FS_SHARE_ALL, FsCreate::open_existing, true, false},
                        &deleting)
                  .ok());
  ASSERT_TRUE(launcher_.delete_opened(deleting).ok());
  launcher_.close(deleting);
  // Pending: still there, but nothing more opens it.
  EXPECT_TRUE(world_.exists(U16("C:\\t\\a.txt")));
  FsHandle again{};
  EXPECT_EQ(launcher_
                .open(U16("C:\\t\\a.txt"),
                      {FS_ACCESS_READ, FS_SHARE_ALL, FsCreate::open_existing, false, false}, &again)
                .error,
            fs_error::ACCESS_DENIED);
  // Ending the process closes the handle it still held, the last one on the file, and that carries
  // the deletion out. The count of 0 also shows that the refused open left no handle behind.
  world_.end_process(app_id_);
  EXPECT_FALSE(world_.exists(U16("C:\\t\\a.txt")));
  EXPECT_EQ(world_.open_handles(), 0u);
}

TEST_F(FakeWorldTest, AProcessEndsAtTheCallItWasToldAndNothingAfterHappens) {
  world_.folder(U16("C:\\t"));
  // Two more calls go through, "one" and "two"; the third fails, changes nothing and leaves the
  // process ended.
  launcher_.end_after(2);
  EXPECT_TRUE(launcher_.create_folder(U16("C:\\t\\one")).ok());
  EXPECT_TRUE(launcher_.create_folder(U16("C:\\t\\two")).ok());
  EXPECT_EQ(launcher_.create_folder(U16("C:\\t\\three")).error, fs_error::INVALID_HANDLE);
  EXPECT_TRUE(launcher_.ended());
  EXPECT_FALSE(world_.exists(U16("C:\\t\\three")));
  FsProcessState state;
  // To the other process an ended one looks like an id that was never given out.
  EXPECT_EQ(app_.process_state(launcher_id_, &state).error, fs_error::INVALID_PARAMETER);
}

TEST_F(FakeWorldTest, AMarkItsOwnerLeftIsAbandonedAndGoesWithItsLastHolder) {
  const Utf16* name = U16("Local\\onefile-take-over-0123456789abcdef");
  FsMark owned{}, watched{};
  bool existed = true;
  ASSERT_TRUE(launcher_.create_mark(name, true, &owned, &existed).ok());
  ASSERT_TRUE(app_.open_mark(name, &watched).ok());
  // Starts as an outcome not expected here, so timed_out must have been written by the wait.
  FsWait outcome = FsWait::acquired;
  ASSERT_TRUE(app_.wait_mark(watched, 30000, &outcome).ok());
  EXPECT_EQ(outcome, FsWait::timed_out);
  world_.end_process(launcher_id_);
  ASSERT_TRUE(app_.wait_mark(watched, 30000, &outcome).ok());
  EXPECT_EQ(outcome, FsWait::abandoned);
  // Released before it is closed because, as with a Windows mutex, an abandoned wait makes the
  // waiter the owner. The launcher's end did not remove the mark, since app_ still had it open.
  app_.release_mark(watched);
  app_.close_mark(watched);
  EXPECT_FALSE(world_.mark_exists(name));
}

TEST_F(FakeWorldTest, ProcessesShowTheirProgramsAndAReusedIdItsNewStart) {
  struct Ids final : FsProcessLister {
    std::vector<uint32_t> ids;
    bool take(uint32_t id) override {
      ids.push_back(id);
      return true;
    }
  } listed;
  ASSERT_TRUE(launcher_.list_processes(listed).ok());
  EXPECT_EQ(listed.ids, (std::vector<uint32_t>{launcher_id_, app_id_}));
  Utf16 image[260];
  size_t units = 0;
  ASSERT_TRUE(launcher_.process_image(app_id_, image, 260, &units).ok());
  EXPECT_EQ(Utf16Text(image, units), U16("C:\\Users\\u\\AppData\\Local\\Tool\\app.exe"));

  FsProcessState before;
  ASSERT_TRUE(launcher_.process_state(app_id_, &before).ok());
  world_.end_process(app_id_);
  // Without this step the clock could stand still between the two starts, and the reused id could
  // not be told from the old one by its start time.
  world_.advance(1000);
  world_.start_process(U16("C:\\other.exe"), app_id_);
  FsProcessState after;
  ASSERT_TRUE(launcher_.process_state(app_id_, &after).ok());
  EXPECT_GT(after.started, before.started);

  uint32_t guarded = world_.start_process(U16("C:\\Windows\\guarded.exe"), 0, true);
  // ACCESS_DENIED, not INVALID_PARAMETER: the process is there but does not let its state be read.
  EXPECT_EQ(launcher_.process_state(guarded, &after).error, fs_error::ACCESS_DENIED);
}

TEST_F(FakeWorldTest, ALinkLoopEndsInCantResolve) {
  world_.link(U16("C:\\t\\a"), U16("C:\\t\\b"), FakeLinkKind::folder_symlink);
  // Reaching x means passing a, which leads to b, which leads back to a. The lookup has to give up
  // with an error instead of going round.
  world_.link(U16("C:\\t\\b"), U16("C:\\t\\a"), FakeLinkKind::folder_symlink);
  FsInfo info;
  EXPECT_EQ(launcher_.path_info(U16("C:\\t\\a\\x"), &info).error, fs_error::CANT_RESOLVE_FILENAME);
}

TEST_F(FakeWorldTest, AJunctionIsAFolderLinkAndRemovedAsAFolder) {
  world_.file(U16("C:\\data\\keep.txt"), "kept");
  world_.link(U16("C:\\t\\j"), U16("C:\\data"), FakeLinkKind::junction);
  FsInfo info;
  ASSERT_TRUE(launcher_.path_info(U16("C:\\t\\j"), &info).ok());
  EXPECT_EQ(info.attributes & (PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT),
            PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT);
  // Carries the directory bit, so the call for files refuses it.
  EXPECT_EQ(launcher_.delete_file(U16("C:\\t\\j")).error, fs_error::ACCESS_DENIED);
  // Works although C:\\data is not empty: only the junction goes, and the file behind it is read
  // again below.
  EXPECT_TRUE(launcher_.remove_folder(U16("C:\\t\\j")).ok());
  EXPECT_EQ(world_.bytes(U16("C:\\data\\keep.txt")), "kept");
}

}  // namespace
