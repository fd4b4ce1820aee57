// The clean-up thread. In this build's folder it removes stale temporary files of launches that
// were stopped, and beside it the folders such launches were building it in (for every
// template). In an older build's folder, one whose record names this
// application and from which nothing runs, it removes what the record proves the package put
// there and nobody changed since, stale temporary files beside those names, and symbolic links
// and junctions (never followed). Everything else stays, and the folder with it, under its own
// name: nothing is ever renamed, so a stop at any point leaves every file where it was. Every
// step is bounded, and the exit never waits for any.
#include <windows.h>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "diag/trace.h"
#include "image/settings.h"
#include "paths/paths.h"
#include "unpack/flush_marker.h"
#include "unpack/staged_folder.h"

namespace {

// Budgets per start: folders beside this one looked at, entries looked at inside all of them.
constexpr uint32_t FOLDER_BUDGET = CLEAN_UP_FOLDER_BUDGET;
constexpr uint32_t ENTRY_BUDGET = CLEAN_UP_ENTRY_BUDGET;
constexpr uint32_t DEPTH_BUDGET = CLEAN_UP_DEPTH_BUDGET;

// The thread's state is its BuildCleanUp alone (builds/build_folders.h), handed to every step.
using CleanUp = BuildCleanUp;

void kept(const Utf16* path, const char* why) { trace_clean_up("kept", path, why); }

bool appended(WidePath* path, const Utf16* name, size_t units) {
  size_t length = utf16_length(path->units);
  if (length + 1 + units + 1 > WIDE_PATH_UNITS) return false;
  bounded_append(path->units, WIDE_PATH_UNITS, U16("\\"), 1);
  bounded_append(path->units, WIDE_PATH_UNITS, name, units);
  return true;
}

// What is known of the process with this id, for maker_may_run (builds/clean_up_decision.h):
// whether it may be the one that made a file at `made`.
bool maker_may_run(uint32_t id, const FILETIME& made) {
  MakerFacts maker = {};
  maker.is_self = id == GetCurrentProcessId();
  if (!maker.is_self) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
    maker.opened = process != nullptr;
    maker.open_denied = !maker.opened && GetLastError() == ERROR_ACCESS_DENIED;
    if (maker.opened) {
      maker.still_running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
      FILETIME started, ended, kernel, user;
      maker.start_known =
          maker.still_running && GetProcessTimes(process, &started, &ended, &kernel, &user);
      if (maker.start_known) {
        maker.started = static_cast<uint64_t>(started.dwHighDateTime) << 32 | started.dwLowDateTime;
      }
      CloseHandle(process);
    }
  }
  return ::maker_may_run(maker,
                         static_cast<uint64_t>(made.dwHighDateTime) << 32 | made.dwLowDateTime);
}

// The entry at walk.path, opened for deleting without following a link, and only when it is
// where walk.final_path says: a link that the system resolves even so is left alone.
HANDLE open_in_place(const FolderWalk& walk, DWORD access, DWORD flags) {
  HANDLE handle = CreateFileW(
      walk.path.units, access | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (!final_path_is(handle, walk.final_path.units)) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

// A launcher of the build that started after the folder was looked at holds its mark by now.
bool build_started_meanwhile(const FolderWalk& walk) {
  return walk.build != nullptr && folder_mark_held(FolderMark::running, *walk.build);
}

bool is_flush_marker_name(const Utf16* relative, size_t units) {
  return units == sizeof FLUSH_MARKER_NAME_WIDE / sizeof(Utf16) - 1 &&
         same_name(relative, FLUSH_MARKER_NAME_WIDE, units);
}

bool is_record_name(const Utf16* relative, size_t units) {
  if (units != RECORD_FILE_NAME_UNITS) return false;
  const Utf16* name = RECORD_FILE_NAME_WIDE;
  return same_name(relative, name, units);
}

// "<package name>.tmp<id>" of a launch that no longer runs.
bool stale_temporary(const FolderWalk& walk, const WIN32_FIND_DATAW& found, const Utf16* relative,
                     size_t relative_units) {
  size_t units = utf16_length(found.cFileName);
  size_t base_units = 0;
  uint32_t owner = 0;
  if (!parse_temporary_name(found.cFileName, units, &base_units, &owner)) return false;
  size_t named_units = relative_units - (units - base_units);
  bool named =
      is_record_name(relative, named_units) || is_flush_marker_name(relative, named_units) ||
      (walk.names != nullptr && find_name(*walk.names, relative, named_units) != UINT32_MAX);
  return named && !maker_may_run(owner, found.ftCreationTime);
}

// One file of a folder being walked, at walk.path. True when it is gone.
bool remove_file(const FolderWalk& walk, const WIN32_FIND_DATAW& found) {
  const Utf16* relative = walk.path.units + walk.root_units + 1;
  size_t relative_units = utf16_length(relative);
  if (stale_temporary(walk, found, relative, relative_units)) {
    HANDLE file =
        build_started_meanwhile(walk) ? nullptr : open_in_place(walk, FILE_READ_ATTRIBUTES, 0);
    if (file != nullptr && delete_opened(file)) {
      trace_clean_up("removed", walk.path.units, "a stale temporary file");
      return true;
    }
    kept(walk.path.units, "a stale temporary file that cannot be removed");
    return false;
  }
  if (walk.record == nullptr) return false;
  // The mark of unflushed files is a launcher's own and goes with the package's files.
  if (is_flush_marker_name(relative, relative_units)) {
    HANDLE marker = open_in_place(walk, FILE_READ_ATTRIBUTES, 0);
    if (marker != nullptr && delete_opened(marker)) return true;
    kept(walk.path.units, "the mark of unflushed files cannot be removed");
    return false;
  }
  const RecordEntry* entry = recorded_entry(*walk.record, relative, relative_units);
  if (entry == nullptr) {
    kept(walk.path.units, "not the package's");
    return false;
  }
  HANDLE file =
      build_started_meanwhile(walk) ? nullptr : open_in_place(walk, FILE_READ_ATTRIBUTES, 0);
  if (file == nullptr) {
    kept(walk.path.units, "in use, or not where its path says");
    return false;
  }
  FileFacts facts;
  if (!read_file_facts(file, &facts) ||
      !still_as_recorded(*entry, facts.attributes, facts.size, facts.last_write)) {
    CloseHandle(file);
    kept(walk.path.units, "changed since the package put it there");
    return false;
  }
  if (!delete_opened(file)) {
    kept(walk.path.units, "the package's, but it cannot be removed (in use)");
    return false;
  }
  trace_clean_up("removed", walk.path.units, "the package's, unchanged");
  return true;
}

bool clear_folder(FolderWalk& walk, CleanUp& clean_up, uint32_t depth);

// One entry of a folder being walked, at walk.path. True when it is gone.
bool remove_entry(FolderWalk& walk, CleanUp& clean_up, const WIN32_FIND_DATAW& found,
                  uint32_t depth) {
  DWORD attributes = found.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (walk.record == nullptr) return false;
    // Only links are removed; a reparse point of another kind may hold data (a deduplicated
    // file, a cloud placeholder).
    DWORD tag = found.dwReserved0;
    if (tag != IO_REPARSE_TAG_SYMLINK && tag != IO_REPARSE_TAG_MOUNT_POINT) {
      kept(walk.path.units, "a reparse point that is not a link");
      return false;
    }
    HANDLE link = open_in_place(walk, 0, 0);
    if (link != nullptr && delete_opened(link)) {
      trace_clean_up("removed", walk.path.units, "a link (never followed)");
      return true;
    }
    kept(walk.path.units, "a link that cannot be removed without following it");
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (depth + 1 >= DEPTH_BUDGET) {
      kept(walk.path.units, "too deep");
      return false;
    }
    if (!clear_folder(walk, clean_up, depth + 1) || walk.record == nullptr) return false;
    HANDLE folder = open_in_place(walk, 0, 0);
    return folder != nullptr && delete_opened(folder);
  }
  return remove_file(walk, found);
}

// Walks the folder at walk.path (whose final path is in walk.final_path). True when it is
// empty but for the record at its root.
bool clear_folder(FolderWalk& walk, CleanUp& clean_up, uint32_t depth) {
  size_t path_units = utf16_length(walk.path.units);
  size_t final_units = utf16_length(walk.final_path.units);
  if (!appended(&walk.path, U16("*"), 1)) return false;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(walk.path.units, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  walk.path.units[path_units] = 0;
  if (search == INVALID_HANDLE_VALUE) return false;
  bool emptied = true;
  do {
    const Utf16* name = found.cFileName;
    if (name[0] == U16('.') && (name[1] == 0 || (name[1] == U16('.') && name[2] == 0))) continue;
    size_t units = utf16_length(name);
    if (depth == 0 && is_record_name(name, units)) continue;
    if (clean_up.entries_left == 0) {
      kept(walk.path.units, "not looked at in full: this start has looked at enough");
      emptied = false;
      break;
    }
    --clean_up.entries_left;
    if (appended(&walk.path, name, units) && appended(&walk.final_path, name, units)) {
      if (!remove_entry(walk, clean_up, found, depth)) emptied = false;
    } else {
      emptied = false;
    }
    walk.path.units[path_units] = 0;
    walk.final_path.units[final_units] = 0;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return emptied;
}

// Starts a walk at `folder` where the folder is where its path says.
bool start_walk(FolderWalk& walk, const WidePath& folder, const WidePath& expected_final) {
  walk.path = folder;
  walk.root_units = utf16_length(folder.units);
  HANDLE root = CreateFileW(
      folder.units, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (root == INVALID_HANDLE_VALUE) return false;
  bool in_place = final_path_of(root, &walk.final_path) &&
                  (expected_final.units[0] == 0 || final_path_is(root, expected_final.units));
  CloseHandle(root);
  return in_place;
}

void remove_own_temporaries(FolderWalk& walk, CleanUp& clean_up) {
  WidePath anywhere;
  anywhere.units[0] = 0;
  if (!start_walk(walk, clean_up.folders.payload->target, anywhere)) return;
  walk.record = nullptr;
  walk.names = table_name_index(clean_up.folders);
  walk.build = nullptr;
  clear_folder(walk, clean_up, 0);
}

// "<target name>.tmp<id>" beside the target, of a launch that no longer runs: only what the
// table names goes from it (unpack/staged_folder.h).
void remove_stale_staging_folders(CleanUp& clean_up) {
  const WidePath& target = clean_up.folders.payload->target;
  size_t units = utf16_length(target.units);
  size_t name_start = units;
  while (name_start > 0 && target.units[name_start - 1] != U16('\\')) --name_start;
  if (name_start < 2 || name_start == units) return;
  WidePath& parent = clean_up.staging_parent;
  WidePath& pattern = clean_up.staging_pattern;
  WidePath& folder = clean_up.staging_folder;
  bounded_copy(parent.units, WIDE_PATH_UNITS, target.units, name_start - 1);
  // Every name that starts with the target's; the names tell the staging folders among them.
  if (units + 2 > WIDE_PATH_UNITS) return;
  pattern = target;
  bounded_append(pattern.units, WIDE_PATH_UNITS, U16("*"), 1);
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.units, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  uint32_t budget = FOLDER_BUDGET;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
      continue;
    }
    size_t found_units = utf16_length(found.cFileName);
    uint32_t owner = 0;
    if (!names_staging_folder(found.cFileName, found_units, target.units + name_start,
                              units - name_start, &owner) ||
        maker_may_run(owner, found.ftCreationTime) ||
        !joined_path(&folder, parent, found.cFileName, found_units)) {
      continue;
    }
    if (clean_up.entries_left == 0) break;
    --clean_up.entries_left;
    if (remove_staged_folder(clean_up.folders.payload->header, folder)) {
      trace_clean_up("removed", folder.units, "a stale staging folder");
    } else {
      kept(folder.units,
           "a stale staging folder: what is not the package's stays, and the "
           "folder with it");
    }
  } while (--budget > 0 && FindNextFileW(search, &found));
  FindClose(search);
}

void remove_old_build(FolderWalk& walk, CleanUp& clean_up, const Utf16* name) {
  const BuildFolders& folders = clean_up.folders;
  WidePath& folder = clean_up.old_folder;
  WidePath& expected = clean_up.old_expected;
  size_t units = utf16_length(name);
  if (!joined_path(&folder, folders.parent, name, units) ||
      !joined_path(&expected, folders.parent_final, name, units)) {
    return;
  }
  LoadedRecord& record = clean_up.old_record;
  // Each fact only where those before it leave the folder to the walk.
  bool record_of_application = load_record(folders, folder, &record);
  const char* why = nullptr;
  FolderUse use = FolderUse::idle;
  if (record_of_application && folder_in_use(folder, &why)) use = FolderUse::launcher_running;
  bool in_place =
      record_of_application && use == FolderUse::idle && start_walk(walk, folder, expected);
  OldBuild step = old_build_step(record_of_application, use, in_place);
  // No record, or another application's: not a build of this one, never touched.
  if (step == OldBuild::untouched) return;
  if (step == OldBuild::in_use) {
    kept(folder.units, why);
  } else if (step == OldBuild::not_in_place) {
    kept(folder.units, "not where its path says");
  } else {
    walk.record = &record;
    walk.names = &record.index;
    walk.build = &folder;
    bool emptied = clear_folder(walk, clean_up, 0);
    // The record goes last, so that what is left stays known as the package's.
    WidePath record_file;
    const Utf16* record_name = RECORD_FILE_NAME_WIDE;
    bool removed = old_build_folder_goes(emptied, build_started_meanwhile(walk)) &&
                   joined_path(&record_file, folder, record_name, RECORD_FILE_NAME_UNITS) &&
                   DeleteFileW(record_file.units) && RemoveDirectoryW(folder.units);
    if (removed) {
      trace_clean_up("removed", folder.units, nullptr);
    } else {
      kept(folder.units, "what is not the package's stays, and the folder with it");
    }
  }
  free_record(&record);
}

void gather_old_builds(CleanUp& clean_up) {
  const BuildFolders& folders = clean_up.folders;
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
    if (!names_build(found.cFileName, units, folders.prefix.units, folders.prefix_units)) continue;
    if (units == folders.own_units && same_name(found.cFileName, folders.own_name, units)) continue;
    bounded_copy(clean_up.found[clean_up.found_count], CLEAN_UP_NAME_UNITS, found.cFileName, units);
    ++clean_up.found_count;
  } while (clean_up.found_count < FOLDER_BUDGET && --budget > 0 && FindNextFileW(search, &found));
  FindClose(search);
}

DWORD WINAPI clean_up_main(void* job) {
  // Low input and output priority where the system has it; the thread's own priority stays
  // the lowest either way.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  CleanUp& clean_up = *static_cast<CleanUp*>(job);
  FolderWalk& walk = clean_up.walk;
  clean_up.entries_left = ENTRY_BUDGET;
  remove_own_temporaries(walk, clean_up);
  remove_stale_staging_folders(clean_up);
  if (clean_up.folders.marked && clean_up.remove_builds && parent_final_known(clean_up.folders)) {
    gather_old_builds(clean_up);
    for (uint32_t i = 0; i < clean_up.found_count; ++i)
      remove_old_build(walk, clean_up, clean_up.found[i]);
  }
  trace_clean_up("done beside", clean_up.folders.payload->target.units, nullptr);
  return 0;
}

}  // namespace

void start_build_clean_up(BuildCleanUp* job, const BuildFolders& folders) {
  // The thread finds the parent's final path and the table's names for itself: what the main
  // thread found stays the main thread's, which may still repair the unpack meanwhile.
  job->folders = folders;
  job->folders.parent_final_searched = false;
  job->folders.table_names = {};
  job->found_count = 0;
  job->remove_builds = (folders.settings->options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) == 0;
  // The exit does not wait for the thread, so its handle is not kept.
  HANDLE thread = CreateThread(nullptr, 0, clean_up_main, job, CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return;
  SetThreadPriority(thread, THREAD_PRIORITY_IDLE);
  ResumeThread(thread);
  CloseHandle(thread);
}
