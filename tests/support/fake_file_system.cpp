/*
 * Keeps a model of Windows drives, links, open handles, processes and named marks in memory, under
 * one recursive lock and with a clock of its own. FakeWorld holds that shared state and lets a
 * caller arrange and look at it directly, past all access checks. FakeFileSystem is the view of
 * one process: a call takes the lock through enter(), is counted by alive(), resolves its path
 * with find() and then checks access, sharing and pending deletions before it changes a node.
 * Nodes and handles are named by index, and their slots stay in place after a deletion or a close.
 * When a process's calls run out, its handles close as they would at its death.
 */
#include "support/fake_file_system.h"

#include <algorithm>
#include <cstring>

namespace {

// Bounds nested link targets, so a link that leads back to itself ends with an error and not with
// endless recursion in find().
constexpr int LINK_DEPTH = 32;
constexpr uint64_t MONDAY_MORNING = 134435268000000000;  // 2027-01-04 09:00 UTC
// Times count in units of 100 nanoseconds, so 10000 of them make a millisecond.
constexpr uint64_t TICKS_PER_MS = 10000;
// The machine was started an hour before the clock's Monday morning.
constexpr uint64_t BOOTED_BEFORE = 3600000 * TICKS_PER_MS;
// The kinds of access that take part in sharing. An open that asks for none of these, such as one
// for writing attributes alone, neither blocks others nor is blocked.
constexpr uint32_t DATA_ACCESS =
    FS_ACCESS_READ | FS_ACCESS_LIST | FS_ACCESS_WRITE | FS_ACCESS_DELETE;
// The bits that set_attributes() stores. The directory and reparse point bits are left out because
// attributes_of() derives them from the node's kind, so the two cannot disagree.
constexpr uint32_t SET_ATTRIBUTES =
    PATH_ATTRIBUTE_READ_ONLY | FS_ATTRIBUTE_HIDDEN | FS_ATTRIBUTE_SYSTEM | FS_ATTRIBUTE_ARCHIVE;

// The system's letter case: ASCII and Latin-1 letters, as its upcase table has them.
Utf16 folded_unit(Utf16 unit) {
  // Capitals stand 0x20 below their small letters: 'a' (0x61) becomes 0x41.
  if (unit >= U16('a') && unit <= U16('z')) return static_cast<Utf16>(unit - 0x20);
  // 0xE9 becomes 0xC9 in the same way. 0xF7 is the division sign, and 0x20 below it stands the
  // multiplication sign, so it must stay as it is. 0xFF is left out since its capital lies outside
  // Latin-1.
  if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<Utf16>(unit - 0x20);
  return unit;
}

// Gives the key under which a child or a drive is stored and looked up. A node keeps its name as
// it was spelled, so lookups ignore case while listings and paths show the original letters.
Utf16Text folded(const Utf16Text& name) {
  Utf16Text out = name;
  for (Utf16& unit : out) unit = folded_unit(unit);
  return out;
}

// Tells whether one part of a path holds a control character or a reserved one. The backslash is
// not tested, as split_path() has already cut there. The drive part must not be passed in, since
// its colon would fail.
bool invalid_name(const Utf16Text& name) {
  for (Utf16 unit : name) {
    if (unit < 0x20 || unit == U16('<') || unit == U16('>') || unit == U16(':') ||
        unit == U16('"') || unit == U16('/') || unit == U16('|') || unit == U16('?') ||
        unit == U16('*')) {
      return true;
    }
  }
  return false;
}

// "C:\a\b" as {"C:", "a", "b"}; a "\\?\" in front is the same path. False for what is not a
// full path of a drive.
bool split_path(const Utf16Text& path, std::vector<Utf16Text>* parts) {
  // Dots are resolved here on the text alone, before any link is followed: "C:\a\..\b" gives
  // {"C:", "b"} even if a is a link or does not exist.
  parts->clear();
  Utf16Text rest = path;
  if (rest.size() >= 4 && rest[0] == U16('\\') && rest[1] == U16('\\') && rest[2] == U16('?') &&
      rest[3] == U16('\\')) {
    rest = rest.substr(4);
  }
  // A null path arrives as empty text and fails here, as do relative paths and "\\server\share".
  if (rest.size() < 2 || rest[1] != U16(':')) return false;
  size_t start = 0;
  // The index runs one past the end, so the last part is cut off like the others without a
  // separator behind it.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != U16('\\')) continue;
    Utf16Text part = rest.substr(start, i - start);
    start = i + 1;
    if (part.empty()) {
      // A separator at the end names the same folder.
      if (i == rest.size() && !parts->empty()) continue;
      // An empty part in the middle, as in "C:\a\\b", makes the whole path invalid.
      return false;
    }
    if (part == U16(".")) continue;
    if (part == U16("..")) {
      // The drive itself stays, so ".." at the root leads to the root.
      if (parts->size() > 1) parts->pop_back();
      continue;
    }
    parts->push_back(part);
  }
  return !parts->empty();
}

// Lets the calls take a null pointer for an empty text: a null prefix in list() matches every
// name, and a null path fails in split_path().
Utf16Text text_of(const Utf16* text) { return text == nullptr ? Utf16Text() : Utf16Text(text); }

FsStatus fail(uint32_t error) { return {error}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The world

FakeWorld::FakeWorld() : clock_(MONDAY_MORNING), boot_(MONDAY_MORNING - BOOTED_BEFORE) {
  // A parent of -1 marks the root of a drive. Walks up the tree end there, and renaming, removing
  // or erasing such a node is refused.
  int root = make_node(Kind::folder, -1, U16("C:"));
  drives_[U16("C:")] = root;
}

// Adds a node and returns its index. An entry with the same folded name would be overwritten in
// the parent's map, so whatever stands there must be unlinked first. The index stays good
// afterwards, since deleted nodes are marked and not taken out of nodes_.
int FakeWorld::make_node(Kind kind, int parent, const Utf16Text& name) {
  Node node{};
  node.kind = kind;
  node.name = name;
  node.parent = parent;
  node.attributes = kind == Kind::file ? FS_ATTRIBUTE_ARCHIVE : 0;
  node.created = node.last_write = tick();
  node.hard_links = 1;
  // A value for link() to replace. It has no effect on files and folders, since link_kind is
  // consulted for links alone.
  node.link_kind = FakeLinkKind::file_symlink;
  nodes_.push_back(node);
  int at = static_cast<int>(nodes_.size() - 1);
  if (parent >= 0) {
    nodes_[parent].children[folded(name)] = at;
    touch(parent);
  }
  return at;
}

// Takes a node and everything below it out of the tree. The node itself stays in nodes_ with its
// bytes, so a handle still open on it can go on reading, while final_path() reports it as not
// found.
void FakeWorld::unlink(int node) {
  if (nodes_[node].gone) return;
  std::map<Utf16Text, int> children;
  // Each child erases itself from its parent's map. Moving the map out first keeps that from
  // invalidating the loop over it.
  children.swap(nodes_[node].children);
  for (const auto& child : children) unlink(child.second);
  Node& gone = nodes_[node];
  gone.gone = true;
  if (gone.parent >= 0) {
    nodes_[gone.parent].children.erase(folded(gone.name));
    touch(gone.parent);
  }
}

// Folder symlinks and junctions count as folders here, which decides both the directory attribute
// and whether remove_folder() or delete_file() applies to them.
bool FakeWorld::folder_like(const Node& node) const {
  return node.kind == Kind::folder ||
         (node.kind == Kind::link && node.link_kind != FakeLinkKind::file_symlink);
}

// Adds the bits that follow from the node's kind to the stored ones. The "normal" attribute stands
// alone: it is returned when there is nothing else to report, as for a file whose archive bit was
// cleared.
uint32_t FakeWorld::attributes_of(const Node& node) const {
  uint32_t attributes = node.attributes;
  if (folder_like(node)) attributes |= PATH_ATTRIBUTE_DIRECTORY;
  if (node.kind == Kind::link) attributes |= FS_ATTRIBUTE_REPARSE_POINT;
  return attributes == 0 ? FS_ATTRIBUTE_NORMAL : attributes;
}

// unlink() erases a node from its parent's map, so what is left is live. A child that waits for
// its last handle to close still counts and keeps its folder from being removed.
bool FakeWorld::live_children(const Node& node) const { return !node.children.empty(); }

// Looks at the handles of all processes, whatever access and sharing they were opened with.
bool FakeWorld::handles_on(int node) const {
  for (const Handle& handle : handles_) {
    if (handle.live && handle.node == node) return true;
  }
  return false;
}

// Walks up from the parent of each open node, so a handle on the folder itself does not count, but
// one any number of levels below it does.
bool FakeWorld::open_below(int folder) const {
  for (const Handle& handle : handles_) {
    if (!handle.live) continue;
    for (int at = nodes_[handle.node].parent; at >= 0; at = nodes_[at].parent) {
      if (at == folder) return true;
    }
  }
  return false;
}

// Opens without any access to the content take no part; the others must each allow what the
// other asks.
bool FakeWorld::sharing_allows(int node, uint32_t access, uint32_t share) const {
  if ((access & DATA_ACCESS) == 0) return true;
  for (const Handle& other : handles_) {
    if (!other.live || other.node != node || (other.access & DATA_ACCESS) == 0) continue;
    // Tells whether one side asks for something the other side's share mode does not grant.
    auto forbids = [](uint32_t asked, uint32_t allowed) {
      return ((asked & (FS_ACCESS_READ | FS_ACCESS_LIST)) && !(allowed & FS_SHARE_READ)) ||
             ((asked & FS_ACCESS_WRITE) && !(allowed & FS_SHARE_WRITE)) ||
             ((asked & FS_ACCESS_DELETE) && !(allowed & FS_SHARE_DELETE));
    };
    // The check runs both ways. With a reader open that shares reading alone, a new open for
    // writing fails on the first test. A new reader that shares nothing fails on the second,
    // because the first reader's access is not allowed by it.
    if (forbids(access, other.share) || forbids(other.access, share)) return false;
  }
  return true;
}

// Walks a path from its drive down. Links in the middle are followed in any case, one at the end
// if follow_last is set. Once the last name is reached, parent and leaf are filled even if nothing
// stands there, and callers that create or rename build on that. They describe the name as given,
// also when node is what a link leads to.
FakeWorld::Found FakeWorld::find(const Utf16Text& path, bool follow_last, int depth) const {
  Found found{{fs_error::PATH_NOT_FOUND}, -1, -1, Utf16Text()};
  std::vector<Utf16Text> parts;
  if (!split_path(path, &parts)) {
    found.status = fail(fs_error::INVALID_NAME);
    return found;
  }
  auto drive = drives_.find(folded(parts[0]));
  // An unknown drive fails with the status set at the start, path not found.
  if (drive == drives_.end()) return found;
  int at = drive->second;
  // For a bare drive the parent stays -1 and the leaf empty, which is how rename() recognises a
  // root as its target.
  if (parts.size() == 1) {
    found.status = FS_OK;
    found.node = at;
    return found;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Names are checked as the walk reaches them: "C:\missing\a?b" fails with path not found if
    // the folder is missing, and not with an invalid name.
    if (invalid_name(parts[i])) {
      found.status = fail(fs_error::INVALID_NAME);
      return found;
    }
    const Node& folder = nodes_[at];
    auto child = folder.children.find(folded(parts[i]));
    if (last) {
      found.parent = at;
      found.leaf = parts[i];
    }
    if (child == folder.children.end()) {
      // Callers rely on this difference: file not found means the folder is there and the name can
      // be created, path not found that something before the last name is missing.
      found.status = fail(last ? fs_error::FILE_NOT_FOUND : fs_error::PATH_NOT_FOUND);
      return found;
    }
    int node = child->second;
    if (nodes_[node].kind == Kind::link && (!last || follow_last)) {
      // Depth counts links nested in the targets of other links, not the links side by side in one
      // path. 32 levels can be followed, and a link met at depth 32 is refused.
      if (depth >= LINK_DEPTH) {
        found.status = fail(fs_error::CANT_RESOLVE_FILENAME);
        return found;
      }
      // The target is a full path of its own and is resolved from its drive again, with any link
      // at its end followed too. The result is therefore a file or a folder, not a link.
      Found target = find(nodes_[node].target, true, depth + 1);
      if (target.node < 0) {
        found.status =
            fail(last && target.status.error == fs_error::FILE_NOT_FOUND ? fs_error::FILE_NOT_FOUND
                 : target.status.error == fs_error::CANT_RESOLVE_FILENAME
                     ? fs_error::CANT_RESOLVE_FILENAME
                     : fs_error::PATH_NOT_FOUND);
        return found;
      }
      node = target.node;
    }
    if (last) {
      found.status = FS_OK;
      found.node = node;
      return found;
    }
    // A path through a file, or through a folder being deleted.
    if (nodes_[node].kind == Kind::file) return found;
    at = node;
  }
  return found;
}

// Builds the path from the current parents and names, so it follows renames. A root gives "C:"
// without a separator at its end.
Utf16Text FakeWorld::path_of(int node) const {
  Utf16Text path = nodes_[node].name;
  for (int at = nodes_[node].parent; at >= 0; at = nodes_[at].parent) {
    path = nodes_[at].name + U16("\\") + path;
  }
  return path;
}

// The folder that holds `path` in an arrangement, made where missing; what stands under the
// name itself goes.
int FakeWorld::arrange_parent(const Utf16Text& path, Utf16Text* leaf) {
  // Returns -1 for what is not a full path and for a bare drive, and callers then change nothing.
  std::vector<Utf16Text> parts;
  if (!split_path(path, &parts) || parts.size() < 2) return -1;
  auto drive = drives_.find(folded(parts[0]));
  // An arrangement may name a drive not seen before, which is made on the spot.
  int at = drive != drives_.end() ? drive->second : make_node(Kind::folder, -1, parts[0]);
  if (drive == drives_.end()) drives_[folded(parts[0])] = at;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    auto child = nodes_[at].children.find(folded(parts[i]));
    if (child == nodes_[at].children.end()) {
      at = make_node(Kind::folder, at, parts[i]);
    } else if (nodes_[child->second].kind == Kind::folder) {
      at = child->second;
    } else {
      // A file or link in the way gives place to a plain folder. Unlike find(), an arrangement
      // does not go through links.
      unlink(child->second);
      at = make_node(Kind::folder, at, parts[i]);
    }
  }
  *leaf = parts.back();
  auto existing = nodes_[at].children.find(folded(*leaf));
  // Arranging over an existing name starts afresh: folder() on a folder that has content leaves an
  // empty one.
  if (existing != nodes_[at].children.end()) unlink(existing->second);
  return at;
}

void FakeWorld::file(const Utf16Text& path, const std::string& bytes, uint64_t last_write) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Utf16Text leaf;
  int parent = arrange_parent(path, &leaf);
  if (parent < 0) return;
  int node = make_node(Kind::file, parent, leaf);
  nodes_[node].bytes = bytes;
  // Zero leaves the time that make_node() gave the file.
  if (last_write != 0) nodes_[node].last_write = last_write;
}

void FakeWorld::folder(const Utf16Text& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Utf16Text leaf;
  int parent = arrange_parent(path, &leaf);
  if (parent >= 0) make_node(Kind::folder, parent, leaf);
}

void FakeWorld::link(const Utf16Text& path, const Utf16Text& target, FakeLinkKind kind) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Utf16Text leaf;
  int parent = arrange_parent(path, &leaf);
  if (parent < 0) return;
  int node = make_node(Kind::link, parent, leaf);
  nodes_[node].target = target;
  nodes_[node].link_kind = kind;
}

void FakeWorld::set_attributes(const Utf16Text& path, uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Links are not followed here, nor in set_times() and set_hard_links(), so a test can change the
  // link itself.
  Found found = find(path, false);
  if (found.node >= 0) nodes_[found.node].attributes = attributes & SET_ATTRIBUTES;
}

void FakeWorld::set_times(const Utf16Text& path, uint64_t created, uint64_t last_write) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Found found = find(path, false);
  if (found.node < 0) return;
  if (created != 0) nodes_[found.node].created = created;
  if (last_write != 0) nodes_[found.node].last_write = last_write;
}

void FakeWorld::set_hard_links(const Utf16Text& path, uint32_t links) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Found found = find(path, false);
  if (found.node >= 0) nodes_[found.node].hard_links = links;
}

void FakeWorld::erase(const Utf16Text& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Found found = find(path, false);
  // Works whatever handles, sharing or read-only attribute would forbid, but leaves the root of a
  // drive alone.
  if (found.node >= 0 && nodes_[found.node].parent >= 0) unlink(found.node);
}

void FakeWorld::break_listing(const Utf16Text& path, uint32_t after, uint32_t error) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Follows a link at the end as list() does, so the break lands on the folder that will be
  // listed. An error of 0 takes the break away again.
  Found found = find(path, true);
  if (found.node < 0) return;
  nodes_[found.node].listing_break = error;
  nodes_[found.node].listing_breaks_after = after;
}

uint32_t FakeWorld::start_process(const Utf16Text& image, uint32_t id, bool protected_process) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An id of 0 asks for a free one: ids go up in steps of 4 past those in use. A given id that is
  // already taken has its record replaced.
  if (id == 0) {
    while (processes_.count(next_process_) != 0) next_process_ += 4;
    id = next_process_;
    next_process_ += 4;
  }
  processes_[id] = {image, tick(), true, protected_process};
  return id;
}

// Takes the index of the slot, which is the handle's value less one. The slot is marked and not
// erased, so the values of later handles keep their meaning.
void FakeWorld::close_handle(size_t at) {
  Handle& handle = handles_[at];
  if (!handle.live) return;
  handle.live = false;
  Node& node = nodes_[handle.node];
  // The handle is already marked closed, so it does not count itself. When the last one on the
  // node goes, whichever process it belongs to, the pending deletion takes place.
  if (node.delete_pending && !handles_on(handle.node)) {
    node.delete_pending = false;
    unlink(handle.node);
  }
}

// Closes one handle on a mark and settles who owns the mark afterwards. The name lives as long as
// any handle on it does.
void FakeWorld::close_mark_handle(size_t at) {
  MarkHandle& handle = mark_handles_[at];
  if (!handle.live) return;
  handle.live = false;
  auto mark = marks_.find(handle.name);
  if (mark == marks_.end()) return;
  // The owner's last handle closed: nobody can release it any more.
  bool owner_holds = false;
  for (const MarkHandle& other : mark_handles_) {
    if (other.live && other.name == handle.name && other.process == handle.process) {
      owner_holds = true;
    }
  }
  // If process 8 owns the mark and closes its last handle while process 12 has one open, the mark
  // becomes free but abandoned, and the next wait by 12 says so. If 8 has a second handle on it,
  // it stays the owner.
  if (mark->second.owner == handle.process && !owner_holds) {
    mark->second.owner = 0;
    mark->second.depth = 0;
    mark->second.abandoned = true;
  }
  // With the last handle the mark goes, and the note that it was abandoned goes with it.
  if (--mark->second.opens == 0) marks_.erase(mark);
}

// Ends a process as the system would: its handles close, deletions that waited for them happen,
// and marks it owned are abandoned. What it wrote stays. alive() calls this with the lock already
// held, which works because the mutex is recursive.
void FakeWorld::end_process(uint32_t id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].live && handles_[i].process == id) close_handle(i);
  }
  for (size_t i = 0; i < mark_handles_.size(); ++i) {
    if (mark_handles_[i].live && mark_handles_[i].process == id) close_mark_handle(i);
  }
  auto process = processes_.find(id);
  if (process != processes_.end()) processes_.erase(process);
}

// Lists a folder before its content, with siblings in the order of their folded names. Links are
// listed but not entered, so one that points upwards cannot cause a loop.
void FakeWorld::collect(int node, std::vector<FakeEntry>* out) const {
  for (const auto& child : nodes_[node].children) {
    const Node& entry = nodes_[child.second];
    PathKind kind = entry.kind == Kind::file     ? PathKind::file
                    : entry.kind == Kind::folder ? PathKind::folder
                                                 : PathKind::link;
    out->push_back({path_of(child.second), kind, attributes_of(entry), entry.bytes, entry.created,
                    entry.last_write, entry.target});
    if (entry.kind == Kind::folder) collect(child.second, out);
  }
}

std::vector<FakeEntry> FakeWorld::entries(const Utf16Text& root) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<FakeEntry> out;
  // The root may be given through a link and is not part of the list itself. A missing root and
  // one that is no folder both give an empty list.
  Found found = find(root, true);
  if (found.node >= 0 && nodes_[found.node].kind == Kind::folder) collect(found.node, &out);
  return out;
}

bool FakeWorld::exists(const Utf16Text& path) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A link counts even if its target is missing, and so does a name whose deletion is still
  // pending.
  return find(path, false).node >= 0;
}

std::string FakeWorld::bytes(const Utf16Text& path) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Found found = find(path, true);
  // A missing path, a folder and an empty file all give an empty string, so exists() is needed to
  // tell them apart.
  return found.node >= 0 ? nodes_[found.node].bytes : std::string();
}

bool FakeWorld::mark_exists(const Utf16Text& name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Names of marks are compared unit by unit. Unlike file names they are not folded.
  return marks_.count(name) != 0;
}

size_t FakeWorld::open_handles() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  size_t count = 0;
  for (const Handle& handle : handles_) count += handle.live ? 1 : 0;
  for (const MarkHandle& handle : mark_handles_) count += handle.live ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// One process's view

std::unique_lock<std::recursive_mutex> FakeFileSystem::enter() {
  // Outside the world's lock: a hook may wait for another process's turn.
  if (before_call_) before_call_();
  // The caller keeps the returned lock until it leaves its scope, or gives it up early where a
  // lister is about to be called.
  return std::unique_lock<std::recursive_mutex>(world_.lock_);
}

// Counts a call and decides whether the process lives to make it. It needs the lock from enter().
// With calls_left_ at 2, two calls go through and the third ends the process before doing
// anything. After that, calls are refused without being counted.
bool FakeFileSystem::alive() {
  if (ended_) return false;
  ++calls_;
  if (calls_left_ == 0) {
    ended_ = true;
    world_.end_process(process_);
    return false;
  }
  // The largest value stands for no limit and is not counted down.
  if (calls_left_ != UINT64_MAX) --calls_left_;
  return true;
}

// A handle's value is its index plus one, so 0 is no handle. Closed handles and those of other
// processes are refused as well.
FakeWorld::Handle* FakeFileSystem::handle_of(FsHandle handle) {
  if (handle.value == 0 || handle.value > world_.handles_.size()) return nullptr;
  FakeWorld::Handle& open = world_.handles_[handle.value - 1];
  return open.live && open.process == process_ ? &open : nullptr;
}

FsStatus FakeFileSystem::open(const Utf16* path, const FsOpen& how, FsHandle* handle) {
  handle->value = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld& w = world_;
  FakeWorld::Found found = w.find(text_of(path), !how.no_follow);
  int node = found.node;
  if (node >= 0) {
    FakeWorld::Node& object = w.nodes_[node];
    // Tested before the pending deletion: a name about to go still counts as existing for
    // create_new.
    if (how.create == FsCreate::create_new) return fail(fs_error::FILE_EXISTS);
    if (object.delete_pending) return fail(fs_error::ACCESS_DENIED);
    // Folders open only for callers that say they expect one, much as CreateFileW wants
    // FILE_FLAG_BACKUP_SEMANTICS.
    if (w.folder_like(object) && !how.folders) return fail(fs_error::ACCESS_DENIED);
    // create_always empties the file, so it counts as writing even if write access was not asked
    // for. The same holds for the sharing check below.
    bool writes = (how.access & FS_ACCESS_WRITE) || how.create == FsCreate::create_always;
    if (writes && w.folder_like(object)) return fail(fs_error::ACCESS_DENIED);
    if (writes && (object.attributes & PATH_ATTRIBUTE_READ_ONLY)) {
      return fail(fs_error::ACCESS_DENIED);
    }
    // Made again over a hidden or system file, the new one must say so too.
    if (how.create == FsCreate::create_always &&
        (object.attributes & (FS_ATTRIBUTE_HIDDEN | FS_ATTRIBUTE_SYSTEM))) {
      return fail(fs_error::ACCESS_DENIED);
    }
    uint32_t asked = how.access | (how.create == FsCreate::create_always ? FS_ACCESS_WRITE : 0);
    if (!w.sharing_allows(node, asked, how.share)) return fail(fs_error::SHARING_VIOLATION);
    // The content is cleared after the last check, so a refused open leaves the file as it was.
    // The node, its creation time and its attributes are kept.
    if (how.create == FsCreate::create_always) {
      object.bytes.clear();
      object.last_write = w.tick();
    }
  } else {
    // A file can be made if its name alone is missing. Any other failure, such as a missing folder
    // or a link that cannot be resolved, is passed on.
    if (how.create == FsCreate::open_existing || found.status.error != fs_error::FILE_NOT_FOUND ||
        found.parent < 0) {
      return found.status;
    }
    // A folder that waits to be deleted must stay empty, so it takes no new names.
    if (w.nodes_[found.parent].delete_pending) return fail(fs_error::ACCESS_DENIED);
    // No sharing check is needed here, as nobody else can hold a file that has just been made.
    node = w.make_node(FakeWorld::Kind::file, found.parent, found.leaf);
  }
  w.handles_.push_back({node, how.access, how.share, process_, 0, false, true});
  handle->value = w.handles_.size();
  return FS_OK;
}

void FakeFileSystem::close(FsHandle handle) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return;
  // A handle that is closed already or belongs to another process is ignored.
  if (handle_of(handle) != nullptr) world_.close_handle(handle.value - 1);
}

FsStatus FakeFileSystem::info(FsHandle handle, uint32_t asked, FsInfo* info) {
  *info = {};
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  // Works on a node whose deletion is pending, or that has left the tree, unlike path_info(),
  // which goes by the name.
  const FakeWorld::Node& node = world_.nodes_[open->node];
  info->attributes = world_.attributes_of(node);
  info->size = node.kind == FakeWorld::Kind::file ? node.bytes.size() : 0;
  info->created = node.created;
  info->last_write = node.last_write;
  info->links = node.hard_links;
  // The tag is filled in on request alone. A node that is a link can be reached here if it was
  // opened with no_follow.
  if ((asked & FS_INFO_REPARSE_TAG) && node.kind == FakeWorld::Kind::link) {
    info->reparse_tag = node.link_kind == FakeLinkKind::junction ? PATH_REPARSE_TAG_MOUNT_POINT
                                                                 : PATH_REPARSE_TAG_SYMLINK;
  }
  return FS_OK;
}

FsStatus FakeFileSystem::path_info(const Utf16* path, FsInfo* info) {
  *info = {};
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  // Describes a link itself, not its target. The link count and the reparse tag are not filled in.
  FakeWorld::Found found = world_.find(text_of(path), false);
  if (found.node < 0) return found.status;
  const FakeWorld::Node& node = world_.nodes_[found.node];
  if (node.delete_pending) return fail(fs_error::ACCESS_DENIED);
  info->attributes = world_.attributes_of(node);
  info->size = node.kind == FakeWorld::Kind::file ? node.bytes.size() : 0;
  info->created = node.created;
  info->last_write = node.last_write;
  return FS_OK;
}

FsStatus FakeFileSystem::final_path(FsHandle handle, Utf16* output, size_t capacity,
                                    size_t* units) {
  *units = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  if (world_.nodes_[open->node].gone) return fail(fs_error::FILE_NOT_FOUND);
  Utf16Text path = U16("\\\\?\\") + world_.path_of(open->node);
  // The capacity counts the closing zero, the returned length does not: "\\?\C:\a" has 8 units and
  // needs room for 9. If it does not fit, the length stays 0.
  if (path.size() + 1 > capacity) {
    if (capacity > 0) output[0] = 0;
    return fail(fs_error::INSUFFICIENT_BUFFER);
  }
  std::copy(path.begin(), path.end(), output);
  output[path.size()] = 0;
  *units = path.size();
  return FS_OK;
}

FsStatus FakeFileSystem::read(FsHandle handle, void* bytes, size_t wanted, size_t* got) {
  *got = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  if (!(open->access & FS_ACCESS_READ)) return fail(fs_error::ACCESS_DENIED);
  const FakeWorld::Node& node = world_.nodes_[open->node];
  if (node.kind != FakeWorld::Kind::file) return fail(fs_error::ACCESS_DENIED);
  // The end of the file is no error: with 10 bytes, position 8 and 4 wanted, the first call gets 2
  // and the next 0. The comparison also covers a position left beyond the end after another handle
  // emptied the file, where the subtraction would wrap around.
  if (open->position < node.bytes.size()) {
    size_t left = node.bytes.size() - open->position;
    *got = wanted < left ? wanted : left;
    std::memcpy(bytes, node.bytes.data() + open->position, *got);
    open->position += *got;
  }
  return FS_OK;
}

FsStatus FakeFileSystem::write(FsHandle handle, const void* bytes, size_t count, size_t* written) {
  *written = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  if (!(open->access & FS_ACCESS_WRITE)) return fail(fs_error::ACCESS_DENIED);
  FakeWorld::Node& node = world_.nodes_[open->node];
  // Grows the file when needed and never shortens it: 4 bytes written at position 3 of a 5-byte
  // file make it 7 long. A gap before the position is filled with zeros.
  if (node.bytes.size() < open->position + count) node.bytes.resize(open->position + count);
  std::memcpy(&node.bytes[open->position], bytes, count);
  open->position += count;
  *written = count;
  // A time set through the handle stays what was set.
  if (!open->times_fixed) node.last_write = world_.tick();
  return FS_OK;
}

FsStatus FakeFileSystem::set_times(FsHandle handle, uint64_t created, uint64_t last_write) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  if (!(open->access & (FS_ACCESS_WRITE | FS_ACCESS_WRITE_ATTRIBUTES))) {
    return fail(fs_error::ACCESS_DENIED);
  }
  FakeWorld::Node& node = world_.nodes_[open->node];
  // Zero leaves a time as it is. Setting the last write time also stops later writes through this
  // handle from moving it, but not writes through another one.
  if (created != 0) node.created = created;
  if (last_write != 0) {
    node.last_write = last_write;
    open->times_fixed = true;
  }
  return FS_OK;
}

FsStatus FakeFileSystem::delete_opened(FsHandle handle) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  if (!(open->access & FS_ACCESS_DELETE)) return fail(fs_error::ACCESS_DENIED);
  FakeWorld::Node& node = world_.nodes_[open->node];
  if (node.attributes & PATH_ATTRIBUTE_READ_ONLY) return fail(fs_error::ACCESS_DENIED);
  if (world_.live_children(node)) return fail(fs_error::DIR_NOT_EMPTY);
  // The name stays until the last handle on the node closes, in close_handle(). Until then it
  // cannot be opened again, and its folder does not count as empty.
  node.delete_pending = true;
  return FS_OK;
}

FsStatus FakeFileSystem::list(const Utf16* folder, const Utf16* prefix, uint32_t,
                              FsLister& lister) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Found found = world_.find(text_of(folder), true);
  if (found.node < 0) {
    // Here the missing name is the folder to be searched, so it is reported as a missing path.
    return found.status.error == fs_error::FILE_NOT_FOUND ? fail(fs_error::PATH_NOT_FOUND)
                                                          : found.status;
  }
  const FakeWorld::Node& node = world_.nodes_[found.node];
  if (node.kind != FakeWorld::Kind::folder) return fail(fs_error::PATH_NOT_FOUND);
  if (node.delete_pending) return fail(fs_error::ACCESS_DENIED);
  Utf16Text start = folded(text_of(prefix));
  uint32_t breaks = node.listing_break;
  size_t breaks_after = node.listing_breaks_after;
  // The entries as they are now: what the lister changes meanwhile is not seen.
  std::vector<std::pair<Utf16Text, FsInfo>> listed;
  for (const auto& child : node.children) {
    // Compares folded text on both sides, so "AB" finds "abc". An empty prefix matches all.
    if (child.first.compare(0, start.size(), start) != 0) continue;
    const FakeWorld::Node& entry = world_.nodes_[child.second];
    FsInfo info{};
    info.attributes = world_.attributes_of(entry);
    info.size = entry.kind == FakeWorld::Kind::file ? entry.bytes.size() : 0;
    info.created = entry.created;
    info.last_write = entry.last_write;
    if (entry.kind == FakeWorld::Kind::link) {
      info.reparse_tag = entry.link_kind == FakeLinkKind::junction ? PATH_REPARSE_TAG_MOUNT_POINT
                                                                   : PATH_REPARSE_TAG_SYMLINK;
    }
    listed.emplace_back(entry.name, info);
  }
  // The lister's own calls, and other threads', come in between.
  call.unlock();
  // Counts what was handed on. With a break after 2, a folder of 3 entries gives two and then the
  // error, while one of exactly 2 is listed to its end with success.
  size_t given = 0;
  for (const auto& entry : listed) {
    // The next entry, asked of the system, fails: what came before has been handed on.
    if (breaks != 0 && given == breaks_after) return fail(breaks);
    ++given;
    // The name points into the local list and is good during take() alone. A lister that returns
    // false ends the listing, which still counts as success.
    if (!lister.take({entry.first.c_str(), entry.first.size(), entry.second})) break;
  }
  return FS_OK;
}

FsStatus FakeFileSystem::rename(const Utf16* from, const Utf16* to, bool replace) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld& w = world_;
  // A link is renamed itself, its target stays where it is.
  FakeWorld::Found source = w.find(text_of(from), false);
  if (source.node < 0) return source.status;
  int node = source.node;
  if (w.nodes_[node].parent < 0) return fail(fs_error::ACCESS_DENIED);
  if (w.nodes_[node].delete_pending) return fail(fs_error::ACCESS_DENIED);
  // Renaming needs delete access for a moment and grants all sharing itself, so it fails when
  // somebody holds the node open without sharing deletion.
  if (!w.sharing_allows(node, FS_ACCESS_DELETE, FS_SHARE_ALL)) {
    return fail(fs_error::SHARING_VIOLATION);
  }
  if (w.nodes_[node].kind == FakeWorld::Kind::folder && w.open_below(node)) {
    return fail(fs_error::ACCESS_DENIED);
  }
  FakeWorld::Found target = w.find(text_of(to), false);
  // No parent means that a folder on the way is missing or that the target is the root of a drive.
  // The latter is found with success and so needs an error of its own.
  if (target.parent < 0) return target.status.ok() ? fail(fs_error::ACCESS_DENIED) : target.status;
  if (target.node < 0 && target.status.error != fs_error::FILE_NOT_FOUND) return target.status;
  // Into itself, or below itself.
  for (int at = target.parent; at >= 0; at = w.nodes_[at].parent) {
    // Moving C:\a to C:\a\b would cut the folder off from its drive and close a circle in the
    // parents. The walk uses resolved nodes, so a way back in through a link is noticed too.
    if (at == node) return fail(fs_error::SHARING_VIOLATION);
  }
  // A target that is the node itself is a change of case, such as "a" to "A". It passes without
  // replace and must not be unlinked.
  if (target.node >= 0 && target.node != node) {
    if (!replace) return fail(fs_error::ALREADY_EXISTS);
    const FakeWorld::Node& standing = w.nodes_[target.node];
    if (w.folder_like(standing) || w.folder_like(w.nodes_[node])) {
      return fail(fs_error::ACCESS_DENIED);
    }
    // Any open handle on the file to be replaced blocks the rename, even one that shares deletion.
    if ((standing.attributes & PATH_ATTRIBUTE_READ_ONLY) || standing.delete_pending ||
        w.handles_on(target.node)) {
      return fail(fs_error::ACCESS_DENIED);
    }
    w.unlink(target.node);
  }
  FakeWorld::Node& moved = w.nodes_[node];
  // The old entry must go before the new one is set. For a change of case both have the same key,
  // and the other order would erase the entry just made. The node keeps its index, so open handles
  // follow it to its new name.
  w.nodes_[moved.parent].children.erase(folded(moved.name));
  w.touch(moved.parent);
  moved.name = target.leaf;
  moved.parent = target.parent;
  w.nodes_[target.parent].children[folded(target.leaf)] = node;
  w.touch(target.parent);
  return FS_OK;
}

FsStatus FakeFileSystem::create_folder(const Utf16* path) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Found found = world_.find(text_of(path), false);
  // Whatever stands under the name counts, be it a folder, a file or a link with no target.
  if (found.node >= 0) return fail(fs_error::ALREADY_EXISTS);
  if (found.status.error != fs_error::FILE_NOT_FOUND || found.parent < 0) return found.status;
  if (world_.nodes_[found.parent].delete_pending) return fail(fs_error::ACCESS_DENIED);
  world_.make_node(FakeWorld::Kind::folder, found.parent, found.leaf);
  return FS_OK;
}

// Does the work of remove_folder() and delete_file(). Success does not mean that the name is free:
// while others hold the node, it stays and refuses to be opened.
FsStatus FakeFileSystem::remove_name(const Utf16* path, bool folder) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld& w = world_;
  FakeWorld::Found found = w.find(text_of(path), false);
  if (found.node < 0) return found.status;
  FakeWorld::Node& node = w.nodes_[found.node];
  if (node.parent < 0) return fail(fs_error::ACCESS_DENIED);
  // Folder symlinks and junctions go through remove_folder(). As find() does not follow them here,
  // the link is removed and its target keeps its content.
  if (folder != w.folder_like(node)) {
    return fail(folder ? fs_error::DIRECTORY : fs_error::ACCESS_DENIED);
  }
  if (node.attributes & PATH_ATTRIBUTE_READ_ONLY) return fail(fs_error::ACCESS_DENIED);
  if (node.delete_pending) return fail(fs_error::ACCESS_DENIED);
  if (w.live_children(node)) return fail(fs_error::DIR_NOT_EMPTY);
  if (!w.sharing_allows(found.node, FS_ACCESS_DELETE, FS_SHARE_ALL)) {
    return fail(fs_error::SHARING_VIOLATION);
  }
  // Others that hold it with delete sharing keep it until they close it.
  if (w.handles_on(found.node)) {
    node.delete_pending = true;
  } else {
    w.unlink(found.node);
  }
  return FS_OK;
}

FsStatus FakeFileSystem::remove_folder(const Utf16* path) { return remove_name(path, true); }

FsStatus FakeFileSystem::delete_file(const Utf16* path) { return remove_name(path, false); }

FsStatus FakeFileSystem::attributes(const Utf16* path, uint32_t* attributes) {
  // path_info() takes the lock, counts the call and clears the info before it can fail, so the
  // value handed out is defined on failure too.
  FsInfo info;
  FsStatus status = path_info(path, &info);
  *attributes = info.attributes;
  return status;
}

FsStatus FakeFileSystem::size(FsHandle handle, uint64_t* size) {
  *size = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  FakeWorld::Handle* open = handle_of(handle);
  if (open == nullptr) return fail(fs_error::INVALID_HANDLE);
  const FakeWorld::Node& node = world_.nodes_[open->node];
  *size = node.kind == FakeWorld::Kind::file ? node.bytes.size() : 0;
  return FS_OK;
}

FsStatus FakeFileSystem::create_mark(const Utf16* name, bool owned, FsMark* mark, bool* existed) {
  mark->value = 0;
  *existed = false;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  Utf16Text key = text_of(name);
  auto found = world_.marks_.find(key);
  *existed = found != world_.marks_.end();
  if (!*existed) {
    // The creator may own the mark from the start, with a depth of 1. If the mark exists, the wish
    // to own it has no effect, and the caller has to wait for it like others.
    world_.marks_[key] = {owned ? process_ : 0, owned ? 1u : 0u, false, 0};
  }
  // Each call gets a handle of its own, also within one process, and has to close it. The count
  // keeps the name alive.
  ++world_.marks_[key].opens;
  world_.mark_handles_.push_back({key, process_, true});
  mark->value = world_.mark_handles_.size();
  return FS_OK;
}

FsStatus FakeFileSystem::open_mark(const Utf16* name, FsMark* mark) {
  mark->value = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  Utf16Text key = text_of(name);
  auto found = world_.marks_.find(key);
  // Does not make the mark, so a missing one tells the caller that no process holds it open.
  if (found == world_.marks_.end()) return fail(fs_error::FILE_NOT_FOUND);
  ++found->second.opens;
  world_.mark_handles_.push_back({key, process_, true});
  mark->value = world_.mark_handles_.size();
  return FS_OK;
}

// Nothing waits here: a mark owned by another process times the wait out at once, with the
// clock moved on by the time a real wait would have taken.
FsStatus FakeFileSystem::wait_mark(FsMark mark, uint32_t timeout_ms, FsWait* outcome) {
  *outcome = FsWait::timed_out;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  if (mark.value == 0 || mark.value > world_.mark_handles_.size() ||
      !world_.mark_handles_[mark.value - 1].live) {
    return fail(fs_error::INVALID_HANDLE);
  }
  // A live handle keeps its mark in the map, so this lookup finds it and does not add an empty
  // one.
  FakeWorld::Mark& held = world_.marks_[world_.mark_handles_[mark.value - 1].name];
  if (held.owner == process_) {
    // The owner gets the mark again at once, and each further wait needs a release of its own.
    // Ownership goes by process, not by thread.
    ++held.depth;
    *outcome = FsWait::acquired;
  } else if (held.owner == 0) {
    held.owner = process_;
    held.depth = 1;
    *outcome = held.abandoned ? FsWait::abandoned : FsWait::acquired;
    // Abandonment is reported to the first process that takes the mark over, and to that one once.
    held.abandoned = false;
  } else {
    // The call itself succeeds, and the outcome stays timed out. A wait of 500 ms moves the clock
    // on by 5000000 units.
    world_.advance(uint64_t{timeout_ms} * TICKS_PER_MS);
  }
  return FS_OK;
}

void FakeFileSystem::release_mark(FsMark mark) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return;
  if (mark.value == 0 || mark.value > world_.mark_handles_.size() ||
      !world_.mark_handles_[mark.value - 1].live) {
    return;
  }
  FakeWorld::Mark& held = world_.marks_[world_.mark_handles_[mark.value - 1].name];
  // A release by a process that is not the owner changes nothing. After two waits, the first
  // release brings the depth to 1 and the mark stays owned, the second frees it.
  if (held.owner == process_ && --held.depth == 0) held.owner = 0;
}

void FakeFileSystem::close_mark(FsMark mark) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return;
  if (mark.value == 0 || mark.value > world_.mark_handles_.size()) return;
  if (world_.mark_handles_[mark.value - 1].process != process_) return;
  // Closing does not release: if this was the owner's last handle, the mark becomes abandoned.
  world_.close_mark_handle(mark.value - 1);
}

FsStatus FakeFileSystem::list_processes(FsProcessLister& lister) {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  std::vector<uint32_t> ids;
  for (const auto& process : world_.processes_) ids.push_back(process.first);
  // The lister runs without the lock and may make calls of its own. A process can end meanwhile,
  // and asking about its id then gives an invalid parameter.
  call.unlock();
  for (uint32_t id : ids) {
    if (!lister.take(id)) break;
  }
  return FS_OK;
}

FsStatus FakeFileSystem::process_image(uint32_t id, Utf16* output, size_t capacity, size_t* units) {
  *units = 0;
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  auto process = world_.processes_.find(id);
  if (process == world_.processes_.end()) return fail(fs_error::INVALID_PARAMETER);
  if (process->second.protected_process) return fail(fs_error::ACCESS_DENIED);
  const Utf16Text& image = process->second.image;
  // Room for the closing zero is needed here too, though the length returned leaves it out.
  if (image.size() + 1 > capacity) return fail(fs_error::INSUFFICIENT_BUFFER);
  std::copy(image.begin(), image.end(), output);
  output[image.size()] = 0;
  *units = image.size();
  return FS_OK;
}

FsStatus FakeFileSystem::process_state(uint32_t id, FsProcessState* state) {
  *state = {};
  std::unique_lock<std::recursive_mutex> call = enter();
  if (!alive()) return fail(fs_error::INVALID_HANDLE);
  auto process = world_.processes_.find(id);
  if (process == world_.processes_.end()) return fail(fs_error::INVALID_PARAMETER);
  if (process->second.protected_process) return fail(fs_error::ACCESS_DENIED);
  // An ended process has no record any more, so one that is found is running.
  state->running = true;
  state->started_known = true;
  state->started = process->second.started;
  return FS_OK;
}

uint64_t FakeFileSystem::system_time() {
  std::unique_lock<std::recursive_mutex> call = enter();
  // Once the process has ended, the last time it read is returned again, so its clock stands
  // still.
  if (alive()) last_time_ = world_.now();
  return last_time_;
}

void FakeFileSystem::sleep(uint32_t milliseconds) {
  std::unique_lock<std::recursive_mutex> call = enter();
  // Returns at once and moves the world's clock, which the other processes see as well.
  if (alive()) world_.advance(uint64_t{milliseconds} * TICKS_PER_MS);
}

uint64_t FakeFileSystem::milliseconds_since_boot() {
  std::unique_lock<std::recursive_mutex> call = enter();
  if (alive()) last_time_ = world_.now();
  // An hour after the start this gives 3600000. The comparison keeps the subtraction from wrapping
  // around when the last time read is not after the start.
  return last_time_ > world_.boot_ ? (last_time_ - world_.boot_) / TICKS_PER_MS : 0;
}
