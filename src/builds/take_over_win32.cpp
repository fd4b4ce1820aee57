// Holding this build's folder, and, on the first start of a new build, taking the previous
// build's folder over: renamed to this build's name when nothing runs from it and no file of
// the application's own stands where this build puts one, then brought up to date by the
// ordinary probe and extraction. The application's own files move with it.
#include <windows.h>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "builds/take_over_decision.h"
#include "diag/trace.h"
#include "fs/target_facts.h"
#include "image/settings.h"
#include "image/table_walk.h"
#include "paths/paths.h"
#include "unpack/payload.h"

namespace {

// What a listing's or a handle's attributes say stands there.
PathKind listed_kind(uint32_t attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::file;
}

PathFacts listed_kind_facts(uint32_t attributes) {
  return {listed_kind(attributes), attributes, 0, 0, 0};
}

uint64_t as_u64(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

void open_own_folder(const BuildFolders& folders, BuildFolderHold* hold) {
  if (hold->own_folder != INVALID_HANDLE_VALUE) return;
  // Read access counts in the sharing check, so a rename of the folder fails while it is open.
  hold->own_folder = CreateFileW(folders.payload->target.units, FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void gather_candidates(const BuildFolders& folders, TakeOverCandidates& found) {
  found.count = 0;
  found.own_in_removal_found = false;
  WidePath pattern;
  if (!joined_path(&pattern, folders.parent, U16("*"), 1)) return;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(pattern.units, FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  const BuildNaming naming = {folders.prefix.units, folders.prefix_units, folders.own_name,
                              folders.own_units};
  uint32_t budget = PARENT_ENTRY_BUDGET;
  do {
    size_t units = utf16_length(entry.cFileName);
    switch (classify_sibling(entry.cFileName, units, listed_kind_facts(entry.dwFileAttributes),
                             naming)) {
      case Sibling::own_in_removal:
        found.own_in_removal_found =
            joined_path(&found.own_in_removal, folders.parent, entry.cFileName, units);
        continue;
      case Sibling::other:
      case Sibling::own:
        continue;
      case Sibling::build:
        break;
    }
    if (found.count == CANDIDATE_BUDGET) continue;
    if (!joined_path(&found.paths[found.count], folders.parent, entry.cFileName, units)) continue;
    found.written[found.count++] = as_u64(entry.ftLastWriteTime);
  } while (--budget > 0 && FindNextFileW(search, &entry));
  FindClose(search);
}

// An older launcher renamed this folder for its removal and was stopped before it ended.
void take_back_own_folder(const BuildFolders& folders, const TakeOverCandidates& found) {
  bool remover_runs =
      found.own_in_removal_found &&
      folder_mark_held(*folders.payload->file_system, FolderMark::removal, found.own_in_removal);
  switch (::take_back_own_folder(found.own_in_removal_found, remover_runs)) {
    case TakeBack::nothing:
      return;
    case TakeBack::remover_runs:
      trace_update("not taken back", found.own_in_removal.units, "its remover still runs");
      return;
    case TakeBack::take_back:
      break;
  }
  if (MoveFileExW(found.own_in_removal.units, folders.payload->target.units, 0)) {
    trace_update("took back", found.own_in_removal.units, "this build's folder");
  }
}

// Every file this build puts into the folder either is not there, or is the previous build's
// unchanged, or is already this build's: nothing of the application's own is overwritten.
// A file that stands where it is found, not behind a link: not every platform shows a link as
// one, so its final path is what tells.
PathFacts opened_facts(const Utf16* path, const WidePath& expected) {
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {absent ? PathKind::absent : PathKind::unreadable, 0, 0, 0, 0};
  }
  FileFacts read;
  PathFacts facts = {PathKind::unreadable, 0, 0, 0, 0};
  if (read_file_facts(file, &read)) {
    facts = {listed_kind(read.attributes), read.attributes, read.size, read.last_write, read.links};
    // Only a file's final path is asked: anything else blocks whatever its path.
    facts.through_link = facts.kind == PathKind::file && !final_path_is(file, expected.units);
  }
  CloseHandle(file);
  return facts;
}

// The same from the folder's facts, gathered a listing per folder: a handle is opened only for
// a file that the rule would let pass, to ask where it really is. One that is gone since it was
// listed reads as the open finds it.
PathFacts listed_facts(const PathFacts& listed, const Utf16* path, const WidePath& expected) {
  if (listed.kind != PathKind::file || listed.through_link) return listed;
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {absent ? PathKind::absent : PathKind::unreadable, 0, 0, 0, 0};
  }
  PathFacts facts = listed;
  facts.through_link = !final_path_is(file, expected.units);
  CloseHandle(file);
  return facts;
}

bool safe_to_take_over(BuildFolders& folders, const WidePath& folder, const LoadedRecord& record,
                       WidePath* blocking) {
  Payload& payload = *folders.payload;
  const PayloadHeader& header = payload.header;
  if (header.table_size == 0 || !parent_final_known(folders)) return false;
  WidePath folder_final;
  WidePath expected;
  const Utf16* folder_name = folder.units + utf16_length(folders.parent.units) + 1;
  if (!joined_path(&folder_final, folders.parent_final, folder_name, utf16_length(folder_name))) {
    return false;
  }
  // The launch's facts storage gathers the other build's folder here: the probe gathers the
  // target's anew after it.
  TargetFacts& gathered = payload.target_facts;
  forget_target_facts(&gathered);
  // The shortest entry is its fixed part and a name of one unit with its terminator.
  uint64_t most_entries = header.table_size / (FILE_ENTRY_FIXED_SIZE + 4) + 1;
  size_t folder_units = utf16_length(folder.units);
  bool allows = false;
  TableWalk walk = begin_table_walk(header);
  TableEntryAt at;
  for (;;) {
    if (!next_table_entry(&walk, &at)) {
      allows = walk.reached_last;
      break;
    }
    const FileEntry& entry = at.entry;
    if (!joined_stored_path(blocking, folder, entry.name, entry.name_units) ||
        !joined_stored_path(&expected, folder_final, entry.name, entry.name_units)) {
      break;
    }
    const Utf16* name = blocking->units + folder_units + 1;
    size_t name_units = utf16_length(name);
    const EntryFacts* known = target_entry_facts(&gathered, *payload.file_system, folder.units,
                                                 most_entries, at.index, name, name_units);
    if (known == nullptr) {
      PathFacts facts = opened_facts(blocking->units, expected);
      const RecordEntry* recorded =
          facts.kind == PathKind::file ? recorded_entry(record, name, name_units) : nullptr;
      if (take_over_entry(entry, facts, recorded) == TakeOverEntry::blocks) break;
      continue;
    }
    // The rule on the listed facts first: what it blocks or lets pass there needs no handle;
    // a file it lets pass is asked where it really is.
    const PathFacts& seen = known->facts;
    const RecordEntry* recorded =
        seen.kind == PathKind::file ? recorded_entry(record, name, name_units) : nullptr;
    if (take_over_entry(entry, seen, recorded) == TakeOverEntry::blocks) break;
    if (seen.kind != PathKind::file) continue;
    if (take_over_entry(entry, listed_facts(seen, blocking->units, expected), recorded) ==
        TakeOverEntry::blocks) {
      break;
    }
  }
  forget_target_facts(&gathered);
  return allows;
}

// Owned while this launcher decides on a folder of another build and renames it; null when
// another launcher is doing the same.
HANDLE own_take_over_mark(const WidePath& folder) {
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::take_over, folder.units, utf16_length(folder.units), mark,
                   FOLDER_MARK_UNITS);
  HANDLE taking = CreateMutexW(nullptr, TRUE, mark);
  if (taking != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(taking);
    return nullptr;
  }
  return taking;
}

void release_take_over_mark(HANDLE taking) {
  ReleaseMutex(taking);
  CloseHandle(taking);
}

// A launcher of another build may be deciding whether to rename this folder: it looked at this
// build's running mark after owning the take-over mark, so once it lets go it has either seen
// this launcher or renamed the folder already. Not every platform refuses to rename a folder
// that is held open, so the probe must not begin before that. Bounded: a launcher stopped while
// it owns the mark abandons it, and one that is very slow is not waited on for ever.
void wait_for_take_over_of_own_folder(const WidePath& target) {
  constexpr DWORD TAKE_OVER_WAIT_MS = 30000;
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::take_over, target.units, utf16_length(target.units), mark,
                   FOLDER_MARK_UNITS);
  HANDLE taking = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mark);
  if (taking == nullptr) return;
  trace_update("waiting for", target.units,
               "a launcher of another build is deciding whether to take it over");
  DWORD waited = WaitForSingleObject(taking, TAKE_OVER_WAIT_MS);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(taking);
  CloseHandle(taking);
}

// The newest other build of this application, by the last change of its folder.
void take_over_previous_build(BuildFolders& folders, const TakeOverCandidates& found) {
  bool tried[CANDIDATE_BUDGET] = {};
  for (;;) {
    uint32_t newest = next_take_over_candidate(found.written, tried, found.count);
    if (newest == found.count) return;
    tried[newest] = true;
    const WidePath& previous = found.paths[newest];
    LoadedRecord record;
    WidePath blocking;
    HANDLE taking = nullptr;
    const char* why = nullptr;
    // Each fact is gathered only where those before it allow the take-over.
    TakeOverFacts facts = {};
    facts.record_of_application = load_record(folders, previous, &record);
    if (facts.record_of_application) {
      // Owned before the running mark is looked at: see wait_for_take_over_of_own_folder.
      taking = own_take_over_mark(previous);
      facts.take_over_mark_owned = taking != nullptr;
    }
    if (facts.take_over_mark_owned) {
      facts.use = folder_in_use(*folders.payload->file_system, previous, &why)
                      ? FolderUse::launcher_running
                      : FolderUse::idle;
    }
    if (facts.take_over_mark_owned && facts.use == FolderUse::idle) {
      facts.every_entry_allows = safe_to_take_over(folders, previous, record, &blocking);
    }
    TakeOver verdict = take_over_verdict(facts);
    switch (verdict) {
      case TakeOver::next_candidate:
        break;
      case TakeOver::another_taking_over:
        trace_update("not taken over", previous.units, "another launcher is taking it over");
        break;
      case TakeOver::in_use:
        trace_update("not taken over", previous.units, why);
        break;
      case TakeOver::not_the_packages:
        trace_update("not taken over", previous.units,
                     "a file there is not the package's, or cannot be read, where this build "
                     "puts one");
        trace_update("not the package's", blocking.units, nullptr);
        break;
      case TakeOver::rename:
        if (!MoveFileExW(previous.units, folders.payload->target.units, 0)) {
          trace_update("not taken over", previous.units, "it cannot be renamed (in use)");
        } else {
          trace_update("took over", previous.units, "now this build's folder");
        }
        break;
    }
    if (taking != nullptr) release_take_over_mark(taking);
    free_record(&record);
    // No record, or another application's: not a build of this one, never touched.
    if (verdict == TakeOver::next_candidate) continue;
    return;
  }
}

}  // namespace

void hold_build_folder(BuildFolders* found, BuildFolderHold* hold,
                       const PayloadDescriptor& settings, Payload& payload) {
  hold->own_folder = INVALID_HANDLE_VALUE;
  hold->running_mark = nullptr;
  find_build_folders(found, settings, payload);
  BuildFolders& folders = *found;
  if (!folders.marked) return;
  const WidePath& target = payload.target;
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::running, target.units, utf16_length(target.units), mark,
                   FOLDER_MARK_UNITS);
  // Not inheritable: the mark lives exactly as long as this launcher.
  hold->running_mark = CreateMutexW(nullptr, FALSE, mark);
  wait_for_take_over_of_own_folder(target);
  // Held before the probe, so from the first file written into it. Only where opening it
  // fails is the parent searched: that costs more than the whole warm probe.
  open_own_folder(folders, hold);
  if (hold->own_folder != INVALID_HANDLE_VALUE) return;
  gather_candidates(folders, hold->candidates);
  take_back_own_folder(folders, hold->candidates);
  open_own_folder(folders, hold);
  bool keep_old = (settings.options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) != 0;
  if (hold->own_folder == INVALID_HANDLE_VALUE && !keep_old) {
    take_over_previous_build(folders, hold->candidates);
    open_own_folder(folders, hold);
  }
  // With nothing to take over or back, the folder is left to the unpack, which builds it aside
  // and publishes it whole; the running mark holds it meanwhile.
}

void hold_published_build_folder(const BuildFolders& folders, BuildFolderHold* hold) {
  if (folders.marked) open_own_folder(folders, hold);
}
