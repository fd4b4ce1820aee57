/*
 * Describes how a file system must behave as a table of cases that can run against different
 * FsScene implementations. An entry arranges files through the scene, makes its calls through
 * scene.fs() and returns an error code for the runner to compare with the expected one; an
 * optional last step then looks at what is left. The three steps work on the same scene in that
 * order, so a file held in the first two is still held in the last. The helpers take names
 * relative to the scene's root and turn handles, buffers and failures into plain values that can
 * be compared.
 */
#include "fs/file_system_cases.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace fs_error;

// Shares everything because a scene's holder may have the file open for writing, and an open that
// did not share writing would be refused beside it. Follows a link in the file's place.
constexpr FsOpen READ_SHARED = {FS_ACCESS_READ, FS_SHARE_ALL, FsCreate::open_existing, false,
                                false};
// Opens files and folders alike, and a link as itself. Reading attributes does not count in the
// sharing check, so this gets in even beside a holder that shares nothing.
constexpr FsOpen ATTRIBUTES_ONLY = {FS_ACCESS_READ_ATTRIBUTES, FS_SHARE_ALL,
                                    FsCreate::open_existing, true, true};
// Opens a link as itself, so the link is what gets deleted. Writing is not shared, so a holder
// with write access makes this open fail even if that holder shares deleting.
constexpr FsOpen FOR_DELETING = {FS_ACCESS_READ_ATTRIBUTES | FS_ACCESS_DELETE,
                                 FS_SHARE_READ | FS_SHARE_DELETE, FsCreate::open_existing, true,
                                 true};

// For ASCII names and readable failure messages. Units from 0x80 up all become '?', so two texts
// that differ only there compare as equal.
std::string as_text(const Utf16Text& text) {
  std::string out;
  for (Utf16 unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

// The handle starts zeroed because close is called on it even when the open failed. Only the
// open's error is returned.
uint32_t open_close(FsScene& scene, const Utf16Text& relative, const FsOpen& how) {
  FsHandle handle{};
  FsStatus status = scene.fs().open(scene.path(relative).c_str(), how, &handle);
  scene.fs().close(handle);
  return status.error;
}

// Any failure counts as absent, not only a missing name, so pair a check for false with one that
// shows where the content went.
bool present(FsScene& scene, const Utf16Text& relative) {
  FsInfo info;
  return scene.fs().path_info(scene.path(relative).c_str(), &info).ok();
}

std::string content(FsScene& scene, const Utf16Text& relative) {
  FsHandle handle{};
  if (!scene.fs().open(scene.path(relative).c_str(), READ_SHARED, &handle).ok()) return "<none>";
  std::string bytes;
  char piece[256];
  size_t got = 0;
  while (scene.fs().read(handle, piece, sizeof piece, &got).ok() && got > 0) {
    bytes.append(piece, got);
  }
  scene.fs().close(handle);
  return bytes;
}

// The final path of what `relative` opens as, without the "\\?\" in front.
Utf16Text final_of(FsScene& scene, const Utf16Text& relative, const FsOpen& how) {
  FsHandle handle{};
  if (!scene.fs().open(scene.path(relative).c_str(), how, &handle).ok()) return U16("<none>");
  Utf16 output[1024];
  size_t units = 0;
  FsStatus status = scene.fs().final_path(handle, output, 1024, &units);
  // Closed before the status is looked at, so the early return does not leave the file open for
  // the steps after it.
  scene.fs().close(handle);
  if (!status.ok()) return U16("<none>");
  Utf16Text path(output, units);
  // "\\\\?\\C:\\t\\a.txt" becomes "C:\\t\\a.txt", the form scene.path() gives. A text shorter than
  // four units simply does not match and is returned as it is.
  return path.compare(0, 4, U16("\\\\?\\")) == 0 ? path.substr(4) : path;
}

// A name's facts through a handle on it, not following a link in its place.
FsInfo own_info(FsScene& scene, const Utf16Text& relative) {
  // Zeroed so that a failed open gives no attributes, no tag and 0 links; checks for a set bit or
  // for one link then fail instead of reading garbage.
  FsInfo info{};
  FsHandle handle{};
  if (scene.fs().open(scene.path(relative).c_str(), ATTRIBUTES_ONLY, &handle).ok()) {
    scene.fs().info(handle, FS_INFO_REPARSE_TAG, &info);
    scene.fs().close(handle);
  }
  return info;
}

// The two lists run in step: the same index is the same entry. Names are copied by their unit
// count, and take() answers true each time so that the listing runs to its end.
struct Collect final : FsLister {
  std::vector<std::string> names;
  std::vector<uint32_t> attributes;
  bool take(const FsListed& entry) override {
    names.push_back(as_text(Utf16Text(entry.name, entry.units)));
    attributes.push_back(entry.info.attributes);
    return true;
  }
};

// Sorts a copy, so Collect's names keep their places beside the attributes. The order is by byte,
// capitals before small letters.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the error of the open or, if that worked, of the deletion. The deletion takes effect when
// the handle closes, which is why close comes before the return: the case's last step can then
// look for the name straight away.
uint32_t delete_through_handle(FsScene& scene, const Utf16Text& relative) {
  FsHandle handle{};
  FsStatus status = scene.fs().open(scene.path(relative).c_str(), FOR_DELETING, &handle);
  if (status.ok()) status = scene.fs().delete_opened(handle);
  scene.fs().close(handle);
  return status.error;
}

uint32_t rename_in(FsScene& scene, const Utf16Text& from, const Utf16Text& to, bool replace) {
  return scene.fs().rename(scene.path(from).c_str(), scene.path(to).c_str(), replace).error;
}

// The five bytes of "alpha" are what still_alpha and the cases that check a size of 5 count on.
void a_file(FsScene& scene) { scene.file(U16("a.txt"), "alpha"); }

// Different contents, so that after a rename the text under a.txt tells which of the two files
// stands there.
void a_file_and_another(FsScene& scene) {
  scene.file(U16("a.txt"), "alpha");
  scene.file(U16("b.tmp"), "bravo");
}

// Deleting is the one thing not shared, so renames and deletions are refused while still_alpha can
// read the file with the hold in place.
void a_held_file(FsScene& scene) {
  scene.file(U16("a.txt"), "alpha");
  scene.hold(U16("a.txt"), FS_SHARE_READ | FS_SHARE_WRITE);
}

void a_read_only_file(FsScene& scene) {
  scene.file(U16("a.txt"), "alpha");
  scene.read_only(U16("a.txt"));
}

// Makes dir by way of the file alone: a scene's file() has to make the folders above it.
void a_folder_with_a_file(FsScene& scene) { scene.file(U16("dir\\inner.txt"), "inner"); }

// What link() answers is dropped here and in the next one. That a case needs links is told by its
// last field, which is true in each case arranged by these two.
void a_file_outside_and_a_link_to_it(FsScene& scene) {
  scene.file(U16("outside\\kept.txt"), "kept");
  scene.folder(U16("app"));
  scene.link(U16("app\\link.txt"), U16("outside\\kept.txt"), FakeLinkKind::file_symlink);
}

void a_folder_outside_and_a_link_to_it(FsScene& scene) {
  scene.file(U16("outside\\kept.txt"), "kept");
  scene.folder(U16("app"));
  scene.link(U16("app\\linked"), U16("outside"), FakeLinkKind::folder_symlink);
}

// For cases that start from an empty root. The runner calls the first step without a null check,
// unlike the last one, so the field cannot be left null.
void nothing(FsScene&) {}

// Follows refused calls, to show that they left the content alone. It opens the file for reading,
// so it cannot follow a hold that does not share reading.
void still_alpha(FsScene& scene) { EXPECT_EQ(content(scene, U16("a.txt")), "alpha"); }

void outside_kept(FsScene& scene) { EXPECT_EQ(content(scene, U16("outside\\kept.txt")), "kept"); }

// The fields are the name, the first step, the calls, the expected error with 0 for success, a
// check afterwards or null, a note on where Wine differs or null, and whether links are needed.
// Names turn into test names through case_test_name, so two of them must not differ only in case
// at word starts, spaces or punctuation.
const std::vector<FsCase> CASES = {
    // Names
    {"a missing name is FILE_NOT_FOUND", nothing,
     [](FsScene& s) { return open_close(s, U16("missing.txt"), READ_SHARED); }, FILE_NOT_FOUND,
     nullptr, nullptr, false},
    {"a name under a missing folder is PATH_NOT_FOUND", nothing,
     [](FsScene& s) { return open_close(s, U16("missing\\a.txt"), READ_SHARED); }, PATH_NOT_FOUND,
     nullptr, nullptr, false},
    {"a path through a file is PATH_NOT_FOUND", a_file,
     [](FsScene& s) { return open_close(s, U16("a.txt\\b.txt"), READ_SHARED); }, PATH_NOT_FOUND,
     nullptr, nullptr, false},
    {"nothing is made through a file", a_file,
     [](FsScene& s) {
       // create_always makes whatever is missing at the end of a path, so only the file standing
       // in the middle can be the reason for the refusal.
       FsOpen how = {FS_ACCESS_WRITE, 0, FsCreate::create_always, false, false};
       return open_close(s, U16("a.txt\\b.txt"), how);
     },
     PATH_NOT_FOUND, still_alpha, nullptr, false},
    {"no folder is made through a file", a_file,
     [](FsScene& s) { return s.fs().create_folder(s.path(U16("a.txt\\sub")).c_str()).error; },
     PATH_NOT_FOUND, still_alpha, nullptr, false},
    {"names compare in either case and keep their letters", a_folder_with_a_file,
     [](FsScene& s) {
       // Opened as DIR\\Inner.TXT, the final path still comes back as dir\\inner.txt, the letters
       // it was made with. The second open tries yet another spelling.
       Utf16Text final_path = final_of(s, U16("DIR\\Inner.TXT"), READ_SHARED);
       EXPECT_EQ(as_text(final_path), as_text(s.path(U16("dir\\inner.txt"))));
       return open_close(s, U16("DIR\\INNER.txt"), READ_SHARED);
     },
     0, nullptr, nullptr, false},
    {"a folder opens only where folders are asked for", a_folder_with_a_file,
     [](FsScene& s) { return open_close(s, U16("dir"), READ_SHARED); }, ACCESS_DENIED, nullptr,
     nullptr, false},
    {"a new file where one stands is FILE_EXISTS", a_file,
     [](FsScene& s) {
       // The code differs from the one a folder gets: create_new over a file says FILE_EXISTS,
       // create_folder over a folder ALREADY_EXISTS.
       FsOpen how = {FS_ACCESS_WRITE, 0, FsCreate::create_new, false, false};
       return open_close(s, U16("a.txt"), how);
     },
     FILE_EXISTS, still_alpha, nullptr, false},
    {"a folder where one stands is ALREADY_EXISTS", a_folder_with_a_file,
     [](FsScene& s) { return s.fs().create_folder(s.path(U16("dir")).c_str()).error; },
     ALREADY_EXISTS, nullptr, nullptr, false},
    {"a hidden file is not made again over", a_file,
     [](FsScene& s) {
       // The file is not read-only; hidden alone is enough, because Windows refuses create_always
       // over a hidden file when the call does not ask for that attribute. still_alpha shows it
       // was not emptied first.
       s.hidden(U16("a.txt"));
       FsOpen how = {FS_ACCESS_WRITE, 0, FsCreate::create_always, false, false};
       return open_close(s, U16("a.txt"), how);
     },
     ACCESS_DENIED, still_alpha, "Wine makes a hidden file again over", false},

    // Sharing
    {"a held file cannot be renamed without delete sharing", a_held_file,
     [](FsScene& s) { return rename_in(s, U16("a.txt"), U16("c.txt"), false); }, SHARING_VIOLATION,
     still_alpha, nullptr, false},
    {"a held file cannot be deleted without delete sharing", a_held_file,
     [](FsScene& s) { return s.fs().delete_file(s.path(U16("a.txt")).c_str()).error; },
     SHARING_VIOLATION, still_alpha, nullptr, false},
    {"a held file cannot be opened for deleting without delete sharing", a_held_file,
     [](FsScene& s) { return delete_through_handle(s, U16("a.txt")); }, SHARING_VIOLATION,
     still_alpha, nullptr, false},
    {"a file held with delete sharing can be renamed", a_file,
     [](FsScene& s) {
       // A rename needs delete access to the file, and this share grants it. The holder's handle
       // stays open and goes along to the new name, where the last step reads the content beside
       // it.
       s.hold(U16("a.txt"), FS_SHARE_ALL);
       return rename_in(s, U16("a.txt"), U16("c.txt"), false);
     },
     0,
     [](FsScene& s) {
       EXPECT_FALSE(present(s, U16("a.txt")));
       EXPECT_EQ(content(s, U16("c.txt")), "alpha");
     },
     nullptr, false},
    {"a file held without read sharing cannot be read", a_file,
     [](FsScene& s) {
       // Nothing is shared, so the content cannot be read afterwards either, and the case has no
       // last step.
       s.hold(U16("a.txt"), 0);
       return open_close(s, U16("a.txt"), READ_SHARED);
     },
     SHARING_VIOLATION, nullptr, nullptr, false},
    {"a held file's attributes can be read whatever its sharing", a_file,
     [](FsScene& s) {
       // The same hold that refuses reading in the case above lets this open through, since only
       // attributes are asked for.
       s.hold(U16("a.txt"), 0);
       return open_close(s, U16("a.txt"), ATTRIBUTES_ONLY);
     },
     0, nullptr, nullptr, false},
    {"a held file cannot be replaced", a_file_and_another,
     [](FsScene& s) {
       // Even full sharing does not help a file that is to be replaced, and the code is
       // ACCESS_DENIED, not the SHARING_VIOLATION of a hold that withholds deleting.
       s.hold(U16("a.txt"), FS_SHARE_ALL);
       return rename_in(s, U16("b.tmp"), U16("a.txt"), true);
     },
     ACCESS_DENIED, still_alpha, nullptr, false},
    {"a folder with a held file below cannot be renamed", a_folder_with_a_file,
     [](FsScene& s) {
       // The file shares everything, so the refusal comes from a handle being open somewhere below
       // the folder, not from its sharing.
       s.hold(U16("dir\\inner.txt"), FS_SHARE_ALL);
       return rename_in(s, U16("dir"), U16("moved"), false);
     },
     ACCESS_DENIED, [](FsScene& s) { EXPECT_TRUE(present(s, U16("dir\\inner.txt"))); },
     "Wine renames a folder with a file held open below it", false},

    // Read-only files
    {"a read-only file cannot be deleted by name", a_read_only_file,
     [](FsScene& s) { return s.fs().delete_file(s.path(U16("a.txt")).c_str()).error; },
     ACCESS_DENIED, still_alpha, nullptr, false},
    {"a read-only file cannot be deleted through a handle", a_read_only_file,
     [](FsScene& s) { return delete_through_handle(s, U16("a.txt")); }, ACCESS_DENIED, still_alpha,
     nullptr, false},
    {"a read-only file cannot be replaced", a_read_only_file,
     [](FsScene& s) {
       // Made here because the first step gives only a.txt, the read-only target. The attribute
       // that matters is the target's, not that of the file being moved.
       s.file(U16("b.tmp"), "bravo");
       return rename_in(s, U16("b.tmp"), U16("a.txt"), true);
     },
     ACCESS_DENIED, still_alpha, "Wine replaces a read-only file", false},
    {"a read-only file cannot be opened for writing", a_read_only_file,
     [](FsScene& s) {
       // Nobody holds the file and everything is shared, which leaves the read-only attribute as
       // the only reason to refuse.
       FsOpen how = {FS_ACCESS_WRITE, FS_SHARE_ALL, FsCreate::open_existing, false, false};
       return open_close(s, U16("a.txt"), how);
     },
     ACCESS_DENIED, still_alpha, "Wine, run as root here, opens a read-only file for writing",
     false},
    {"a read-only file can be renamed", a_read_only_file,
     [](FsScene& s) { return rename_in(s, U16("a.txt"), U16("c.txt"), false); }, 0,
     [](FsScene& s) {
       EXPECT_EQ(content(s, U16("c.txt")), "alpha");
       // The attribute goes along with the rename. If c.txt could not be opened, own_info would
       // give 0 and this check would fail.
       EXPECT_NE(own_info(s, U16("c.txt")).attributes & PATH_ATTRIBUTE_READ_ONLY, 0u);
     },
     nullptr, false},

    // Renames, deletions
    {"a rename does not replace without being asked to", a_file_and_another,
     [](FsScene& s) { return rename_in(s, U16("b.tmp"), U16("a.txt"), false); }, ALREADY_EXISTS,
     still_alpha, nullptr, false},
    {"a rename replaces when asked to", a_file_and_another,
     [](FsScene& s) { return rename_in(s, U16("b.tmp"), U16("A.TXT"), true); }, 0,
     [](FsScene& s) {
       // The target was named A.TXT, so this also shows that the replaced file is found in either
       // case and no second one was made beside it.
       EXPECT_EQ(content(s, U16("a.txt")), "bravo");
       EXPECT_FALSE(present(s, U16("b.tmp")));
     },
     nullptr, false},
    {"a rename into a missing folder is PATH_NOT_FOUND", a_file,
     [](FsScene& s) { return rename_in(s, U16("a.txt"), U16("missing\\a.txt"), false); },
     PATH_NOT_FOUND, still_alpha, nullptr, false},
    {"a file deleted through its handle is gone once closed", a_file,
     [](FsScene& s) { return delete_through_handle(s, U16("a.txt")); }, 0,
     [](FsScene& s) { EXPECT_FALSE(present(s, U16("a.txt"))); }, nullptr, false},
    {"a folder that holds a file is not deleted through its handle", a_folder_with_a_file,
     [](FsScene& s) { return delete_through_handle(s, U16("dir")); }, DIR_NOT_EMPTY,
     [](FsScene& s) { EXPECT_TRUE(present(s, U16("dir\\inner.txt"))); }, nullptr, false},
    {"a folder that holds a file is not removed", a_folder_with_a_file,
     [](FsScene& s) { return s.fs().remove_folder(s.path(U16("dir")).c_str()).error; },
     DIR_NOT_EMPTY, nullptr, nullptr, false},
    {"a file is not removed as a folder", a_file,
     [](FsScene& s) { return s.fs().remove_folder(s.path(U16("a.txt")).c_str()).error; }, DIRECTORY,
     still_alpha, nullptr, false},
    {"a folder is not deleted as a file", a_folder_with_a_file,
     [](FsScene& s) { return s.fs().delete_file(s.path(U16("dir")).c_str()).error; }, ACCESS_DENIED,
     nullptr, nullptr, false},

    // Links
    {"a link is followed on the way: the final path is its target's",
     a_folder_outside_and_a_link_to_it,
     [](FsScene& s) {
       // app\\linked leads to outside, so app\\linked\\kept.txt opens outside\\kept.txt, and the
       // final path names that place with no trace of the link.
       EXPECT_EQ(as_text(final_of(s, U16("app\\linked\\kept.txt"), READ_SHARED)),
                 as_text(s.path(U16("outside\\kept.txt"))));
       return open_close(s, U16("app\\linked\\kept.txt"), READ_SHARED);
     },
     0, nullptr, nullptr, true},
    {"a link in a file's place is followed where asked", a_file_outside_and_a_link_to_it,
     [](FsScene& s) {
       EXPECT_EQ(content(s, U16("app\\link.txt")), "kept");
       EXPECT_EQ(as_text(final_of(s, U16("app\\link.txt"), READ_SHARED)),
                 as_text(s.path(U16("outside\\kept.txt"))));
       // The checks above are the whole case; 0 only meets the expected field.
       return 0u;
     },
     0, nullptr, nullptr, true},
    {"a link opened as itself shows as a reparse point", a_file_outside_and_a_link_to_it,
     [](FsScene& s) {
       // Opened without following, so the facts are the link's own; the tag tells a symbolic link
       // from other kinds of reparse point.
       FsInfo info = own_info(s, U16("app\\link.txt"));
       EXPECT_NE(info.attributes & FS_ATTRIBUTE_REPARSE_POINT, 0u);
       EXPECT_EQ(info.reparse_tag, PATH_REPARSE_TAG_SYMLINK);
       return open_close(s, U16("app\\link.txt"), ATTRIBUTES_ONLY);
     },
     0, nullptr, "Wine shows a Unix link as what it leads to", true},
    {"a link deleted through its handle goes, and what it leads to stays",
     a_file_outside_and_a_link_to_it,
     [](FsScene& s) { return delete_through_handle(s, U16("app\\link.txt")); }, 0,
     [](FsScene& s) {
       EXPECT_FALSE(present(s, U16("app\\link.txt")));
       // The missing name alone would not tell whether the link or its target was deleted; the
       // target still holding its text does.
       outside_kept(s);
     },
     "Wine deletes what a Unix link leads to through the link's handle", true},
    {"a link deleted by name goes, and what it leads to stays", a_file_outside_and_a_link_to_it,
     [](FsScene& s) { return s.fs().delete_file(s.path(U16("app\\link.txt")).c_str()).error; }, 0,
     [](FsScene& s) {
       EXPECT_FALSE(present(s, U16("app\\link.txt")));
       outside_kept(s);
     },
     "Wine deletes what a Unix link leads to", true},
    {"a link renamed goes as itself", a_file_outside_and_a_link_to_it,
     [](FsScene& s) { return rename_in(s, U16("app\\link.txt"), U16("app\\moved.txt"), false); }, 0,
     [](FsScene& s) {
       // Still leads to its target under the new name, and the target has not moved from its own
       // place.
       EXPECT_EQ(content(s, U16("app\\moved.txt")), "kept");
       outside_kept(s);
     },
     "Wine renames what a Unix link leads to", true},

    // Listings
    {"a listing gives every entry but the dots, with its kind", a_folder_with_a_file,
     [](FsScene& s) {
       // Puts a file beside dir, so the listing has one entry of each kind to tell apart.
       s.file(U16("b.txt"), "bravo");
       Collect found;
       FsStatus status = s.fs().list(s.path(U16("")).c_str(), nullptr, FS_LIST_LARGE_FETCH, found);
       // Compared as a whole, so "." or ".." in the listing would make it fail.
       EXPECT_EQ(sorted(found.names), (std::vector<std::string>{"b.txt", "dir"}));
       for (size_t i = 0; i < found.names.size(); ++i) {
         // Uses the names in the order they came, not the sorted copy, since attributes[i] belongs
         // to that order.
         EXPECT_EQ((found.attributes[i] & PATH_ATTRIBUTE_DIRECTORY) != 0, found.names[i] == "dir");
       }
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"a listing by prefix compares in either case", a_file,
     [](FsScene& s) {
       s.file(U16("A.txt.tmp42"), "temporary");
       s.file(U16("b.txt"), "bravo");
       Collect found;
       FsStatus status = s.fs().list(s.path(U16("")).c_str(), U16("a.TXT"), 0, found);
       // a.TXT fits a.txt itself and A.txt.tmp42 but not b.txt. 'A' sorts before 'a', which puts
       // the longer name first.
       EXPECT_EQ(sorted(found.names), (std::vector<std::string>{"A.txt.tmp42", "a.txt"}));
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"a listing by a prefix nothing has lists nothing", a_file,
     [](FsScene& s) {
       Collect found;
       FsStatus status = s.fs().list(s.path(U16("")).c_str(), U16("zz"), 0, found);
       // Finding nothing in a folder that exists is a success with no entries, not an error.
       EXPECT_TRUE(found.names.empty());
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"a missing folder's listing is PATH_NOT_FOUND", nothing,
     [](FsScene& s) {
       Collect found;
       // A missing folder is PATH_NOT_FOUND here, although opening a missing name directly under
       // the root is FILE_NOT_FOUND.
       return s.fs().list(s.path(U16("missing")).c_str(), nullptr, 0, found).error;
     },
     PATH_NOT_FOUND, nullptr, nullptr, false},
    {"a file's listing is PATH_NOT_FOUND", a_file,
     [](FsScene& s) {
       Collect found;
       return s.fs().list(s.path(U16("a.txt")).c_str(), nullptr, 0, found).error;
     },
     PATH_NOT_FOUND, nullptr, "Wine says INVALID_NAME", false},

    // Facts and times
    {"a time set through a handle is what the facts say", a_file,
     [](FsScene& s) {
       FsHandle handle{};
       FsOpen how = {FS_ACCESS_WRITE_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing, false,
                     false};
       FsStatus status = s.fs().open(s.path(U16("a.txt")).c_str(), how, &handle);
       if (status.ok()) status = s.fs().set_times(handle, 0, 133000000000000000);
       // Closed first, so the facts below are asked by name with no handle left open.
       s.fs().close(handle);
       FsInfo info;
       EXPECT_TRUE(s.fs().path_info(s.path(U16("a.txt")).c_str(), &info).ok());
       EXPECT_EQ(info.last_write, 133000000000000000u);
       EXPECT_EQ(info.size, 5u);
       EXPECT_EQ(info.attributes & (PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT), 0u);
       // Asked through a handle, unlike the facts above; a file just made has one name and so one
       // link.
       EXPECT_EQ(own_info(s, U16("a.txt")).links, 1u);
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"what is written is read back", nothing,
     [](FsScene& s) {
       FsHandle handle{};
       FsOpen how = {FS_ACCESS_WRITE, 0, FsCreate::create_always, false, false};
       FsStatus status = s.fs().open(s.path(U16("new.txt")).c_str(), how, &handle);
       size_t written = 0;
       if (status.ok()) status = s.fs().write(handle, "written", 7, &written);
       // The file was opened with nothing shared, so it has to be closed before the last step can
       // open it for reading.
       s.fs().close(handle);
       EXPECT_EQ(written, 7u);
       return status.error;
     },
     0, [](FsScene& s) { EXPECT_EQ(content(s, U16("new.txt")), "written"); }, nullptr, false},
    {"a final path that does not fit is INSUFFICIENT_BUFFER", a_file,
     [](FsScene& s) {
       FsHandle handle{};
       FsStatus status = s.fs().open(s.path(U16("a.txt")).c_str(), READ_SHARED, &handle);
       // Too small on purpose: under the root C:\\t the path takes 10 units even without "\\\\?\\"
       // in front.
       Utf16 output[8];
       size_t units = 0;
       if (status.ok()) status = s.fs().final_path(handle, output, 8, &units);
       s.fs().close(handle);
       return status.error;
     },
     INSUFFICIENT_BUFFER, nullptr, nullptr, false},

    // Marks and processes
    {"a mark nobody holds is FILE_NOT_FOUND", nothing,
     [](FsScene& s) {
       // Zeroed because close_mark is called on it although the open is expected to fail.
       FsMark mark{};
       FsStatus status = s.fs().open_mark(U16("Local\\onefile-seam-case-none"), &mark);
       s.fs().close_mark(mark);
       return status.error;
     },
     FILE_NOT_FOUND, nullptr, nullptr, false},
    {"a mark made twice says it was there; it goes with its last holder", nothing,
     [](FsScene& s) {
       const Utf16* name = U16("Local\\onefile-seam-case-twice");
       FsMark first{}, second{}, again{};
       // Each flag starts as the opposite of what is expected, so a call that did not write it
       // would be noticed.
       bool existed_first = true, existed_second = false;
       FsStatus status = s.fs().create_mark(name, true, &first, &existed_first);
       EXPECT_TRUE(s.fs().create_mark(name, false, &second, &existed_second).ok());
       EXPECT_FALSE(existed_first);
       EXPECT_TRUE(existed_second);
       // The first was made as owned, so it is released before it is closed. The mark then lives
       // on through the second, and once that is closed too the name can no longer be opened.
       s.fs().release_mark(first);
       s.fs().close_mark(first);
       s.fs().close_mark(second);
       EXPECT_EQ(s.fs().open_mark(name, &again).error, FILE_NOT_FOUND);
       s.fs().close_mark(again);
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"this process is listed with its program's path", nothing,
     [](FsScene& s) {
       struct Ids final : FsProcessLister {
         std::vector<uint32_t> ids;
         bool take(uint32_t id) override {
           ids.push_back(id);
           return true;
         }
       } listed;
       FsStatus status = s.fs().list_processes(listed);
       uint32_t self = s.fs().own_process_id();
       // Only looked for among the ids: on a real system many other processes are listed with it.
       EXPECT_NE(std::find(listed.ids.begin(), listed.ids.end(), self), listed.ids.end());
       Utf16 image[1024];
       size_t units = 0;
       EXPECT_TRUE(s.fs().process_image(self, image, 1024, &units).ok());
       EXPECT_EQ(as_text(Utf16Text(image, units)), as_text(s.own_image()));
       FsProcessState state;
       EXPECT_TRUE(s.fs().process_state(self, &state).ok());
       EXPECT_TRUE(state.running);
       EXPECT_TRUE(state.started_known);
       // Equal is allowed, as a clock that does not move between the start and this call gives the
       // same time twice.
       EXPECT_LE(state.started, s.fs().system_time());
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"an id that names no process is INVALID_PARAMETER", nothing,
     [](FsScene& s) {
       FsProcessState state;
       return s.fs().process_state(0x7FFFFFF0, &state).error;
     },
     INVALID_PARAMETER, nullptr, nullptr, false},

    // What the unpack's writing asks beside
    {"a name's attributes alone tell a file from a folder", a_folder_with_a_file,
     [](FsScene& s) {
       // missing starts at 1 and has to come back as 0, so a failed call clears its output instead
       // of leaving what was there.
       uint32_t folder = 0, missing = 1;
       EXPECT_TRUE(s.fs().attributes(s.path(U16("dir")).c_str(), &folder).ok());
       EXPECT_NE(folder & PATH_ATTRIBUTE_DIRECTORY, 0u);
       EXPECT_EQ(s.fs().attributes(s.path(U16("dir\\missing")).c_str(), &missing).error,
                 FILE_NOT_FOUND);
       EXPECT_EQ(missing, 0u);
       uint32_t file = 0;
       FsStatus status = s.fs().attributes(s.path(U16("dir\\inner.txt")).c_str(), &file);
       EXPECT_EQ(file & (PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT), 0u);
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"a content read once from its start has the size the handle says", a_file,
     [](FsScene& s) {
       FsHandle handle{};
       // The hint that the file is read from start to end travels in the access bits; it must not
       // change what is read.
       FsOpen how = {FS_ACCESS_READ | FS_ACCESS_SEQUENTIAL, FS_SHARE_ALL, FsCreate::open_existing,
                     false, false};
       FsStatus status = s.fs().open(s.path(U16("a.txt")).c_str(), how, &handle);
       uint64_t size = 0;
       if (status.ok()) status = s.fs().size(handle, &size);
       // Larger than the five bytes of the file, so a single read takes them all and got must come
       // out as 5, the size the handle gave before.
       char bytes[16] = {};
       size_t got = 0;
       if (status.ok()) status = s.fs().read(handle, bytes, sizeof bytes, &got);
       s.fs().close(handle);
       EXPECT_EQ(size, 5u);
       EXPECT_EQ(std::string(bytes, got), "alpha");
       return status.error;
     },
     0, nullptr, nullptr, false},
    {"the time since the system started goes on over a wait", nothing,
     [](FsScene& s) {
       uint64_t before = s.fs().milliseconds_since_boot();
       uint64_t now = s.fs().system_time();
       EXPECT_GT(before, 0u);
       // Milliseconds times 10000 are units of 100 nanoseconds, the scale of system_time(), so the
       // two can be compared. It would fail if either clock used another unit.
       EXPECT_LT(before * 10000, now) << "the system started after 1601";
       // Windows' tick count moves in steps of about 10 to 16 ms, so 40 is long enough for it to
       // have grown. In a world with its own clock the sleep itself has to move the time on.
       s.fs().sleep(40);
       EXPECT_GT(s.fs().milliseconds_since_boot(), before);
       return 0u;
     },
     0, nullptr, nullptr, false},
};

}  // namespace

// The table is filled during this file's static initialisation, so code that runs during another
// file's must not read it.
const std::vector<FsCase>& file_system_cases() { return CASES; }

// googletest takes only letters, digits and underscores in a parameter's name and needs each to be
// unique. Other characters are dropped and the next letter is raised: "a missing name is
// FILE_NOT_FOUND" becomes "AMissingNameIsFILENOTFOUND". An apostrophe ends a word too, so "file's"
// becomes "FileS".
std::string case_test_name(const FsCase& entry) {
  std::string name;
  bool upper = true;
  for (const char* c = entry.name; *c != 0; ++c) {
    bool word = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!word) {
      upper = true;
      continue;
    }
    // Only a small letter at the start of a word changes; 0x20 is the distance between the two
    // cases in ASCII. Capitals and digits pass as they are, and a digit at the start uses up the
    // raise.
    name += upper && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 0x20) : *c;
    upper = false;
  }
  return name;
}
