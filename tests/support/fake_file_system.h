// An in-memory machine for host tests of what the launcher does over the file-system seam:
// drives of files, folders, symbolic links and junctions, read-only and held-open files,
// processes with their programs' paths, and named marks. It behaves as Windows does where the
// launcher's rules depend on it: names compare in either case; a path through a file is
// PATH_NOT_FOUND; an open, rename or delete that another open's sharing forbids is a sharing
// violation; a read-only file cannot be written, deleted or replaced; a file that is open
// cannot be replaced, nor a folder with anything open below it renamed; a deletion takes
// effect once the last handle closes; deleting a link removes the link, never its target.
//
// One FakeWorld is the machine; each FakeFileSystem is one process's view of it, so that a
// model test runs several launchers (and the application's own processes) over one world, and
// ends any of them at any call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs/file_system.h"

using Utf16Text = std::basic_string<Utf16>;

enum class FakeLinkKind : uint8_t {
  file_symlink,
  folder_symlink,
  junction,
};

// One object of the world as a test sees it.
struct FakeEntry {
  Utf16Text path;  // full, the names' letters as stored, links not followed
  PathKind kind;   // file, folder or link
  uint32_t attributes;
  std::string bytes;
  uint64_t created;
  uint64_t last_write;
  Utf16Text link_target;  // a link's
};

class FakeWorld {
 public:
  // Drive C: and nothing on it; the clock at a Monday morning of 2027.
  FakeWorld();

  // ---- arranging. Folders on the way are made; what stands under the name is replaced. A
  // time of 0 is the clock's.
  void file(const Utf16Text& path, const std::string& bytes, uint64_t last_write = 0);
  void folder(const Utf16Text& path);
  void link(const Utf16Text& path, const Utf16Text& target, FakeLinkKind kind);
  // READ_ONLY, HIDDEN, SYSTEM, ARCHIVE; the kind's own bits are the world's.
  void set_attributes(const Utf16Text& path, uint32_t attributes);
  void set_times(const Utf16Text& path, uint64_t created, uint64_t last_write);
  void set_hard_links(const Utf16Text& path, uint32_t links);
  // Removes what stands under the name, and everything below it, whatever holds it.
  void erase(const Utf16Text& path);
  // Every listing of the folder at `path` breaks off with `error` after its first `after`
  // entries, as the system's does where the storage goes away meanwhile; an `error` of 0 mends
  // it.
  void break_listing(const Utf16Text& path, uint32_t after, uint32_t error);

  // A running process of the program at `image`; `id` 0 takes the next free one, another
  // reuses an id as the system does. One that is `protected_process` may not be looked at.
  uint32_t start_process(const Utf16Text& image, uint32_t id = 0, bool protected_process = false);
  // Ended or killed: its handles close (deletions it asked for take effect), the marks it
  // owned are abandoned, those it alone held go.
  void end_process(uint32_t id);

  uint64_t now() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return clock_;
  }
  void advance(uint64_t ticks) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    clock_ += ticks;
  }
  // The machine starts again now: marks of the boot before read as another boot's.
  void reboot() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    boot_ = clock_;
  }

  // ---- observing
  // Every object below `root` (itself excluded), in name order, links not followed.
  std::vector<FakeEntry> entries(const Utf16Text& root) const;
  bool exists(const Utf16Text& path) const;  // a link in its place counts
  // A file's bytes, links followed; empty where there is none.
  std::string bytes(const Utf16Text& path) const;
  // Whether a named mark exists, and handles still open anywhere.
  bool mark_exists(const Utf16Text& name) const;
  size_t open_handles() const;

 private:
  friend class FakeFileSystem;

  enum class Kind : uint8_t { file, folder, link };
  struct Node {
    Kind kind;
    Utf16Text name;
    int parent;
    std::map<Utf16Text, int> children;  // by folded name
    uint32_t attributes;
    std::string bytes;
    uint64_t created;
    uint64_t last_write;
    uint32_t hard_links;
    Utf16Text target;
    FakeLinkKind link_kind;
    bool delete_pending;
    bool gone;
    uint32_t listing_break;  // the error a listing breaks off with; 0: none
    uint32_t listing_breaks_after;
  };
  struct Handle {
    int node;
    uint32_t access;
    uint32_t share;
    uint32_t process;
    uint64_t position;
    bool times_fixed;
    bool live;
  };
  struct Mark {
    uint32_t owner;  // 0: nobody
    uint32_t depth;
    bool abandoned;
    int opens;
  };
  struct MarkHandle {
    Utf16Text name;
    uint32_t process;
    bool live;
  };
  struct Process {
    Utf16Text image;
    uint64_t started;
    bool running;
    bool protected_process;
  };
  // The outcome of following a path.
  struct Found {
    FsStatus status;
    int node;    // -1 where nothing stands
    int parent;  // the folder that holds (or would hold) the last name; -1 where none
    Utf16Text leaf;
  };

  Found find(const Utf16Text& path, bool follow_last, int depth = 0) const;
  int make_node(Kind kind, int parent, const Utf16Text& name);
  void unlink(int node);
  void touch(int folder) { nodes_[folder].last_write = tick(); }
  uint64_t tick() { return clock_ += 10000; }
  uint32_t attributes_of(const Node& node) const;
  bool folder_like(const Node& node) const;
  bool live_children(const Node& node) const;
  bool open_below(int folder) const;
  bool handles_on(int node) const;
  bool sharing_allows(int node, uint32_t access, uint32_t share) const;
  Utf16Text path_of(int node) const;
  int arrange_parent(const Utf16Text& path, Utf16Text* leaf);
  void close_handle(size_t at);
  void close_mark_handle(size_t at);
  void collect(int node, std::vector<FakeEntry>* out) const;

  std::vector<Node> nodes_;
  std::map<Utf16Text, int> drives_;  // by folded name ("C:")
  std::vector<Handle> handles_;
  std::map<Utf16Text, Mark> marks_;
  std::vector<MarkHandle> mark_handles_;
  std::map<uint32_t, Process> processes_;
  uint32_t next_process_ = 1000;
  uint64_t clock_;
  uint64_t boot_;
  // Held through every call into the world, from any thread: a launcher's threads (the
  // clean-up beside the main thread) and the test's own reach it at once. Recursive, since
  // calls of the world make calls of their own.
  mutable std::recursive_mutex lock_;
};

class FakeFileSystem final : public FileSystem {
 public:
  FakeFileSystem(FakeWorld& world, uint32_t process_id) : world_(world), process_(process_id) {}

  // The process ends (FakeWorld::end_process) once this many more calls have been made; every
  // call after that fails with INVALID_HANDLE and changes nothing, as if it never came.
  void end_after(uint64_t calls) { calls_left_ = calls; }
  // Called before every call of a running process: a model that runs several processes on
  // threads of its own lets one call through at a time, in an order of its choosing.
  void before_each_call(std::function<void()> hook) { before_call_ = std::move(hook); }
  bool ended() const { return ended_; }
  uint64_t calls() const { return calls_; }

  FsStatus open(const Utf16* path, const FsOpen& how, FsHandle* handle) override;
  void close(FsHandle handle) override;
  FsStatus info(FsHandle handle, uint32_t asked, FsInfo* info) override;
  FsStatus path_info(const Utf16* path, FsInfo* info) override;
  FsStatus final_path(FsHandle handle, Utf16* output, size_t capacity, size_t* units) override;
  FsStatus read(FsHandle handle, void* bytes, size_t wanted, size_t* got) override;
  FsStatus write(FsHandle handle, const void* bytes, size_t count, size_t* written) override;
  FsStatus set_times(FsHandle handle, uint64_t created, uint64_t last_write) override;
  FsStatus delete_opened(FsHandle handle) override;
  FsStatus list(const Utf16* folder, const Utf16* prefix, uint32_t flags,
                FsLister& lister) override;
  FsStatus rename(const Utf16* from, const Utf16* to, bool replace) override;
  FsStatus create_folder(const Utf16* path) override;
  FsStatus remove_folder(const Utf16* path) override;
  FsStatus delete_file(const Utf16* path) override;
  FsStatus attributes(const Utf16* path, uint32_t* attributes) override;
  FsStatus size(FsHandle handle, uint64_t* size) override;
  FsStatus create_mark(const Utf16* name, bool owned, FsMark* mark, bool* existed) override;
  FsStatus open_mark(const Utf16* name, FsMark* mark) override;
  FsStatus wait_mark(FsMark mark, uint32_t timeout_ms, FsWait* outcome) override;
  void release_mark(FsMark mark) override;
  void close_mark(FsMark mark) override;
  FsStatus list_processes(FsProcessLister& lister) override;
  FsStatus process_image(uint32_t id, Utf16* output, size_t capacity, size_t* units) override;
  FsStatus process_state(uint32_t id, FsProcessState* state) override;
  uint32_t own_process_id() override { return process_; }
  // After the process ended, the time it last read.
  uint64_t system_time() override;
  // Nothing waits: the clock moves on by the time.
  void sleep(uint32_t milliseconds) override;
  uint64_t milliseconds_since_boot() override;

 private:
  // Runs the hook, then holds the world for the call: every call begins with it.
  std::unique_lock<std::recursive_mutex> enter();
  // Counts the call; false once the process has ended.
  bool alive();
  FakeWorld::Handle* handle_of(FsHandle handle);
  FsStatus remove_name(const Utf16* path, bool folder);

  FakeWorld& world_;
  uint32_t process_;
  uint64_t calls_ = 0;
  uint64_t calls_left_ = UINT64_MAX;
  bool ended_ = false;
  std::function<void()> before_call_;
  uint64_t last_time_ = 0;
};
