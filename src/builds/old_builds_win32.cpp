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
#include "builds/clean_up_decision.h"
#include "diag/trace.h"
#include "image/settings.h"
#include "paths/paths.h"
#include "unpack/staged_folder.h"

namespace {

// Folders beside this one looked at, per start.
constexpr uint32_t FOLDER_BUDGET = CLEAN_UP_FOLDER_BUDGET;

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

uint64_t as_u64(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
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
        maker.started = as_u64(started);
      }
      CloseHandle(process);
    }
  }
  return ::maker_may_run(maker, as_u64(made));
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
  return walk.build != nullptr &&
         folder_mark_held(*walk.file_system, FolderMark::running, *walk.build);
}

// What a listing's or a handle's attributes say stands there.
PathKind listed_kind(uint32_t attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::file;
}

PathFacts listed_facts(const WIN32_FIND_DATAW& found) {
  PathFacts facts = {listed_kind(found.dwFileAttributes), found.dwFileAttributes,
                     static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow,
                     as_u64(found.ftLastWriteTime), 0};
  // The listing carries the tag only for a reparse point.
  if (facts.kind == PathKind::link) facts.reparse_tag = found.dwReserved0;
  return facts;
}

// A file's facts as read through its handle; unreadable where they cannot be read.
PathFacts opened_facts(HANDLE file) {
  FileFacts read;
  if (!read_file_facts(file, &read)) return {PathKind::unreadable, 0, 0, 0, 0};
  return {listed_kind(read.attributes), read.attributes, read.size, read.last_write, read.links};
}

// What a file's name makes it in the walk; `recorded` is its entry in the walked folder's
// record, if any.
CleanUpName file_name(const FolderWalk& walk, const WIN32_FIND_DATAW& found, const Utf16* relative,
                      size_t relative_units, const RecordEntry** recorded) {
  uint32_t owner = 0;
  bool temporary = names_package_temporary(found.cFileName, utf16_length(found.cFileName), relative,
                                           relative_units, walk.names, &owner);
  // Its maker is asked after only for such a name.
  bool maker_runs = temporary && maker_may_run(owner, found.ftCreationTime);
  *recorded =
      walk.record == nullptr ? nullptr : recorded_entry(*walk.record, relative, relative_units);
  return clean_up_name(temporary, maker_runs, relative, relative_units, *recorded != nullptr);
}

// The entry at walk.path, removed through a handle on it where it is where its path says.
bool removed_in_place(const FolderWalk& walk, DWORD access) {
  HANDLE handle = open_in_place(walk, access, 0);
  return handle != nullptr && delete_opened(handle);
}

// A file the record lists, removed where it is unchanged; what keeps it otherwise.
CleanUpKeep remove_package_file(const FolderWalk& walk, const RecordEntry& recorded) {
  bool meanwhile = build_started_meanwhile(walk);
  HANDLE file = meanwhile ? nullptr : open_in_place(walk, FILE_READ_ATTRIBUTES, 0);
  PathFacts facts =
      file == nullptr ? PathFacts{PathKind::unreadable, 0, 0, 0, 0} : opened_facts(file);
  CleanUpKeep keep = package_file_verdict(meanwhile, file != nullptr, facts, recorded);
  if (keep != CleanUpKeep::none) {
    if (file != nullptr) CloseHandle(file);
    return keep;
  }
  if (!delete_opened(file)) return CleanUpKeep::package_not_removable;
  trace_clean_up("removed", walk.path.units, "the package's, unchanged");
  return CleanUpKeep::none;
}

bool clear_folder(FolderWalk& walk, CleanUp& clean_up, uint32_t depth);

// One entry of a folder being walked, at walk.path. True when it is gone.
bool remove_entry(FolderWalk& walk, CleanUp& clean_up, const WIN32_FIND_DATAW& found,
                  uint32_t depth) {
  const Utf16* relative = walk.path.units + walk.root_units + 1;
  size_t relative_units = utf16_length(relative);
  CleanUpEntry entry = {walk.record != nullptr, depth, listed_facts(found), CleanUpName::other};
  const RecordEntry* recorded = nullptr;
  if (entry.facts.kind == PathKind::file) {
    entry.name = file_name(walk, found, relative, relative_units, &recorded);
  }
  CleanUpLook look = clean_up_look(entry);
  CleanUpKeep keep = look.keep;
  switch (look.action) {
    case CleanUpAction::leave:
      return false;
    case CleanUpAction::keep:
      break;
    case CleanUpAction::descend: {
      bool emptied = clear_folder(walk, clean_up, depth + 1);
      return walked_folder_goes(entry.old_build, emptied) && removed_in_place(walk, 0);
    }
    case CleanUpAction::remove_link:
      if (removed_in_place(walk, 0)) {
        trace_clean_up("removed", walk.path.units, "a link (never followed)");
        return true;
      }
      keep = CleanUpKeep::link_not_removable;
      break;
    case CleanUpAction::remove_stale_temporary:
      keep = stale_temporary_verdict(build_started_meanwhile(walk));
      if (keep != CleanUpKeep::none) break;
      if (removed_in_place(walk, FILE_READ_ATTRIBUTES)) {
        trace_clean_up("removed", walk.path.units, "a stale temporary file");
        return true;
      }
      keep = CleanUpKeep::stale_not_removable;
      break;
    case CleanUpAction::remove_flush_mark:
      if (removed_in_place(walk, FILE_READ_ATTRIBUTES)) return true;
      keep = CleanUpKeep::mark_not_removable;
      break;
    case CleanUpAction::check_package_file:
      keep = remove_package_file(walk, *recorded);
      if (keep == CleanUpKeep::none) return true;
      break;
  }
  kept(walk.path.units, clean_up_keep_reason(keep));
  return false;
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
  CleanUpPhase phase = walk.record == nullptr ? CleanUpPhase::own_folder : CleanUpPhase::old_builds;
  bool emptied = true;
  do {
    const Utf16* name = found.cFileName;
    if (name[0] == U16('.') && (name[1] == 0 || (name[1] == U16('.') && name[2] == 0))) continue;
    size_t units = utf16_length(name);
    if (clean_up_passes_over(depth, name, units)) continue;
    if (!take_clean_up_entry(&clean_up.budget, phase)) {
      kept(walk.path.units, clean_up_keep_reason(CleanUpKeep::budget_spent));
      emptied = false;
      break;
    }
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
    size_t found_units = utf16_length(found.cFileName);
    uint32_t owner = 0;
    if (!names_staging_sibling(found.cFileName, found_units, listed_facts(found),
                               target.units + name_start, units - name_start, &owner) ||
        maker_may_run(owner, found.ftCreationTime) ||
        !joined_path(&folder, parent, found.cFileName, found_units)) {
      continue;
    }
    if (!take_clean_up_entry(&clean_up.budget, CleanUpPhase::staging_folders)) break;
    if (remove_staged_folder(*clean_up.folders.payload->file_system,
                             clean_up.folders.payload->header, folder)) {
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
  if (record_of_application && folder_in_use(*folders.payload->file_system, folder, &why))
    use = FolderUse::launcher_running;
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
  walk.file_system = clean_up.folders.payload->file_system;
  clean_up.budget = begin_clean_up_budget();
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
