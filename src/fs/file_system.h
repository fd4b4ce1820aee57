// What the launcher's folder work asks of the file system and of the other processes on the
// machine, in one narrow interface: open a name (without following a link in its place, where
// asked), a file's facts, a folder's listing, where an open handle really is, reads and writes,
// renames, deletes through a handle or by name, times, the named marks that live as long as
// their holder, and the running processes with their programs' paths.
//
// An abstract object handed down by reference, not a set of free functions picked at link
// time: the model tests run several simulated launchers, each a process of its own, over one
// in-memory file system, and a virtual call costs nothing beside the system call behind it.
// Every call returns a status that carries the system's own error code (0 for success) and
// never ends the process; results come back through fixed storage the caller provides, and
// no call throws or allocates. The Win32 implementation (fs/file_system_win32.h) is today's
// calls with their flags; the fake (tests/support/fake_file_system.h) behaves as Windows does
// where the rules depend on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/path_facts.h"
#include "text/utf16.h"

// The system's error codes that callers and fakes name. The Win32 implementation hands the
// system's code through unchanged, whatever it is; these are checked against the platform's
// own values where it builds.
namespace fs_error {
constexpr uint32_t FILE_NOT_FOUND = 2;
constexpr uint32_t PATH_NOT_FOUND = 3;
constexpr uint32_t ACCESS_DENIED = 5;
constexpr uint32_t INVALID_HANDLE = 6;
constexpr uint32_t SHARING_VIOLATION = 32;
constexpr uint32_t FILE_EXISTS = 80;
constexpr uint32_t INVALID_PARAMETER = 87;
constexpr uint32_t INSUFFICIENT_BUFFER = 122;
constexpr uint32_t INVALID_NAME = 123;
constexpr uint32_t DIR_NOT_EMPTY = 145;
constexpr uint32_t ALREADY_EXISTS = 183;
constexpr uint32_t FILENAME_EXCED_RANGE = 206;
constexpr uint32_t DIRECTORY = 267;
constexpr uint32_t CANT_RESOLVE_FILENAME = 1921;
// What a write that makes no progress counts as.
constexpr uint32_t DISK_FULL = 112;
}  // namespace fs_error

struct FsStatus {
  uint32_t error;  // the system's code; 0 for success
  bool ok() const { return error == 0; }
  // Nothing under the name, or a folder on the way is missing or is a file.
  bool absent() const {
    return error == fs_error::FILE_NOT_FOUND || error == fs_error::PATH_NOT_FOUND;
  }
};
constexpr FsStatus FS_OK = {0};

// An open file or folder; `value` 0 is none.
struct FsHandle {
  uintptr_t value;
  bool open() const { return value != 0; }
};
// An open named mark; `value` 0 is none.
struct FsMark {
  uintptr_t value;
  bool open() const { return value != 0; }
};

// What an open asks for. Only reading and writing the content and deleting count in the
// sharing check; the attributes can be read or written alongside anyone.
constexpr uint32_t FS_ACCESS_READ = 0x1;  // the content
constexpr uint32_t FS_ACCESS_WRITE = 0x2;
constexpr uint32_t FS_ACCESS_READ_ATTRIBUTES = 0x4;
constexpr uint32_t FS_ACCESS_WRITE_ATTRIBUTES = 0x8;
constexpr uint32_t FS_ACCESS_DELETE = 0x10;  // to delete through the handle
constexpr uint32_t FS_ACCESS_LIST = 0x20;    // a folder's listing (counts as reading)
// Not a right but a hint, beside READ: the content is read once, from its start to its end.
constexpr uint32_t FS_ACCESS_SEQUENTIAL = 0x40;

// What an open lets other opens of the same object ask for.
constexpr uint32_t FS_SHARE_READ = 0x1;
constexpr uint32_t FS_SHARE_WRITE = 0x2;
constexpr uint32_t FS_SHARE_DELETE = 0x4;
constexpr uint32_t FS_SHARE_ALL = FS_SHARE_READ | FS_SHARE_WRITE | FS_SHARE_DELETE;

enum class FsCreate : uint8_t {
  open_existing,
  create_always,  // made, or emptied where a file stands
  create_new,     // made; FILE_EXISTS where anything stands
};

struct FsOpen {
  uint32_t access;  // FS_ACCESS_ bits
  uint32_t share;   // FS_SHARE_ bits
  FsCreate create;
  // The name's own object even where it is a link: a link is opened as itself, never followed.
  // Links on the way to it are always followed, as the system does.
  bool no_follow;
  // Folders may be opened too; without it a folder in the name's place is ACCESS_DENIED.
  bool folders;
};

// The system's attribute bits the rules read beside those in path_facts.h.
constexpr uint32_t FS_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FS_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FS_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FS_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FS_ATTRIBUTE_REPARSE_POINT = 0x400;
// A file's or folder's facts. Times in 100-ns units since 1601-01-01 UTC.
struct FsInfo {
  uint32_t attributes;
  // Where asked (or listed) and the object is a reparse point; else 0. Only links
  // (PATH_REPARSE_TAG_SYMLINK, PATH_REPARSE_TAG_MOUNT_POINT) are ever removed as links: another
  // tag may hold data (a deduplicated file, a cloud placeholder).
  uint32_t reparse_tag;
  uint64_t size;  // 0 for a folder
  uint64_t created;
  uint64_t last_write;
  uint32_t links;  // hard links to the file, from an open handle; 0 from a listing or a name
};
// What info() asks beyond the attributes, times, size and links (which come in one query).
constexpr uint32_t FS_INFO_REPARSE_TAG = 0x1;

// What the rules read of the facts: the kind from the attributes, never from the name.
inline PathKind path_kind_of(uint32_t attributes) {
  if (attributes & FS_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
  if (attributes & PATH_ATTRIBUTE_DIRECTORY) return PathKind::folder;
  return PathKind::file;
}
inline PathFacts path_facts_of(const FsInfo& info) {
  return {path_kind_of(info.attributes),
          info.attributes,
          info.size,
          info.last_write,
          info.links,
          false,
          info.reparse_tag};
}
// The facts of a name whose query failed with `status`. The system says PATH_NOT_FOUND both
// where a folder on the way is missing and where it is a file: only the listing of the folder
// above tells the two apart, so a query alone says absent.
inline PathFacts path_facts_of_failure(FsStatus status) {
  return {status.absent() ? PathKind::absent : PathKind::unreadable, 0, 0, 0, 0, false, 0};
}

// One entry of a folder's listing; `name` is valid during the call alone.
struct FsListed {
  const Utf16* name;
  size_t units;
  FsInfo info;
};
class FsLister {
 public:
  // False ends the listing there (list() still succeeds).
  virtual bool take(const FsListed& entry) = 0;

 protected:
  ~FsLister() = default;
};
// A hint that the whole listing is wanted: larger reads from the system.
constexpr uint32_t FS_LIST_LARGE_FETCH = 0x1;

enum class FsWait : uint8_t { acquired, abandoned, timed_out };

struct FsProcessState {
  bool running;
  bool started_known;
  uint64_t started;  // when it started, where the system says
};
class FsProcessLister {
 public:
  virtual bool take(uint32_t process_id) = 0;

 protected:
  ~FsProcessLister() = default;
};

// Paths are full and NUL-terminated, with backslashes; a name compares as the file system
// compares names (letters in either case).
class FileSystem {
 public:
  // ---- files and folders
  virtual FsStatus open(const Utf16* path, const FsOpen& how, FsHandle* handle) = 0;
  virtual void close(FsHandle handle) = 0;
  virtual FsStatus info(FsHandle handle, uint32_t asked, FsInfo* info) = 0;
  // The facts of a name, a link in its place not followed; `links` and `reparse_tag` stay 0.
  virtual FsStatus path_info(const Utf16* path, FsInfo* info) = 0;
  // Where the handle's object is, links resolved, as "\\?\" and the path with the names'
  // letters as stored; INSUFFICIENT_BUFFER when it does not fit `capacity` with its terminator.
  virtual FsStatus final_path(FsHandle handle, Utf16* output, size_t capacity, size_t* units) = 0;
  virtual FsStatus read(FsHandle handle, void* bytes, size_t wanted, size_t* got) = 0;
  virtual FsStatus write(FsHandle handle, const void* bytes, size_t count, size_t* written) = 0;
  // 0 leaves a time as it is.
  virtual FsStatus set_times(FsHandle handle, uint64_t created, uint64_t last_write) = 0;
  // Deletes what the handle has open (opened with DELETE): exactly what was checked, never what
  // a name leads to by then; a link goes as itself. The name is gone once every handle to it is
  // closed; a folder goes only when empty.
  virtual FsStatus delete_opened(FsHandle handle) = 0;
  // Every entry of the folder but "." and "..", or those whose names start with `prefix`
  // (letters in either case; null for all). A link in the folder's place is followed. A prefix
  // that nothing matches lists nothing and succeeds.
  virtual FsStatus list(const Utf16* folder, const Utf16* prefix, uint32_t flags,
                        FsLister& lister) = 0;
  // A link in `from`'s place is renamed as itself.
  virtual FsStatus rename(const Utf16* from, const Utf16* to, bool replace) = 0;
  virtual FsStatus create_folder(const Utf16* path) = 0;
  // The folder at `path` where it is empty; a link in its place goes as itself.
  virtual FsStatus remove_folder(const Utf16* path) = 0;
  // The file at `path`; a link in its place goes as itself.
  virtual FsStatus delete_file(const Utf16* path) = 0;
  // The attributes of a name, a link in its place not followed: the one query where nothing
  // more is wanted.
  virtual FsStatus attributes(const Utf16* path, uint32_t* attributes) = 0;
  // The length of an open file's content.
  virtual FsStatus size(FsHandle handle, uint64_t* size) = 0;

  // ---- named marks, which live exactly as long as the processes holding them
  // `existed` tells whether it was there already (then `owned` gave no ownership).
  virtual FsStatus create_mark(const Utf16* name, bool owned, FsMark* mark, bool* existed) = 0;
  // FILE_NOT_FOUND when nobody holds it.
  virtual FsStatus open_mark(const Utf16* name, FsMark* mark) = 0;
  virtual FsStatus wait_mark(FsMark mark, uint32_t timeout_ms, FsWait* outcome) = 0;
  virtual void release_mark(FsMark mark) = 0;
  virtual void close_mark(FsMark mark) = 0;

  // ---- processes
  // Every running process but the idle one (id 0), this one included.
  virtual FsStatus list_processes(FsProcessLister& lister) = 0;
  // The full path of the process's program, without a "\\?\" in front.
  virtual FsStatus process_image(uint32_t id, Utf16* output, size_t capacity, size_t* units) = 0;
  // ACCESS_DENIED for a process that runs but may not be looked at; INVALID_PARAMETER for an
  // id that names no process.
  virtual FsStatus process_state(uint32_t id, FsProcessState* state) = 0;
  virtual uint32_t own_process_id() = 0;
  // The system time in 100-ns units since 1601-01-01 UTC, the clock the files' times are on.
  virtual uint64_t system_time() = 0;
  // Waits before an operation is tried again; the fake moves its clock on instead.
  virtual void sleep(uint32_t milliseconds) = 0;
  // Milliseconds since the system started, on the clock of every process of one boot.
  virtual uint64_t milliseconds_since_boot() = 0;

 protected:
  ~FileSystem() = default;
};
