// The folder built aside: made beside the target, renamed into its place once complete, and,
// where that rename loses to another launcher, emptied into the target file by file. Every file
// in it was written by this launcher, but something else may have put more there: only what
// the table names is ever deleted.
#include <windows.h>

#include "diag/failure.h"
#include "diag/trace.h"
#include "image/table_walk.h"
#include "paths/paths.h"
#include "paths/temporary_names.h"
#include "unpack/final_path.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/staged_folder.h"
#include "unpack/staged_publish.h"
#include "unpack/transient_lock.h"

namespace {

constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// An entry on its way out of a folder built aside, and where it must be in the file system's
// own terms. Each removal has its own: the clean-up thread removes stale folders while the
// main thread may remove its own.
struct Removal {
  WidePath path;
  WidePath final_path;
};

// The target's facts as one attribute query gives them: whether anything stands there, and what.
PathFacts target_facts(const WidePath& target) {
  DWORD attributes = GetFileAttributesW(target.units);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {absent ? PathKind::absent : PathKind::unreadable, 0, 0, 0, 0};
  }
  PathKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::link
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? PathKind::folder
                                                              : PathKind::file;
  return {kind, attributes, 0, 0, 0};
}

LockFailure lock_failure_of(DWORD code) {
  return code == ERROR_SHARING_VIOLATION ? LockFailure::sharing_violation
         : code == ERROR_ACCESS_DENIED   ? LockFailure::access_denied
                                         : LockFailure::other;
}

// Null once the folder is made; otherwise why the files go into the target one by one, unless
// *failure ends the launch.
const char* make_staging_folder(Payload& payload, const Utf16* suffix, Failure* failure) {
  StagedFolder& staging = payload.staging;
  const WidePath& target = payload.target;
  size_t units = utf16_length(target.units);
  bounded_copy(staging.folder.units, WIDE_PATH_UNITS, target.units, units);
  bounded_append_text(staging.folder.units, WIDE_PATH_UNITS, suffix);
  if (!ensure_parent_directories(target.units, failure)) {
    return "the folders above it cannot be made";
  }
  // One of the same name is a stopped launcher's that had this process id: not ours to fill.
  if (!CreateDirectoryW(staging.folder.units, nullptr))
    return "the folder beside it cannot be made";
  return nullptr;
}

// The staged path of the target path in staging.placed_path.
void name_staged_path(StagedFolder& staging, const WidePath& target) {
  bounded_copy(staging.staged_path.units, WIDE_PATH_UNITS, staging.folder.units,
               utf16_length(staging.folder.units));
  bounded_append_text(staging.staged_path.units, WIDE_PATH_UNITS,
                      staging.placed_path.units + utf16_length(target.units));
}

// A scanner may hold a new file inside open for a moment, which makes the rename fail; a target
// that stands there now was published by another launcher, and waiting does not change that.
bool rename_into_place(const StagedFolder& staging, const WidePath& target) {
  uint32_t attempt = 0;
  while (!MoveFileExW(staging.folder.units, target.units, 0)) {
    DWORD code = GetLastError();
    bool may_retry = staged_rename_may_retry(target_facts(target), lock_failure_of(code));
    SetLastError(code);
    if (!may_retry || !wait_out_transient_lock_on_folder(&attempt)) return false;
  }
  return true;
}

// The per-file rule for each staged file: moved over what is there, or an identical file there
// accepted and stamped. `report`: the first file that can be neither fails with the per-file
// protocol's failure; otherwise the others are still tried.
Failure move_each_into_place(Payload& payload, uint64_t entries_done, bool report) {
  StagedFolder& staging = payload.staging;
  // The plan has read and joined these entries already.
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  // A failure that ends the launch stops the moves too; after another failure, that one stays
  // the one reported.
  Failure failure = NO_FAILURE;
  while (!failed(failure) && walk.entries < entries_done && next_table_entry(&walk, &at)) {
    const FileEntry& entry = at.entry;
    join_target_path(payload.target, entry.name, entry.name_units, &staging.placed_path);
    name_staged_path(staging, payload.target);
    if (!ensure_parent_directories(staging.placed_path.units, &failure) && failed(failure)) break;
    Placement placement =
        move_into_place(staging.staged_path.units, staging.placed_path.units, entry.checksum);
    if (placement == Placement::accepted) stamp_file(staging.placed_path.units, entry.checksum);
    if (report && placement == Placement::refused) {
      failure =
          failure_of(FailureKind::open_for_writing, GetLastError(), staging.placed_path.units);
    }
  }
  remove_staged_folder(payload.header, staging.folder);
  return report ? failure : NO_FAILURE;
}

Failure publish(Payload& payload, uint64_t entries_done, bool report) {
  StagedFolder& staging = payload.staging;
  if (!staging.active) return NO_FAILURE;
  staging.active = false;
  const WidePath& target = payload.target;
  if (rename_into_place(staging, target)) {
    trace_built_aside("built aside and published", target.units,
                      report ? nullptr : "what was completed before the unpack stopped");
    return NO_FAILURE;
  }
  PathFacts target_now = target_facts(target);
  bool lost = staged_rename_lost(target_now);
  const char* what = lost ? "built aside, but another launcher published"
                          : "built aside, but cannot rename the folder to";
  switch (staged_publish(target_now, lost && target_holds_every_file(payload))) {
    case StagedPublish::use_theirs:
      trace_built_aside(what, target.units, "its files are complete and used as they are");
      remove_staged_folder(payload.header, staging.folder);
      return NO_FAILURE;
    case StagedPublish::move_each_after_loss:
    case StagedPublish::move_each:
      break;
  }
  trace_built_aside(what, target.units, "each staged file moved into place");
  return move_each_into_place(payload, entries_done, report);
}

// The entry at removal.path, opened for deleting without following a link in its place, where
// it is a folder or a plain file as asked and lies where removal.final_path says: a link on the
// way would resolve elsewhere. Null otherwise; *absent tells whether there is nothing at all.
HANDLE open_for_removal(const Removal& removal, bool folder, bool* absent) {
  HANDLE handle = CreateFileW(removal.path.units, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    *absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  *absent = false;
  FileFacts facts;
  bool as_asked =
      read_file_facts(handle, &facts) &&
      (facts.attributes & NOT_A_PLAIN_FILE) == (folder ? FILE_ATTRIBUTE_DIRECTORY : 0u) &&
      final_path_is(handle, removal.final_path.units);
  if (as_asked) return handle;
  CloseHandle(handle);
  return nullptr;
}

// `base`, a backslash and the entry's name; false when it does not fit.
bool joined_name(WidePath* path, const WidePath& base, const FileEntry& entry) {
  size_t units = utf16_length(base.units);
  if (units + 2 > WIDE_PATH_UNITS) return false;
  bounded_copy(path->units, WIDE_PATH_UNITS, base.units, units);
  bounded_append(path->units, WIDE_PATH_UNITS, U16("\\"), 1);
  return try_append_le_bytes(path->units, WIDE_PATH_UNITS, entry.name, entry.name_units);
}

void remove_file(const Removal& removal) {
  bool absent = false;
  HANDLE file = open_for_removal(removal, false, &absent);
  if (file != nullptr) delete_opened(file);
}

// The folders between the file at removal.path and the root, deepest first, while each is gone
// or goes; one that still holds something stops the climb.
void remove_folders_above(Removal& removal, size_t folder_units, size_t final_units) {
  size_t end = utf16_length(removal.path.units);
  for (;;) {
    size_t cut = end;
    while (cut > folder_units && removal.path.units[cut - 1] != U16('\\')) --cut;
    if (cut <= folder_units + 1) return;
    end = cut - 1;
    removal.path.units[end] = 0;
    removal.final_path.units[final_units + (end - folder_units)] = 0;
    bool absent = false;
    HANDLE folder = open_for_removal(removal, true, &absent);
    if (folder == nullptr ? !absent : !delete_opened(folder)) return;
  }
}

}  // namespace

Failure begin_staged_folder(Payload& payload, const Utf16* suffix, const WidePath** folder) {
  *folder = nullptr;
  StagedFolder& staging = payload.staging;
  const WidePath& target = payload.target;
  size_t units = utf16_length(target.units);
  StagingFacts facts;
  facts.tried = staging.tried;
  facts.target = target_facts(target);
  facts.target_units = units;
  facts.target_ends_in_separator = units > 0 && target.units[units - 1] == U16('\\');
  facts.writes_every_entry = payload.plan.writes_every_entry;
  facts.suffix_units = utf16_length(suffix);
  facts.longest_name_units = payload.plan.longest_name_units;
  StagingStart start = staging_start(facts);
  if (start == StagingStart::one_by_one) return NO_FAILURE;
  staging.tried = true;
  Failure failure = NO_FAILURE;
  const char* why = start == StagingStart::build_aside
                        ? make_staging_folder(payload, suffix, &failure)
                        : staging_refusal(start);
  if (failed(failure)) return failure;
  if (why != nullptr) {
    trace_built_aside("not built aside", payload.target.units, why);
    return NO_FAILURE;
  }
  staging.active = true;
  *folder = &staging.folder;
  return NO_FAILURE;
}

Failure publish_staged_folder(Payload& payload, uint64_t entries_done) {
  return publish(payload, entries_done, true);
}

void publish_staged_folder_after_failure(Payload& payload, uint64_t entries_done) {
  publish(payload, entries_done, false);
}

bool remove_staged_folder(const PayloadHeader& header, const WidePath& folder) {
  Removal removal;
  WidePath folder_final;
  HANDLE root = CreateFileW(
      folder.units, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (root == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  FileFacts facts;
  bool plain = read_file_facts(root, &facts) &&
               (facts.attributes & NOT_A_PLAIN_FILE) == FILE_ATTRIBUTE_DIRECTORY &&
               final_path_of(root, &folder_final);
  CloseHandle(root);
  if (!plain) return false;
  size_t folder_units = utf16_length(folder.units);
  size_t final_units = utf16_length(folder_final.units);
  // The files first, then the folders that held them.
  for (int pass = 0; pass < 2 && header.table_size != 0; ++pass) {
    TableWalk walk = begin_table_walk(header);
    TableEntryAt at;
    while (next_table_entry(&walk, &at)) {
      if (joined_name(&removal.path, folder, at.entry) &&
          joined_name(&removal.final_path, folder_final, at.entry)) {
        if (pass == 0) {
          remove_file(removal);
        } else {
          remove_folders_above(removal, folder_units, final_units);
        }
      }
    }
  }
  removal.path = folder;
  removal.final_path = folder_final;
  bool absent = false;
  HANDLE emptied = open_for_removal(removal, true, &absent);
  return absent || (emptied != nullptr && delete_opened(emptied));
}
