#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "diag/abort.h"
#include "paths/paths.h"

namespace {

constexpr size_t OWN_PATH_UNITS = WIDE_PATH_UNITS + 1;
constexpr size_t KNOWN_DIRECTORY_LIMIT = 1024;
// The profile folder: a failure names it as written.
constexpr const Utf16* HOME_TEMPLATE = U16("{HOME}");

Utf16 own_path[OWN_PATH_UNITS];
Utf16 own_file_name[OWN_PATH_UNITS];
Utf16 short_directory[OWN_PATH_UNITS + 1];

// The folders this process made or found, for the life of the process: shared on purpose by
// every thread that makes folders (the writer's and the main thread), under known_lock. Entries
// are only ever added.
SRWLOCK known_lock = SRWLOCK_INIT;
const Utf16* known_directories[KNOWN_DIRECTORY_LIMIT];
size_t known_directory_count = 0;

// A directory whose copy cannot be allocated is simply not remembered: the next request for
// it asks the platform again.
void remember_directory(const Utf16* path) {
  AcquireSRWLockShared(&known_lock);
  bool full = known_directory_count == KNOWN_DIRECTORY_LIMIT;
  ReleaseSRWLockShared(&known_lock);
  if (full) return;
  size_t length = utf16_length(path);
  auto* copy = static_cast<Utf16*>(std::malloc((length + 1) * sizeof(Utf16)));
  if (copy == nullptr) return;
  std::wmemcpy(copy, path, length + 1);
  AcquireSRWLockExclusive(&known_lock);
  bool room = known_directory_count < KNOWN_DIRECTORY_LIMIT;
  if (room) known_directories[known_directory_count++] = copy;
  ReleaseSRWLockExclusive(&known_lock);
  if (!room) std::free(copy);
}

bool is_known_directory(const Utf16* path) {
  AcquireSRWLockShared(&known_lock);
  bool known = false;
  for (size_t i = 0; i < known_directory_count && !known; ++i) {
    known = std::wcscmp(known_directories[i], path) == 0;
  }
  ReleaseSRWLockShared(&known_lock);
  return known;
}

bool no_directory_known() {
  AcquireSRWLockShared(&known_lock);
  bool none = known_directory_count == 0;
  ReleaseSRWLockShared(&known_lock);
  return none;
}

// The last backslash before `end`; 0 when there is none. The first unit is never a separator
// here, so a path that only starts with one has no parent to make.
size_t last_separator(const Utf16* path, size_t end) {
  for (size_t i = end; i > 1; --i) {
    if (path[i - 1] == U16('\\')) return i - 1;
  }
  return 0;
}

}  // namespace

void normalise_target_directory(WidePath* target) {
  WidePath full;
  DWORD length = GetFullPathNameW(target->units, WIDE_PATH_UNITS, full.units, nullptr);
  if (length == 0 || length >= WIDE_PATH_UNITS) process_abort();
  bounded_copy(target->units, WIDE_PATH_UNITS, full.units, length);
}

const Utf16* own_executable_path() {
  if (own_path[0] != 0) return own_path;
  DWORD length = GetModuleFileNameW(nullptr, own_path, OWN_PATH_UNITS);
  // Our own module always has a path; one that fills the buffer was cut.
  if (length == 0 || length >= OWN_PATH_UNITS) process_abort();

  bool has_file_name = false;
  for (size_t i = length; i > 0; --i) {
    if (own_path[i - 1] == U16('\\')) {
      own_path[i - 1] = 0;
      bounded_copy(own_file_name, OWN_PATH_UNITS, own_path + i, length - i);
      has_file_name = true;
      break;
    }
  }

  DWORD needed = GetShortPathNameW(own_path, nullptr, 0);
  if (needed != 0) {
    // A short form that long could never fit the path buffer.
    if (needed > OWN_PATH_UNITS) process_abort();
    DWORD written = GetShortPathNameW(own_path, short_directory, needed);
    if (written >= needed) process_abort();
    if (written != 0) bounded_copy(own_path, OWN_PATH_UNITS, short_directory, written);
  }

  if (has_file_name) {
    bounded_append(own_path, OWN_PATH_UNITS, U16("\\"), 1);
    bounded_append_text(own_path, OWN_PATH_UNITS, own_file_name);
  }
  return own_path;
}

bool join_target_path(const WidePath& target, const uint8_t* name, size_t name_units,
                      WidePath* output) {
  size_t directory_length = utf16_length(target.units);
  bounded_copy(output->units, WIDE_PATH_UNITS, target.units, directory_length);
  bounded_copy(output->units + directory_length, WIDE_PATH_UNITS - directory_length, U16("\\"), 1);
  return try_append_le_bytes(output->units, WIDE_PATH_UNITS, name, name_units);
}

bool read_file_facts(void* handle, FileFacts* facts) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  facts->attributes = basic.FileAttributes;
  facts->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  facts->last_write = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  facts->links = standard.NumberOfLinks;
  return true;
}

bool delete_opened(void* handle) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  bool deleted =
      SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(handle);
  return deleted;
}

bool ensure_directory(const Utf16* path, Failure* failure) {
  *failure = NO_FAILURE;
  if (no_directory_known()) {
    WidePath home;
    if (!expand_path_template(home.units, HOME_TEMPLATE, WIDE_PATH_UNITS)) {
      *failure = failure_of(FailureKind::expand_spec, 0, HOME_TEMPLATE);
      return false;
    }
    remember_directory(home.units);
  }
  if (is_known_directory(path)) return true;
  if (utf16_length(path) == 2 && path[1] == U16(':')) return true;
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  remember_directory(path);
  return true;
}

// Climbs from the file's folder towards the root until a folder is there or known, then
// creates the missing ones on the way back, outermost first. Iterative, so that a path of
// thousands of components cannot exhaust the stack.
bool ensure_parent_directories(const Utf16* path, Failure* failure) {
  *failure = NO_FAILURE;
  WidePath parent;
  size_t length = utf16_length(path);
  bounded_copy(parent.units, WIDE_PATH_UNITS, path, length);
  size_t first_cut = last_separator(parent.units, length);
  if (first_cut == 0) return true;
  parent.units[first_cut] = 0;
  if (ensure_directory(parent.units, failure)) return true;
  if (failed(*failure)) return false;

  // `end` is where the folder that failed last ends; deeper cuts stay terminators until the
  // way back restores them.
  size_t end = first_cut;
  for (;;) {
    size_t cut = last_separator(parent.units, end);
    if (cut == 0) break;
    parent.units[cut] = 0;
    if (ensure_directory(parent.units, failure)) {
      parent.units[cut] = U16('\\');
      break;
    }
    if (failed(*failure)) return false;
    end = cut;
  }
  for (;;) {
    bool made = ensure_directory(parent.units, failure);
    if (end == first_cut || failed(*failure)) return made;
    parent.units[end] = U16('\\');
    end = utf16_length(parent.units);
  }
}
