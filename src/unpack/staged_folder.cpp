// The folder built aside: made beside the target, renamed into its place once complete, and,
// where that rename loses to another launcher, emptied into the target file by file. Every file
// in it was written by this launcher, but something else may have put more there: only what
// the table names is ever deleted.
#include "unpack/staged_folder.h"

#include "diag/failure.h"
#include "diag/trace.h"
#include "image/table_walk.h"
#include "paths/directories.h"
#include "paths/paths.h"
#include "paths/temporary_names.h"
#include "unpack/final_path.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/staged_publish.h"
#include "unpack/transient_lock.h"
#include "unpack/unflushed_files.h"

namespace {

// Opened to be deleted, as itself: a link in its place is never followed.
constexpr FsOpen FOR_REMOVAL = {FS_ACCESS_DELETE | FS_ACCESS_READ_ATTRIBUTES,
                                FS_SHARE_READ | FS_SHARE_DELETE, FsCreate::open_existing, true,
                                true};
constexpr FsOpen ROOT_FACTS = {FS_ACCESS_READ_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing,
                               true, true};

// An entry on its way out of a folder built aside, and where it must be in the file system's
// own terms. Each removal has its own: the clean-up thread removes stale folders while the
// main thread may remove its own.
struct Removal {
  WidePath path;
  WidePath final_path;
};

// The target's facts as one attribute query gives them: whether anything stands there, and what.
PathFacts target_facts(FileSystem& file_system, const WidePath& target) {
  uint32_t attributes = 0;
  FsStatus status = file_system.attributes(target.units, &attributes);
  if (!status.ok()) return path_facts_of_failure(status);
  return {path_kind_of(attributes), attributes, 0, 0, 0, false, 0};
}

LockFailure lock_failure_of(FsStatus status) {
  return status.error == fs_error::SHARING_VIOLATION ? LockFailure::sharing_violation
         : status.error == fs_error::ACCESS_DENIED   ? LockFailure::access_denied
                                                     : LockFailure::other;
}

// Null once the folder is made; otherwise why the files go into the target one by one, unless
// *failure ends the launch.
const char* make_staging_folder(Payload& payload, const Utf16* suffix, Failure* failure) {
  FileSystem& file_system = *payload.file_system;
  StagedFolder& staging = payload.staging;
  const WidePath& target = payload.target;
  size_t units = utf16_length(target.units);
  bounded_copy(staging.folder.units, WIDE_PATH_UNITS, target.units, units);
  bounded_append_text(staging.folder.units, WIDE_PATH_UNITS, suffix);
  if (!ensure_parent_directories(file_system, payload.directories, target.units, failure)) {
    return "the folders above it cannot be made";
  }
  // One of the same name is a stopped launcher's that had this process id: not ours to fill.
  if (!file_system.create_folder(staging.folder.units).ok()) {
    return "the folder beside it cannot be made";
  }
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
bool rename_into_place(FileSystem& file_system, const StagedFolder& staging,
                       const WidePath& target) {
  uint32_t attempt = 0;
  for (;;) {
    FsStatus renamed = file_system.rename(staging.folder.units, target.units, false);
    if (renamed.ok()) return true;
    bool may_retry =
        staged_rename_may_retry(target_facts(file_system, target), lock_failure_of(renamed));
    if (!may_retry || !wait_out_transient_lock_on_folder(file_system, &attempt, renamed)) {
      return false;
    }
  }
}

// The per-file rule for each staged file: moved over what is there, or an identical file there
// accepted and stamped. `report`: the first file that can be neither fails with the per-file
// protocol's failure; otherwise the others are still tried.
Failure move_each_into_place(Payload& payload, uint64_t entries_done, bool report) {
  FileSystem& file_system = *payload.file_system;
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
    if (!ensure_parent_directories(file_system, payload.directories, staging.placed_path.units,
                                   &failure) &&
        failed(failure)) {
      break;
    }
    FsStatus refusal = FS_OK;
    Placement placement = move_into_place(file_system, staging.staged_path.units,
                                          staging.placed_path.units, entry.checksum, &refusal);
    if (placement == Placement::accepted) {
      stamp_file(file_system, staging.placed_path.units, entry.checksum);
    }
    if (report && placement == Placement::refused) {
      failure = failure_of(FailureKind::open_for_writing, refusal.error, staging.placed_path.units);
    }
  }
  remove_staged_folder(file_system, payload.header, staging.folder);
  return report ? failure : NO_FAILURE;
}

Failure publish(Payload& payload, uint64_t entries_done, bool report) {
  FileSystem& file_system = *payload.file_system;
  StagedFolder& staging = payload.staging;
  if (!staging.active) return NO_FAILURE;
  staging.active = false;
  const WidePath& target = payload.target;
  // Published, the folder's files carry the mark of unflushed files like any others, after a
  // failure too; the folder built aside never holds it, so staging and clean-up need not know it.
  if (rename_into_place(file_system, staging, target)) {
    if (entries_done > 0) {
      leave_flush_marker(payload);
      payload.writer.marked_after_writing = payload.flush_mark.standing;
    }
    trace_built_aside("built aside and published", target.units,
                      report ? nullptr : "what was completed before the unpack stopped");
    return NO_FAILURE;
  }
  PathFacts target_now = target_facts(file_system, target);
  bool lost = staged_rename_lost(target_now);
  const char* what = lost ? "built aside, but another launcher published"
                          : "built aside, but cannot rename the folder to";
  switch (staged_publish(target_now, lost && target_holds_every_file(payload))) {
    case StagedPublish::use_theirs:
      trace_built_aside(what, target.units, "its files are complete and used as they are");
      remove_staged_folder(file_system, payload.header, staging.folder);
      return NO_FAILURE;
    case StagedPublish::move_each_after_loss:
    case StagedPublish::move_each:
      break;
  }
  trace_built_aside(what, target.units, "each staged file moved into place");
  // Before the first move, as for the writer's moves into a folder that stands.
  if (entries_done > 0) leave_flush_marker(payload);
  return move_each_into_place(payload, entries_done, report);
}

// The entry at removal.path, opened for deleting without following a link in its place, judged
// by the rule for a file or for a folder on the way: a link on the way would resolve elsewhere
// than removal.final_path says. *handle is open only where the rule says remove.
StagedRemoval open_for_removal(FileSystem& file_system, const Removal& removal, PathKind kind,
                               FsHandle* handle) {
  FsStatus opened = file_system.open(removal.path.units, FOR_REMOVAL, handle);
  PathFacts facts = path_facts_of_failure(opened);
  if (opened.ok()) {
    FsInfo info;
    if (file_system.info(*handle, 0, &info).ok()) facts = path_facts_of(info);
    // Where it is matters only for what could be removed.
    if (facts.kind == kind) {
      facts.through_link = !final_path_is(file_system, *handle, removal.final_path.units);
    }
  }
  StagedRemoval verdict =
      kind == PathKind::file ? staged_file_removal(facts) : staged_folder_removal(facts);
  if (verdict != StagedRemoval::remove && handle->open()) {
    file_system.close(*handle);
    handle->value = 0;
  }
  return verdict;
}

// Deletes what `handle` has open and closes it; whether it goes.
bool delete_and_close(FileSystem& file_system, FsHandle handle) {
  bool deleted = file_system.delete_opened(handle).ok();
  file_system.close(handle);
  return deleted;
}

// `base`, a backslash and the entry's name; false when it does not fit.
bool joined_name(WidePath* path, const WidePath& base, const FileEntry& entry) {
  size_t units = utf16_length(base.units);
  if (units + 2 > WIDE_PATH_UNITS) return false;
  bounded_copy(path->units, WIDE_PATH_UNITS, base.units, units);
  bounded_append(path->units, WIDE_PATH_UNITS, U16("\\"), 1);
  return try_append_le_bytes(path->units, WIDE_PATH_UNITS, entry.name, entry.name_units);
}

void remove_file(FileSystem& file_system, const Removal& removal) {
  FsHandle file = {0};
  if (open_for_removal(file_system, removal, PathKind::file, &file) == StagedRemoval::remove) {
    delete_and_close(file_system, file);
  }
}

// The folders between the file at removal.path and the root, deepest first, while each is gone
// or goes; one that still holds something stops the climb.
void remove_folders_above(FileSystem& file_system, Removal& removal, size_t folder_units,
                          size_t final_units) {
  size_t end = utf16_length(removal.path.units);
  for (;;) {
    size_t cut = end;
    while (cut > folder_units && removal.path.units[cut - 1] != U16('\\')) --cut;
    if (cut <= folder_units + 1) return;
    end = cut - 1;
    removal.path.units[end] = 0;
    removal.final_path.units[final_units + (end - folder_units)] = 0;
    FsHandle folder = {0};
    switch (open_for_removal(file_system, removal, PathKind::folder, &folder)) {
      case StagedRemoval::gone:
        break;
      case StagedRemoval::remove:
        if (!delete_and_close(file_system, folder)) return;
        break;
      case StagedRemoval::keep:
        return;
    }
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
  facts.target = target_facts(*payload.file_system, target);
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

bool remove_staged_folder(FileSystem& file_system, const PayloadHeader& header,
                          const WidePath& folder) {
  Removal removal;
  WidePath folder_final;
  FsHandle root = {0};
  FsStatus opened = file_system.open(folder.units, ROOT_FACTS, &root);
  if (!opened.ok()) return opened.absent();
  FsInfo info;
  bool plain = file_system.info(root, 0, &info).ok() &&
               staged_root_removal(path_facts_of(info)) == StagedRemoval::remove &&
               final_path_of(file_system, root, &folder_final);
  file_system.close(root);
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
          remove_file(file_system, removal);
        } else {
          remove_folders_above(file_system, removal, folder_units, final_units);
        }
      }
    }
  }
  removal.path = folder;
  removal.final_path = folder_final;
  FsHandle emptied = {0};
  switch (open_for_removal(file_system, removal, PathKind::folder, &emptied)) {
    case StagedRemoval::gone:
      return true;
    case StagedRemoval::remove:
      return delete_and_close(file_system, emptied);
    case StagedRemoval::keep:
      break;
  }
  return false;
}
