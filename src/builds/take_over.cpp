// Holding this build's folder, and, on the first start of a new build, taking the previous
// build's folder over: renamed to this build's name when nothing runs from it and no file of
// the application's own stands where this build puts one, then brought up to date by the
// ordinary probe and extraction. The application's own files move with it.
#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "builds/take_over_decision.h"
#include "diag/trace.h"
#include "fs/file_system.h"
#include "fs/target_facts.h"
#include "image/descriptor.h"
#include "image/table_walk.h"
#include "unpack/final_path.h"
#include "unpack/payload.h"

namespace {

// What a listing's attributes say stands there.
PathFacts listed_kind_facts(uint32_t attributes) {
  return {path_kind_of(attributes), attributes, 0, 0, 0};
}

void open_own_folder(const BuildFolders& folders, BuildFolderHold* hold) {
  if (hold->own_folder.open()) return;
  // Read access counts in the sharing check, so a rename of the folder fails while it is open.
  constexpr FsOpen OWN_FOLDER_HOLD = {FS_ACCESS_LIST, FS_SHARE_READ | FS_SHARE_WRITE,
                                      FsCreate::open_existing, false, true};
  folders.payload->file_system->open(folders.payload->target.units, OWN_FOLDER_HOLD,
                                     &hold->own_folder);
}

// The parent's entries one at a time, within the budget of entries looked at.
class SiblingLister final : public FsLister {
 public:
  SiblingLister(const BuildFolders& folders, TakeOverCandidates& found)
      : folders_(folders),
        found_(found),
        naming_{folders.prefix.units, folders.prefix_units, folders.own_name, folders.own_units} {}

  bool take(const FsListed& entry) override {
    look(entry);
    return --budget_ > 0;
  }

 private:
  void look(const FsListed& entry) {
    switch (classify_sibling(entry.name, entry.units, listed_kind_facts(entry.info.attributes),
                             naming_)) {
      case Sibling::own_in_removal:
        found_.own_in_removal_found =
            joined_path(&found_.own_in_removal, folders_.parent, entry.name, entry.units);
        return;
      case Sibling::other:
      case Sibling::own:
        return;
      case Sibling::build:
        break;
    }
    if (found_.count == CANDIDATE_BUDGET) return;
    if (!joined_path(&found_.paths[found_.count], folders_.parent, entry.name, entry.units)) {
      return;
    }
    found_.written[found_.count++] = entry.info.last_write;
  }

  const BuildFolders& folders_;
  TakeOverCandidates& found_;
  const BuildNaming naming_;
  uint32_t budget_ = PARENT_ENTRY_BUDGET;
};

void gather_candidates(const BuildFolders& folders, TakeOverCandidates& found) {
  found.count = 0;
  found.own_in_removal_found = false;
  SiblingLister lister(folders, found);
  folders.payload->file_system->list(folders.parent.units, nullptr, FS_LIST_LARGE_FETCH, lister);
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
  if (folders.payload->file_system
          ->rename(found.own_in_removal.units, folders.payload->target.units, false)
          .ok()) {
    trace_update("took back", found.own_in_removal.units, "this build's folder");
  }
}

// Every file this build puts into the folder either is not there, or is the previous build's
// unchanged, or is already this build's: nothing of the application's own is overwritten.
// A file that stands where it is found, not behind a link: not every platform shows a link as
// one, so its final path is what tells.
// The name's own object, its attributes alone, shared with everyone.
constexpr FsOpen ENTRY_LOOK = {FS_ACCESS_READ_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing,
                               true, false};

PathFacts opened_facts(FileSystem& file_system, const Utf16* path, const WidePath& expected) {
  FsHandle file;
  FsStatus opened = file_system.open(path, ENTRY_LOOK, &file);
  if (!opened.ok()) return path_facts_of_failure(opened);
  FsInfo read;
  PathFacts facts = {PathKind::unreadable, 0, 0, 0, 0};
  if (file_system.info(file, 0, &read).ok()) {
    facts = {path_kind_of(read.attributes), read.attributes, read.size, read.last_write,
             read.links};
    // Only a file's final path is asked: anything else blocks whatever its path.
    facts.through_link =
        facts.kind == PathKind::file && !final_path_is(file_system, file, expected.units);
  }
  file_system.close(file);
  return facts;
}

// The same from the folder's facts, gathered a listing per folder: a handle is opened only for
// a file that the rule would let pass, to ask where it really is. One that is gone since it was
// listed reads as the open finds it.
PathFacts listed_facts(FileSystem& file_system, const PathFacts& listed, const Utf16* path,
                       const WidePath& expected) {
  if (listed.kind != PathKind::file || listed.through_link) return listed;
  FsHandle file;
  FsStatus opened = file_system.open(path, ENTRY_LOOK, &file);
  if (!opened.ok()) return path_facts_of_failure(opened);
  PathFacts facts = listed;
  facts.through_link = !final_path_is(file_system, file, expected.units);
  file_system.close(file);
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
      PathFacts facts = opened_facts(*payload.file_system, blocking->units, expected);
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
    if (take_over_entry(entry, listed_facts(*payload.file_system, seen, blocking->units, expected),
                        recorded) == TakeOverEntry::blocks) {
      break;
    }
  }
  forget_target_facts(&gathered);
  return allows;
}

// Owned while this launcher decides on a folder of another build and renames it; none when
// another launcher is doing the same.
FsMark own_take_over_mark(FileSystem& file_system, const WidePath& folder) {
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::take_over, folder.units, utf16_length(folder.units), mark,
                   FOLDER_MARK_UNITS);
  FsMark taking = {0};
  bool existed = false;
  if (!file_system.create_mark(mark, true, &taking, &existed).ok()) return {0};
  if (existed) {
    file_system.close_mark(taking);
    return {0};
  }
  return taking;
}

void release_take_over_mark(FileSystem& file_system, FsMark taking) {
  file_system.release_mark(taking);
  file_system.close_mark(taking);
}

// A launcher of another build may be deciding whether to rename this folder: it looked at this
// build's running mark after owning the take-over mark, so once it lets go it has either seen
// this launcher or renamed the folder already. Not every platform refuses to rename a folder
// that is held open, so the probe must not begin before that. Bounded: a launcher stopped while
// it owns the mark abandons it, and one that is very slow is not waited on for ever.
void wait_for_take_over_of_own_folder(FileSystem& file_system, const WidePath& target) {
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::take_over, target.units, utf16_length(target.units), mark,
                   FOLDER_MARK_UNITS);
  FsMark taking;
  if (!file_system.open_mark(mark, &taking).ok()) return;
  trace_update("waiting for", target.units,
               "a launcher of another build is deciding whether to take it over");
  FsWait waited = FsWait::timed_out;
  if (file_system.wait_mark(taking, TAKE_OVER_MARK_WAIT_MS, &waited).ok() &&
      waited != FsWait::timed_out) {
    file_system.release_mark(taking);
  }
  file_system.close_mark(taking);
}

// The newest other build of this application, by the last change of its folder.
void take_over_previous_build(BuildFolders& folders, const TakeOverCandidates& found) {
  FileSystem& file_system = *folders.payload->file_system;
  bool tried[CANDIDATE_BUDGET] = {};
  for (;;) {
    uint32_t newest = next_take_over_candidate(found.written, tried, found.count);
    if (newest == found.count) return;
    tried[newest] = true;
    const WidePath& previous = found.paths[newest];
    LoadedRecord record;
    WidePath blocking;
    FsMark taking = {0};
    const char* why = nullptr;
    // Each fact is gathered only where those before it allow the take-over.
    TakeOverFacts facts = {};
    facts.record_of_application = load_record(folders, previous, &record);
    if (facts.record_of_application) {
      // Owned before the running mark is looked at: see wait_for_take_over_of_own_folder.
      taking = own_take_over_mark(file_system, previous);
      facts.take_over_mark_owned = taking.open();
    }
    if (facts.take_over_mark_owned) {
      facts.use = folder_in_use(file_system, previous, &why) ? FolderUse::launcher_running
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
        if (!file_system.rename(previous.units, folders.payload->target.units, false).ok()) {
          trace_update("not taken over", previous.units, "it cannot be renamed (in use)");
        } else {
          trace_update("took over", previous.units, "now this build's folder");
        }
        break;
    }
    if (taking.open()) release_take_over_mark(file_system, taking);
    free_record(&record);
    // No record, or another application's: not a build of this one, never touched.
    if (verdict == TakeOver::next_candidate) continue;
    return;
  }
}

}  // namespace

void hold_build_folder(BuildFolders* found, BuildFolderHold* hold,
                       const PayloadDescriptor& settings, Payload& payload) {
  hold->own_folder = {0};
  hold->running_mark = {0};
  find_build_folders(found, settings, payload);
  BuildFolders& folders = *found;
  if (!folders.marked) return;
  const WidePath& target = payload.target;
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::running, target.units, utf16_length(target.units), mark,
                   FOLDER_MARK_UNITS);
  // The mark lives exactly as long as this launcher.
  bool existed = false;
  payload.file_system->create_mark(mark, false, &hold->running_mark, &existed);
  wait_for_take_over_of_own_folder(*payload.file_system, target);
  // Held before the probe, so from the first file written into it. Only where opening it
  // fails is the parent searched: that costs more than the whole warm probe.
  open_own_folder(folders, hold);
  if (hold->own_folder.open()) return;
  gather_candidates(folders, hold->candidates);
  take_back_own_folder(folders, hold->candidates);
  open_own_folder(folders, hold);
  bool keep_old = (settings.options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) != 0;
  if (!hold->own_folder.open() && !keep_old) {
    take_over_previous_build(folders, hold->candidates);
    open_own_folder(folders, hold);
  }
  // With nothing to take over or back, the folder is left to the unpack, which builds it aside
  // and publishes it whole; the running mark holds it meanwhile.
}

void hold_published_build_folder(const BuildFolders& folders, BuildFolderHold* hold) {
  if (folders.marked) open_own_folder(folders, hold);
}
