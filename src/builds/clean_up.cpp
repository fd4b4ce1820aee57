// The clean-up. In this build's folder it removes stale temporary files of launches that
// were stopped, and beside it the folders such launches were building it in (for every
// template). In an older build's folder, one whose record names this
// application and from which nothing runs, it removes what the record proves the package put
// there and nobody changed since, stale temporary files beside those names, and symbolic links
// and junctions (never followed). Everything else stays, and the folder with it, under its own
// name: nothing is ever renamed, so a stop at any point leaves every file where it was. Every
// step is bounded, and the exit never waits for any. Everything goes through the job's file
// system: the thread that runs it is builds/old_builds_win32.cpp's.
#include "builds/clean_up.h"

#include "builds/build_names.h"
#include "builds/clean_up_decision.h"
#include "diag/trace.h"
#include "fs/file_system.h"
#include "image/reserved_names.h"
#include "image/settings.h"
#include "unpack/final_path.h"

namespace {

// Folders beside this one looked at, per start.
constexpr uint32_t FOLDER_BUDGET = CLEAN_UP_FOLDER_BUDGET;

// The thread's state is its BuildCleanUp alone (builds/build_folders.h), handed to every step.
using CleanUp = BuildCleanUp;

// An entry to delete, opened without following a link: the entry itself, folders too.
constexpr FsOpen IN_PLACE = {FS_ACCESS_DELETE, FS_SHARE_READ | FS_SHARE_DELETE,
                             FsCreate::open_existing, true, true};
// A walked folder's own object, for its final path.
constexpr FsOpen WALK_ROOT = {FS_ACCESS_READ_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing,
                              true, true};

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
bool maker_may_run(FileSystem& file_system, uint32_t id, uint64_t made) {
  MakerFacts maker = {};
  maker.is_self = id == file_system.own_process_id();
  if (!maker.is_self) {
    FsProcessState state;
    FsStatus status = file_system.process_state(id, &state);
    maker.opened = status.ok();
    maker.open_denied = status.error == fs_error::ACCESS_DENIED;
    if (maker.opened) {
      maker.still_running = state.running;
      maker.start_known = state.running && state.started_known;
      if (maker.start_known) maker.started = state.started;
    }
  }
  return ::maker_may_run(maker, made);
}

// The entry at walk.path, opened for deleting without following a link, and only when it is
// where walk.final_path says: a link that the system resolves even so is left alone. `access`
// beside the right to delete.
FsHandle open_in_place(const FolderWalk& walk, uint32_t access) {
  FileSystem& file_system = *walk.file_system;
  FsOpen how = IN_PLACE;
  how.access |= access;
  FsHandle handle;
  if (!file_system.open(walk.path.units, how, &handle).ok()) return {0};
  if (!final_path_is(file_system, handle, walk.final_path.units)) {
    file_system.close(handle);
    return {0};
  }
  return handle;
}

// Deletes what the handle has open, and closes it either way.
bool delete_opened(FileSystem& file_system, FsHandle handle) {
  bool deleted = file_system.delete_opened(handle).ok();
  file_system.close(handle);
  return deleted;
}

// A launcher of the build that started after the folder was looked at holds its mark by now.
bool build_started_meanwhile(const FolderWalk& walk) {
  return walk.build != nullptr &&
         folder_mark_held(*walk.file_system, FolderMark::running, *walk.build);
}

// A file's facts as read through its handle; unreadable where they cannot be read.
PathFacts opened_facts(FileSystem& file_system, FsHandle file) {
  FsInfo read;
  if (!file_system.info(file, 0, &read).ok()) return {PathKind::unreadable, 0, 0, 0, 0};
  return path_facts_of(read);
}

// What a file's name makes it in the walk; `recorded` is its entry in the walked folder's
// record, if any.
CleanUpName file_name(const FolderWalk& walk, const FsListed& found, const Utf16* relative,
                      size_t relative_units, const RecordEntry** recorded) {
  uint32_t owner = 0;
  bool temporary = names_package_temporary(found.name, found.units, relative, relative_units,
                                           walk.names, &owner);
  // Its maker is asked after only for such a name.
  bool maker_runs = temporary && maker_may_run(*walk.file_system, owner, found.info.created);
  *recorded =
      walk.record == nullptr ? nullptr : recorded_entry(*walk.record, relative, relative_units);
  return clean_up_name(temporary, maker_runs, relative, relative_units, *recorded != nullptr);
}

// The entry at walk.path, removed through a handle on it where it is where its path says.
bool removed_in_place(const FolderWalk& walk, uint32_t access) {
  FsHandle handle = open_in_place(walk, access);
  return handle.open() && delete_opened(*walk.file_system, handle);
}

// A file the record lists, removed where it is unchanged; what keeps it otherwise.
CleanUpKeep remove_package_file(const FolderWalk& walk, const RecordEntry& recorded) {
  FileSystem& file_system = *walk.file_system;
  bool meanwhile = build_started_meanwhile(walk);
  FsHandle file = meanwhile ? FsHandle{0} : open_in_place(walk, FS_ACCESS_READ_ATTRIBUTES);
  PathFacts facts =
      file.open() ? opened_facts(file_system, file) : PathFacts{PathKind::unreadable, 0, 0, 0, 0};
  CleanUpKeep keep = package_file_verdict(meanwhile, file.open(), facts, recorded);
  if (keep != CleanUpKeep::none) {
    if (file.open()) file_system.close(file);
    return keep;
  }
  if (!delete_opened(file_system, file)) return CleanUpKeep::package_not_removable;
  trace_clean_up("removed", walk.path.units, "the package's, unchanged");
  return CleanUpKeep::none;
}

bool clear_folder(FolderWalk& walk, CleanUp& clean_up, uint32_t depth);

// One entry of a folder being walked, at walk.path. True when it is gone.
bool remove_entry(FolderWalk& walk, CleanUp& clean_up, const FsListed& found, uint32_t depth) {
  const Utf16* relative = walk.path.units + walk.root_units + 1;
  size_t relative_units = utf16_length(relative);
  CleanUpEntry entry = {walk.record != nullptr, depth, path_facts_of(found.info),
                        CleanUpName::other};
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
      if (removed_in_place(walk, FS_ACCESS_READ_ATTRIBUTES)) {
        trace_clean_up("removed", walk.path.units, "a stale temporary file");
        return true;
      }
      keep = CleanUpKeep::stale_not_removable;
      break;
    case CleanUpAction::remove_flush_mark:
      // Counted as gone here, removed once the walk has seen every file it vouches for.
      walk.flush_mark_met = true;
      return true;
    case CleanUpAction::check_package_file:
      // Only a name the record lists comes here; anything else would not be the package's.
      keep = recorded == nullptr ? CleanUpKeep::not_the_packages
                                 : remove_package_file(walk, *recorded);
      if (keep == CleanUpKeep::none) return true;
      break;
  }
  kept(walk.path.units, clean_up_keep_reason(keep));
  return false;
}

// The entries of one walked folder, each handled while the listing is open, as they come.
class FolderEntries final : public FsLister {
 public:
  FolderEntries(FolderWalk& walk, CleanUp& clean_up, uint32_t depth)
      : walk_(walk),
        clean_up_(clean_up),
        depth_(depth),
        path_units_(utf16_length(walk.path.units)),
        final_units_(utf16_length(walk.final_path.units)),
        phase_(walk.record == nullptr ? CleanUpPhase::own_folder : CleanUpPhase::old_builds) {}

  bool take(const FsListed& found) override {
    if (clean_up_passes_over(depth_, found.name, found.units)) return true;
    if (!take_clean_up_entry(&clean_up_.budget, phase_)) {
      kept(walk_.path.units, clean_up_keep_reason(CleanUpKeep::budget_spent));
      emptied_ = false;
      return false;
    }
    if (appended(&walk_.path, found.name, found.units) &&
        appended(&walk_.final_path, found.name, found.units)) {
      if (!remove_entry(walk_, clean_up_, found, depth_)) emptied_ = false;
    } else {
      emptied_ = false;
    }
    walk_.path.units[path_units_] = 0;
    walk_.final_path.units[final_units_] = 0;
    return true;
  }

  bool emptied() const { return emptied_; }

 private:
  FolderWalk& walk_;
  CleanUp& clean_up_;
  uint32_t depth_;
  size_t path_units_;
  size_t final_units_;
  CleanUpPhase phase_;
  bool emptied_ = true;
};

// Walks the folder at walk.path (whose final path is in walk.final_path). True when it is
// empty but for the record at its root.
bool clear_folder(FolderWalk& walk, CleanUp& clean_up, uint32_t depth) {
  FolderEntries entries(walk, clean_up, depth);
  // A listing cut short by an error has not shown the folder empty.
  if (!walk.file_system->list(walk.path.units, nullptr, 0, entries).ok()) return false;
  return entries.emptied();
}

// After the walk of an older build's folder: its mark of unflushed files, where the walk met
// one, goes only when nothing else stays. A file that stays may be one the package put there
// that could not be removed, or one a start of another build placed before it could name it in
// the record; either would be trusted by its stamp alone once the mark is gone. True when the
// folder holds nothing but its record.
bool settle_old_flush_mark(FolderWalk& walk, bool emptied) {
  if (!walk.flush_mark_met) return emptied;
  size_t path_units = utf16_length(walk.path.units);
  size_t final_units = utf16_length(walk.final_path.units);
  const Utf16 mark_name[] = U16(FLUSH_MARKER_NAME_TEXT);
  size_t mark_units = utf16_length(mark_name);
  bool removed = false;
  CleanUpKeep keep = CleanUpKeep::mark_stays_with_files;
  if (appended(&walk.path, mark_name, mark_units) &&
      appended(&walk.final_path, mark_name, mark_units)) {
    if (emptied) {
      removed = removed_in_place(walk, FS_ACCESS_READ_ATTRIBUTES);
      keep = CleanUpKeep::mark_not_removable;
    }
    if (!removed) kept(walk.path.units, clean_up_keep_reason(keep));
  }
  walk.path.units[path_units] = 0;
  walk.final_path.units[final_units] = 0;
  return removed;
}

// Starts a walk at `folder` where the folder is where its path says.
bool start_walk(FolderWalk& walk, const WidePath& folder, const WidePath& expected_final) {
  FileSystem& file_system = *walk.file_system;
  walk.path = folder;
  walk.root_units = utf16_length(folder.units);
  FsHandle root;
  if (!file_system.open(folder.units, WALK_ROOT, &root).ok()) return false;
  bool in_place =
      final_path_of(file_system, root, &walk.final_path) &&
      (expected_final.units[0] == 0 || final_path_is(file_system, root, expected_final.units));
  file_system.close(root);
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

// The names beside the target that start with the target's, as they come: the names tell the
// staging folders among them.
class StagingFolders final : public FsLister {
 public:
  StagingFolders(CleanUp& clean_up, StagedFolderRemoval remove_staged, const Utf16* target_name,
                 size_t target_units)
      : clean_up_(clean_up),
        remove_staged_(remove_staged),
        target_name_(target_name),
        target_units_(target_units) {}

  bool take(const FsListed& found) override {
    FileSystem& file_system = *clean_up_.folders.payload->file_system;
    WidePath& folder = clean_up_.staging_folder;
    uint32_t owner = 0;
    if (names_staging_sibling(found.name, found.units, path_facts_of(found.info), target_name_,
                              target_units_, &owner) &&
        !maker_may_run(file_system, owner, found.info.created) &&
        joined_path(&folder, clean_up_.staging_parent, found.name, found.units)) {
      if (!take_clean_up_entry(&clean_up_.budget, CleanUpPhase::staging_folders)) return false;
      if (remove_staged_(*clean_up_.folders.payload->file_system, clean_up_.folders.payload->header,
                         folder)) {
        trace_clean_up("removed", folder.units, "a stale staging folder");
      } else {
        kept(folder.units,
             "a stale staging folder: what is not the package's stays, and the "
             "folder with it");
      }
    }
    return --budget_ > 0;
  }

 private:
  CleanUp& clean_up_;
  StagedFolderRemoval remove_staged_;
  const Utf16* target_name_;
  size_t target_units_;
  uint32_t budget_ = FOLDER_BUDGET;
};

// "<target name>.tmp<id>" beside the target, of a launch that no longer runs: only what the
// table names goes from it (unpack/staged_folder.h).
void remove_stale_staging_folders(CleanUp& clean_up, StagedFolderRemoval remove_staged) {
  const WidePath& target = clean_up.folders.payload->target;
  size_t units = utf16_length(target.units);
  size_t name_start = units;
  while (name_start > 0 && target.units[name_start - 1] != U16('\\')) --name_start;
  if (name_start < 2 || name_start == units) return;
  WidePath& parent = clean_up.staging_parent;
  bounded_copy(parent.units, WIDE_PATH_UNITS, target.units, name_start - 1);
  StagingFolders folders(clean_up, remove_staged, target.units + name_start, units - name_start);
  clean_up.folders.payload->file_system->list(parent.units, target.units + name_start, 0, folders);
}

void remove_old_build(FolderWalk& walk, CleanUp& clean_up, const Utf16* name) {
  const BuildFolders& folders = clean_up.folders;
  FileSystem& file_system = *folders.payload->file_system;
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
  if (record_of_application && folder_in_use(file_system, folder, &why))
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
    walk.flush_mark_met = false;
    bool emptied = settle_old_flush_mark(walk, clear_folder(walk, clean_up, 0));
    // The record goes last, so that what is left stays known as the package's.
    WidePath record_file;
    const Utf16* record_name = RECORD_FILE_NAME_WIDE;
    bool removed = old_build_folder_goes(emptied, build_started_meanwhile(walk)) &&
                   joined_path(&record_file, folder, record_name, RECORD_FILE_NAME_UNITS) &&
                   file_system.delete_file(record_file.units).ok() &&
                   file_system.remove_folder(folder.units).ok();
    if (removed) {
      trace_clean_up("removed", folder.units, nullptr);
    } else {
      kept(folder.units, "what is not the package's stays, and the folder with it");
    }
  }
  free_record(&record);
}

// The older builds' folders beside this one, gathered before any is walked.
class OldBuilds final : public FsLister {
 public:
  explicit OldBuilds(CleanUp& clean_up) : clean_up_(clean_up) {}

  bool take(const FsListed& found) override {
    const BuildFolders& folders = clean_up_.folders;
    // A link in a build's place is never followed, nor removed: it is not one of ours.
    if ((found.info.attributes & (PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT)) ==
            PATH_ATTRIBUTE_DIRECTORY &&
        names_build(found.name, found.units, folders.prefix.units, folders.prefix_units) &&
        !(found.units == folders.own_units &&
          same_name(found.name, folders.own_name, found.units))) {
      bounded_copy(clean_up_.found[clean_up_.found_count], CLEAN_UP_NAME_UNITS, found.name,
                   found.units);
      ++clean_up_.found_count;
    }
    return clean_up_.found_count < FOLDER_BUDGET && --budget_ > 0;
  }

 private:
  CleanUp& clean_up_;
  uint32_t budget_ = PARENT_ENTRY_BUDGET;
};

void gather_old_builds(CleanUp& clean_up) {
  const BuildFolders& folders = clean_up.folders;
  OldBuilds builds(clean_up);
  folders.payload->file_system->list(folders.parent.units, nullptr, FS_LIST_LARGE_FETCH, builds);
}

}  // namespace

void prepare_build_clean_up(BuildCleanUp* job, const BuildFolders& folders) {
  job->folders = folders;
  job->folders.parent_final_searched = false;
  job->folders.table_names = {};
  job->found_count = 0;
  job->remove_builds = (folders.settings->options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) == 0;
}

void run_build_clean_up(BuildCleanUp& clean_up, StagedFolderRemoval remove_staged) {
  FolderWalk& walk = clean_up.walk;
  walk.file_system = clean_up.folders.payload->file_system;
  clean_up.budget = begin_clean_up_budget();
  remove_own_temporaries(walk, clean_up);
  remove_stale_staging_folders(clean_up, remove_staged);
  if (clean_up.folders.marked && clean_up.remove_builds && parent_final_known(clean_up.folders)) {
    gather_old_builds(clean_up);
    for (uint32_t i = 0; i < clean_up.found_count; ++i)
      remove_old_build(walk, clean_up, clean_up.found[i]);
  }
  trace_clean_up("done beside", clean_up.folders.payload->target.units, nullptr);
}
