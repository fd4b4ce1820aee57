// The clean-up thread. An other build's folder is first renamed to a private name, which fails
// while a launcher of that build holds it or one of its files is in use, and only then
// emptied of what the package put there: files whose name, size and stamp are the running
// table's, files whose stamp carries their own checksum (which only a launcher writes), stale
// temporary files, and links (removed, never followed). What stays (the application's own
// files) keeps the folder, under its own name again. A kill leaves the private name, and a
// later start finishes the work. Every step is bounded, and the exit never waits for any.
#include <windows.h>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "diag/trace.h"
#include "image/stamp.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "unpack/payload.h"

namespace {

// Budgets per start: folders beside this one looked at and other builds taken on, entries
// looked at inside them, table lookups for temporary names, and bytes read for checksums.
constexpr uint32_t FOLDER_BUDGET = 32;
constexpr uint32_t ENTRY_BUDGET = 65536;
constexpr uint32_t DEPTH_BUDGET = 64;
constexpr uint32_t LOOKUP_BUDGET = 256;
constexpr uint64_t READ_BUDGET = uint64_t{256} << 20;

uint32_t entries_left = ENTRY_BUDGET;
uint32_t lookups_left = LOOKUP_BUDGET;
uint64_t read_left = READ_BUDGET;
bool after_hit = false;
bool remove_builds = false;

// The names of the other builds found beside this one, gathered before any is renamed.
Utf16 found_names[FOLDER_BUDGET][MAX_PATH];
size_t found_build_units[FOLDER_BUDGET];
uint32_t found_count = 0;

WidePath build_path;    // an other build's folder under its own name
WidePath private_path;  // the same under removal
WidePath expected;      // a path as the file system names it, links resolved
WidePath walk_path;     // the entry being looked at
WidePath walk_final;    // where that entry must be
Utf16 removal_suffix[16];
// The length of the folder's own path at the start of walk_path.
size_t walk_root_units = 0;

// No name of a file that a running program maps can be removed, and the files this build took
// by a link are mapped by its own child: a file of the package (in an other build's folder, or
// a stale temporary file of this one) that has another name too and cannot be removed now is
// left for the end of the child, its path and final path kept here. One other build's folder
// per start waits so, under its private name.
HANDLE clean_up_thread = nullptr;
// Set by the clean-up as its last act on shared state. Its thread may take a while longer to
// end: at the lowest priority, on a busy machine, it may not run again before the child ends.
volatile LONG clean_up_finished = 0;
constexpr uint32_t DEFERRED_FILES = 256;
constexpr size_t DEFERRED_UNITS = 65536;
Utf16 deferred_text[DEFERRED_UNITS];
size_t deferred_start[DEFERRED_FILES];  // the path, then the final path after its terminator
uint32_t deferred_count = 0;
size_t deferred_used = 0;
// The deferred files from this one on are in the waiting folder.
uint32_t folder_deferred_from = 0;
bool deferral_open = true;  // no folder is waiting yet
WidePath deferred_build;
WidePath deferred_private;
WidePath deferred_final;

enum class Walk { own_temporaries, other_build };

void kept(const Utf16* path, const char* why) { trace_clean_up("kept", path, why); }

bool appended(WidePath* path, const Utf16* name, size_t units) {
  size_t length = utf16_length(path->units);
  if (length + 1 + units + 1 > WIDE_PATH_UNITS) return false;
  bounded_append(path->units, WIDE_PATH_UNITS, U16("\\"), 1);
  bounded_append(path->units, WIDE_PATH_UNITS, name, units);
  return true;
}

// Whether the process with this id may be the one that made a file at `made`: the system
// gives an id to another process soon after its owner ended, and a process started after the
// file was made did not make it.
bool maker_may_run(uint32_t id, const FILETIME& made) {
  if (id == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
  // A process we may not open still runs.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  FILETIME started, ended, kernel, user;
  bool may = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
             (!GetProcessTimes(process, &started, &ended, &kernel, &user) ||
              CompareFileTime(&started, &made) <= 0);
  CloseHandle(process);
  return may;
}

bool mark_held(FolderMark kind, const WidePath& folder) {
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(kind, folder.units, utf16_length(folder.units), mark, FOLDER_MARK_UNITS);
  HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, mark);
  if (held == nullptr) return false;
  CloseHandle(held);
  return true;
}

bool launcher_running(const WidePath& build) { return mark_held(FolderMark::running, build); }

// Held until the process ends: a kill leaves the folder to a later start at once.
bool hold_removal_mark(const WidePath& folder) {
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::removal, folder.units, utf16_length(folder.units), mark,
                   FOLDER_MARK_UNITS);
  return CreateMutexW(nullptr, FALSE, mark) != nullptr;
}

// The entry at walk_path, opened for deleting without following a link, and only when it is
// where walk_final says: a link that the system resolves even so is left alone.
HANDLE open_in_place(DWORD access, DWORD flags) {
  HANDLE handle = CreateFileW(
      walk_path.units, access | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (!final_path_is(handle, walk_final.units)) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

bool is_deferred() {
  size_t units = utf16_length(walk_path.units);
  for (uint32_t i = 0; i < deferred_count; ++i) {
    const Utf16* path = deferred_text + deferred_start[i];
    if (utf16_length(path) == units && same_name(path, walk_path.units, units)) return true;
  }
  return false;
}

// Records the file at walk_path for the end of the child, when it may be; false when it may
// not (it has no other name, or the list is full).
bool defer(const FileFacts& facts) {
  size_t path_units = utf16_length(walk_path.units);
  size_t final_units = utf16_length(walk_final.units);
  if (!deferral_open || facts.links < 2 || deferred_count == DEFERRED_FILES ||
      deferred_used + path_units + final_units + 2 > DEFERRED_UNITS) {
    return false;
  }
  deferred_start[deferred_count++] = deferred_used;
  bounded_copy(deferred_text + deferred_used, path_units + 1, walk_path.units, path_units);
  deferred_used += path_units + 1;
  bounded_copy(deferred_text + deferred_used, final_units + 1, walk_final.units, final_units);
  deferred_used += final_units + 1;
  return true;
}

// A file that could not be removed: left for the end of the child when it shares its data
// with a file in use.
bool defer_open(HANDLE file) {
  FileFacts facts;
  return read_file_facts(file, &facts) && defer(facts);
}

bool delete_open(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  bool deleted =
      SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(handle);
  return deleted;
}

bool remove_in_place(const char* why_kept) {
  HANDLE handle = open_in_place(0, 0);
  if (handle != nullptr && delete_open(handle)) return true;
  kept(walk_path.units, why_kept);
  return false;
}

// Whether `units` units of `relative` name a table entry; bounded by the lookup budget.
bool names_table_entry(const Utf16* relative, size_t units) {
  if (lookups_left == 0) return false;
  --lookups_left;
  const uint8_t* cursor = payload_header.table_start;
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, payload_header.table_end, &entry)) return false;
    if (entry.name_units == units) {
      bool same = true;
      for (size_t i = 0; i < units && same; ++i) {
        Utf16 unit = static_cast<Utf16>(entry.name[2 * i] | entry.name[2 * i + 1] << 8);
        same = same_name(&unit, relative + i, 1);
      }
      if (same) return true;
    }
    if (entry_is_last(entry)) return false;
  }
}

// The files the running table names, where they still carry its size and stamp: known to be
// the package's without reading them.
void remove_table_files(const WidePath& folder, const WidePath& folder_final) {
  const uint8_t* cursor = payload_header.table_start;
  if (payload_header.table_size == 0) return;
  for (;;) {
    FileEntry entry;
    if (entries_left == 0 || !next_file_entry(&cursor, payload_header.table_end, &entry)) return;
    --entries_left;
    bool fits = joined_entry_path(&walk_path, folder, entry) &&
                joined_entry_path(&walk_final, folder_final, entry);
    HANDLE file = fits ? open_in_place(FILE_READ_ATTRIBUTES, 0) : nullptr;
    if (file != nullptr) {
      FileFacts facts;
      bool package =
          read_file_facts(file, &facts) &&
          (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
          facts.size == entry.size && stamp_matches(facts.last_write, entry.checksum);
      FILE_DISPOSITION_INFO disposition = {TRUE};
      if (package && !SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                 sizeof disposition)) {
        defer(facts);
      }
      CloseHandle(file);
    }
    if (entry_is_last(entry)) return;
  }
}

// A file that the walk does not know from the table: the package's when its stamp carries its
// own checksum, which takes reading it.
bool remove_stamped_file() {
  if (is_deferred()) return true;
  HANDLE file = open_in_place(GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (file == nullptr) {
    kept(walk_path.units, "in use, or not where its path says");
    return false;
  }
  FileFacts facts;
  if (!read_file_facts(file, &facts)) {
    CloseHandle(file);
    kept(walk_path.units, "its metadata cannot be read");
    return false;
  }
  uint64_t size = facts.size;
  if (size > read_left) {
    CloseHandle(file);
    kept(walk_path.units, "not read: this start has read enough");
    return false;
  }
  read_left -= size;
  uint32_t checksum = handle_checksum(file);
  if (checksum == 0 || !stamp_matches(facts.last_write, checksum)) {
    CloseHandle(file);
    kept(walk_path.units, "not the package's (its stamp does not carry its checksum)");
    return false;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  bool removed =
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) ||
      defer(facts);
  CloseHandle(file);
  if (!removed) kept(walk_path.units, "cannot be removed");
  return removed;
}

bool clear_folder(Walk walk, size_t root_units, uint32_t depth);

// One entry of a folder being walked, at walk_path. True when it is gone.
bool remove_entry(Walk walk, const WIN32_FIND_DATAW& found, size_t root_units, uint32_t depth) {
  DWORD attributes = found.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (walk == Walk::own_temporaries) return false;
    return remove_in_place("a link that cannot be removed without following it");
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (depth + 1 >= DEPTH_BUDGET) {
      kept(walk_path.units, "too deep");
      return false;
    }
    uint32_t deferred_before = deferred_count;
    if (!clear_folder(walk, root_units, depth + 1) || walk == Walk::own_temporaries) return false;
    HANDLE folder = open_in_place(0, 0);
    if (folder != nullptr && delete_open(folder)) return true;
    // It holds files that wait for the end of the child.
    if (deferred_count != deferred_before) return true;
    kept(walk_path.units, "cannot be removed");
    return false;
  }
  size_t units = utf16_length(found.cFileName);
  size_t base_units = 0;
  uint32_t owner = 0;
  bool temporary = parse_temporary_name(found.cFileName, units, &base_units, &owner) &&
                   !maker_may_run(owner, found.ftCreationTime);
  if (walk == Walk::own_temporaries) {
    // Only beside a name of this build's table: the application's own files stay.
    const Utf16* relative = walk_path.units + root_units + 1;
    size_t relative_units = utf16_length(relative) - (units - base_units);
    if (!temporary || !names_table_entry(relative, relative_units)) return false;
  }
  if (temporary) {
    HANDLE file = open_in_place(FILE_READ_ATTRIBUTES, 0);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool removed = file != nullptr && SetFileInformationByHandle(file, FileDispositionInfo,
                                                                 &disposition, sizeof disposition);
    bool deferred = !removed && file != nullptr && defer_open(file);
    if (file != nullptr) CloseHandle(file);
    if (removed) trace_clean_up("removed", walk_path.units, "a stale temporary file");
    if (!removed && !deferred)
      kept(walk_path.units, "a stale temporary file that cannot be removed");
    return removed || deferred;
  }
  return remove_stamped_file();
}

// Walks the folder at walk_path (whose final path is in walk_final). True when it is empty.
bool clear_folder(Walk walk, size_t root_units, uint32_t depth) {
  size_t path_units = utf16_length(walk_path.units);
  size_t final_units = utf16_length(walk_final.units);
  if (!appended(&walk_path, U16("*"), 1)) return false;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(walk_path.units, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  walk_path.units[path_units] = 0;
  if (search == INVALID_HANDLE_VALUE) return false;
  bool emptied = true;
  do {
    const Utf16* name = found.cFileName;
    if (name[0] == U16('.') && (name[1] == 0 || (name[1] == U16('.') && name[2] == 0))) continue;
    if (entries_left == 0) {
      kept(walk_path.units, "not looked at in full: this start has looked at enough");
      emptied = false;
      break;
    }
    --entries_left;
    size_t units = utf16_length(name);
    if (appended(&walk_path, name, units) && appended(&walk_final, name, units)) {
      if (!remove_entry(walk, found, root_units, depth)) emptied = false;
    } else {
      emptied = false;
    }
    walk_path.units[path_units] = 0;
    walk_final.units[final_units] = 0;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return emptied;
}

// `name` is a build's folder, or one under removal whose build's name is its first
// `build_units` units.
const Utf16* private_name_of(const WidePath& path) {
  return path.units + utf16_length(build_folders.parent.units) + 1;
}

void remove_other_build(const Utf16* name, size_t units, size_t build_units) {
  const BuildFolders& folders = build_folders;
  if (!joined_path(&build_path, folders.parent, name, build_units) ||
      !joined_path(&private_path, folders.parent, name, build_units)) {
    return;
  }
  bounded_append_text(private_path.units, WIDE_PATH_UNITS, removal_suffix);
  if (launcher_running(build_path)) {
    kept(build_path.units, "a launcher of that build is running");
    return;
  }
  WidePath current;
  if (!joined_path(&current, folders.parent, name, units)) return;
  // The mark comes first, so that the folder never bears the private name without it. A folder
  // a killed clean-up of an earlier process with this id left is this one's already.
  if (!hold_removal_mark(private_path)) return;
  bool already_private = units == utf16_length(private_name_of(private_path)) &&
                         same_name(name, private_name_of(private_path), units);
  if (!already_private && !MoveFileExW(current.units, private_path.units, 0)) {
    kept(current.units, "in use");
    return;
  }
  // A launcher that started in between holds its mark already.
  bool running = launcher_running(build_path);
  const Utf16* private_name = private_name_of(private_path);
  bool in_place = false;
  if (!running &&
      joined_path(&expected, folders.parent_final, private_name, utf16_length(private_name))) {
    HANDLE root =
        CreateFileW(private_path.units, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (root != INVALID_HANDLE_VALUE) {
      in_place = final_path_is(root, expected.units);
      CloseHandle(root);
    }
  }
  if (in_place) {
    WidePath folder_final = expected;
    walk_root_units = utf16_length(private_path.units);
    folder_deferred_from = deferred_count;
    remove_table_files(private_path, folder_final);
    walk_path = private_path;
    walk_final = folder_final;
    bool emptied = clear_folder(Walk::other_build, walk_root_units, 0);
    HANDLE folder = emptied ? open_in_place(0, 0) : nullptr;
    if (folder != nullptr && delete_open(folder)) {
      trace_clean_up("removed", build_path.units, nullptr);
      return;
    }
    if (deferral_open && deferred_count > folder_deferred_from) {
      deferral_open = false;
      deferred_build = build_path;
      deferred_private = private_path;
      deferred_final = folder_final;
      trace_clean_up("left", private_path.units,
                     "files that this build runs share it; finished once the child has ended");
      return;
    }
  }
  if (MoveFileExW(private_path.units, build_path.units, 0)) {
    kept(build_path.units, running ? "a launcher of that build is running"
                                   : "what is not the package's stays, and the folder with it");
  } else {
    kept(private_path.units, "left under its removal name; a later start finishes it");
  }
}

void gather_other_builds() {
  const BuildFolders& folders = build_folders;
  WidePath pattern;
  if (!joined_path(&pattern, folders.parent, U16("*"), 1)) return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.units, FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  uint32_t budget = PARENT_ENTRY_BUDGET;
  do {
    // A link in a build's place is never followed, nor removed: it is not one of ours.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
      continue;
    }
    size_t units = utf16_length(found.cFileName);
    size_t build_units = units;
    uint32_t remover = 0;
    bool build = names_build(found.cFileName, units, folders.prefix.units, folders.prefix_units);
    WidePath in_removal;
    bool removal = !build &&
                   names_build_in_removal(found.cFileName, units, folders.prefix.units,
                                          folders.prefix_units, &build_units, &remover) &&
                   joined_path(&in_removal, folders.parent, found.cFileName, units);
    if (removal && mark_held(FolderMark::removal, in_removal)) {
      kept(in_removal.units, "another start is removing it");
      continue;
    }
    if (!build && !removal) continue;
    if (build && units == folders.own_units &&
        same_name(found.cFileName, folders.own_name, units)) {
      continue;
    }
    bounded_copy(found_names[found_count], MAX_PATH, found.cFileName, units);
    found_build_units[found_count] = build_units;
    ++found_count;
  } while (found_count < FOLDER_BUDGET && --budget > 0 && FindNextFileW(search, &found));
  FindClose(search);
}

void remove_own_temporaries() {
  bounded_copy(walk_path.units, WIDE_PATH_UNITS, target_directory.units,
               utf16_length(target_directory.units));
  HANDLE own = CreateFileW(target_directory.units, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (own == INVALID_HANDLE_VALUE) return;
  bool found = final_path_of(own, &walk_final);
  CloseHandle(own);
  if (!found) return;
  clear_folder(Walk::own_temporaries, utf16_length(walk_path.units), 0);
}

DWORD WINAPI clean_up_main(void*) {
  // Low input and output priority where the system has it; the thread's own priority stays
  // the lowest either way.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  if (after_hit) remove_own_temporaries();
  if (remove_builds && parent_final_known()) {
    format_id_suffix(REMOVAL_WORD, GetCurrentProcessId(), removal_suffix, 16);
    gather_other_builds();
    for (uint32_t i = 0; i < found_count; ++i) {
      remove_other_build(found_names[i], utf16_length(found_names[i]), found_build_units[i]);
    }
  }
  trace_clean_up("done beside", target_directory.units, nullptr);
  InterlockedExchange(&clean_up_finished, 1);
  return 0;
}

}  // namespace

void start_build_clean_up(bool cache_hit) {
  if (!build_folders.marked) return;
  release_other_build();
  after_hit = cache_hit;
  remove_builds = (embedded_descriptor().options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) == 0;
  if (!after_hit && !remove_builds) return;
  clean_up_thread = CreateThread(nullptr, 0, clean_up_main, nullptr, CREATE_SUSPENDED, nullptr);
  if (clean_up_thread == nullptr) return;
  SetThreadPriority(clean_up_thread, THREAD_PRIORITY_IDLE);
  ResumeThread(clean_up_thread);
}

void finish_build_clean_up() {
  // Never waited for: a clean-up still at work leaves what it found to a later start.
  if (clean_up_thread == nullptr || InterlockedCompareExchange(&clean_up_finished, 0, 0) == 0) {
    return;
  }
  bool folder_waits = !deferral_open;
  size_t root_units = utf16_length(deferred_private.units);
  for (uint32_t i = 0; i < deferred_count; ++i) {
    const Utf16* path = deferred_text + deferred_start[i];
    const Utf16* final_path = path + utf16_length(path) + 1;
    bounded_copy(walk_path.units, WIDE_PATH_UNITS, path, utf16_length(path));
    bounded_copy(walk_final.units, WIDE_PATH_UNITS, final_path, utf16_length(final_path));
    // In the waiting folder, each folder on the way up that this file alone kept goes too.
    size_t stop = folder_waits && i >= folder_deferred_from ? root_units : utf16_length(path);
    do {
      HANDLE handle = open_in_place(0, 0);
      if (handle == nullptr || !delete_open(handle)) break;
      size_t path_units = utf16_length(walk_path.units);
      size_t cut = path_units;
      while (cut > 0 && walk_path.units[cut - 1] != U16('\\')) --cut;
      if (cut == 0) break;
      walk_path.units[cut - 1] = 0;
      walk_final.units[utf16_length(walk_final.units) - (path_units - cut + 1)] = 0;
    } while (utf16_length(walk_path.units) > stop);
  }
  if (!folder_waits) return;
  walk_path = deferred_private;
  walk_final = deferred_final;
  HANDLE root = open_in_place(0, 0);
  if (root != nullptr && delete_open(root)) {
    trace_clean_up("removed", deferred_build.units, nullptr);
  } else if (MoveFileExW(deferred_private.units, deferred_build.units, 0)) {
    kept(deferred_build.units, "what is not the package's, or still in use, stays");
  } else {
    kept(deferred_private.units, "left under its removal name; a later start finishes it");
  }
}
