// The record of this build's folder: made after every unpack, and, where the folder was the
// previous build's, only after that build's files which this one does not hold are gone. A
// stop at any point leaves the previous record in place, so the next start does the same again.
#include <cstdlib>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "builds/record_decision.h"
#include "diag/trace.h"
#include "fs/file_system.h"
#include "fs/target_facts.h"
#include "image/table_walk.h"
#include "paths/temporary_names.h"
#include "paths/wide_path.h"
#include "unpack/final_path.h"
#include "unpack/payload.h"

namespace {

// The header alone; the record itself, never what a link in its place leads to.
constexpr FsOpen RECORD_HEAD = {FS_ACCESS_READ, FS_SHARE_READ | FS_SHARE_DELETE,
                                FsCreate::open_existing, true, false};
// A file of the previous build, as itself, for its facts and its removal.
constexpr FsOpen PREVIOUS_FILE = {FS_ACCESS_READ_ATTRIBUTES | FS_ACCESS_DELETE, FS_SHARE_ALL,
                                  FsCreate::open_existing, true, false};
// The new record's temporary file, which nobody else opens meanwhile.
constexpr FsOpen RECORD_WRITE = {FS_ACCESS_WRITE, 0, FsCreate::create_always, false, false};

// The record's paths and the file at hand, for one settling of the record.
struct RecordPaths {
  WidePath record;
  WidePath temporary;
  WidePath walk;
  WidePath walk_final;
};

void name_record_paths(FileSystem& file_system, RecordPaths& paths, const WidePath& target) {
  const Utf16* name = RECORD_FILE_NAME_WIDE;
  joined_path(&paths.record, target, name, RECORD_FILE_NAME_UNITS);
  Utf16 suffix[16];
  format_id_suffix(TEMPORARY_WORD, file_system.own_process_id(), suffix, 16);
  paths.temporary = paths.record;
  bounded_append_text(paths.temporary.units, WIDE_PATH_UNITS, suffix);
}

// The header alone: whether the folder's record is this build's. Its entries are not read on a
// warm start.
bool own_record_in_place(const BuildFolders& folders, const RecordPaths& paths) {
  FileSystem& file_system = *folders.payload->file_system;
  FsHandle file;
  if (!file_system.open(paths.record.units, RECORD_HEAD, &file).ok()) return false;
  uint8_t head[32 + 2 * RECORD_ID_UNITS];
  size_t got = 0;
  bool read = file_system.read(file, head, sizeof head, &got).ok();
  file_system.close(file);
  uint32_t id_units = 0;
  const Utf16* id = application_id(folders, &id_units);
  return read && record_header_names(head, got, id, id_units, folders.own_build);
}

// Opens `path` as itself for its removal and looks where it is and what it is, stopping at the
// first look that fails; `file` stays open for the removal where it opened.
PreviousLook look_at_previous_file(FileSystem& file_system, const WidePath& path,
                                   const WidePath& final_path, FsHandle* file, PathFacts* facts) {
  FsStatus opened = file_system.open(path.units, PREVIOUS_FILE, file);
  if (!opened.ok()) return opened.absent() ? PreviousLook::absent : PreviousLook::not_opened;
  // Where it must be in the file system's own terms: not every platform shows a link as one,
  // and on some a deletion through a link's handle removes what the link leads to.
  if (!final_path_is(file_system, *file, final_path.units)) return PreviousLook::elsewhere;
  FsInfo info;
  FsStatus read = file_system.info(*file, 0, &info);
  *facts = read.ok() ? path_facts_of(info) : path_facts_of_failure(read);
  return PreviousLook::in_place;
}

// Removes what the previous build put here that this one does not hold, where it is unchanged,
// and the folders that held only such files.
void remove_previous_files(BuildFolders& folders, RecordPaths& paths, const LoadedRecord& record) {
  FileSystem& file_system = *folders.payload->file_system;
  WidePath& walk_path = paths.walk;
  WidePath& walk_final = paths.walk_final;
  const WidePath& target = folders.payload->target;
  const NameIndex* table = table_name_index(folders);
  if (table == nullptr) return;
  WidePath folder_final;
  if (!parent_final_known(folders) ||
      !joined_path(&folder_final, folders.parent_final, folders.own_name, folders.own_units)) {
    return;
  }
  size_t root_units = utf16_length(target.units);
  for (uint32_t i = 0; i < record.index.entries; ++i) {
    const RecordEntry& entry = record.entries[i];
    if (!joined_stored_path(&walk_path, target, entry.name, entry.name_units) ||
        !joined_stored_path(&walk_final, folder_final, entry.name, entry.name_units)) {
      continue;
    }
    const Utf16* relative = walk_path.units + root_units + 1;
    bool in_table = find_name(*table, relative, utf16_length(relative)) != UINT32_MAX;
    FsHandle file = {};
    PathFacts facts = path_facts_of_failure({fs_error::ACCESS_DENIED});
    PreviousLook look =
        in_table ? PreviousLook::absent
                 : look_at_previous_file(file_system, walk_path, walk_final, &file, &facts);
    PreviousFile outcome = previous_file(in_table, look, facts, entry);
    if (outcome == PreviousFile::remove && !file_system.delete_opened(file).ok()) {
      outcome = PreviousFile::kept_not_removable;
    }
    if (file.open()) file_system.close(file);
    if (const char* why = previous_file_reason(outcome)) {
      trace_update("kept", walk_path.units, why);
      continue;
    }
    if (outcome != PreviousFile::remove) continue;
    trace_update("removed", walk_path.units, "a file of the previous build that this one lacks");
    // Folders on the way up go only while empty.
    for (size_t cut = utf16_length(walk_path.units); cut > root_units + 1; --cut) {
      if (walk_path.units[cut - 1] != U16('\\')) continue;
      walk_path.units[cut - 1] = 0;
      if (!file_system.remove_folder(walk_path.units).ok()) break;
    }
  }
}

// A file's last-write time as the launch's gathering of the folder gives it, or asked of the
// file where the gathering shows nothing there: the record of a folder of thousands of files
// costs a listing per folder, and none on a warm start whose probe gathered them.
bool last_write_of(Payload& payload, uint64_t index, const WidePath& path, uint64_t* last_write) {
  const EntryFacts* known = target_entry_facts(payload, index, path.units);
  PathFacts facts = known != nullptr ? known->facts : PathFacts{PathKind::absent, 0, 0, 0, 0};
  bool told = known != nullptr && facts.kind != PathKind::unreadable && !path_is_absent(facts);
  if (!told && (known == nullptr || known->source != FactsSource::query)) {
    facts = queried_facts(payload, path.units);
  }
  if (!record_can_list(facts)) return false;
  *last_write = facts.last_write;
  return true;
}

void write_own_record(const BuildFolders& folders, RecordPaths& paths) {
  Payload& payload = *folders.payload;
  FileSystem& file_system = *payload.file_system;
  WidePath& walk_path = paths.walk;
  if (payload.header.table_size == 0) return;
  uint32_t id_units = 0;
  const Utf16* id = application_id(folders, &id_units);
  if (id_units == 0) return;
  uint64_t entries = 0;
  uint64_t name_units = 0;
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  while (next_table_entry(&walk, &at)) {
    ++entries;
    name_units += at.entry.name_units;
  }
  if (walk.malformed) return;
  uint64_t size = record_size(id_units, entries, name_units);
  if (size > RECORD_MAX_BYTES) return;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (buffer == nullptr) return;
  RecordWriter writer;
  begin_record(&writer, buffer, id, id_units, folders.own_build, entries);
  walk = begin_table_walk(payload.header);
  bool complete = true;
  while (complete && walk.entries < entries && next_table_entry(&walk, &at)) {
    const FileEntry& entry = at.entry;
    uint64_t last_write = 0;
    complete = joined_stored_path(&walk_path, payload.target, entry.name, entry.name_units) &&
               last_write_of(payload, at.index, walk_path, &last_write);
    if (!complete) break;
    add_record_entry(&writer, entry.name, entry.name_units, entry.size, last_write);
  }
  if (complete) {
    uint64_t length = end_record(&writer);
    FsHandle file;
    size_t written = 0;
    bool opened = file_system.open(paths.temporary.units, RECORD_WRITE, &file).ok();
    bool wrote =
        opened && file_system.write(file, buffer, length, &written).ok() && written == length;
    if (opened) file_system.close(file);
    if (!wrote || !file_system.rename(paths.temporary.units, paths.record.units, true).ok()) {
      file_system.delete_file(paths.temporary.units);
      trace_update("no record written in", payload.target.units, "it cannot be written");
    }
  }
  std::free(buffer);
}

}  // namespace

void settle_build_record(BuildFolders& folders, bool cache_hit) {
  if (!folders.marked) return;
  const WidePath& target = folders.payload->target;
  RecordPaths paths;
  name_record_paths(*folders.payload->file_system, paths, target);
  RecordFacts facts = {};
  facts.marked = folders.marked;
  facts.cache_hit = cache_hit;
  facts.own_build = folders.own_build;
  // The header alone on a warm start; the whole record only where that does not settle it.
  facts.own_header_in_place = cache_hit && own_record_in_place(folders, paths);
  LoadedRecord record = {};
  if (record_step(facts) != RecordStep::nothing) {
    facts.record_loaded = load_record(folders, target, &record);
    facts.record_build = record.header.build;
  }
  RecordStep step = record_step(facts);
  if (step == RecordStep::remove_previous_and_write) remove_previous_files(folders, paths, record);
  if (facts.record_loaded) free_record(&record);
  if (step != RecordStep::nothing) write_own_record(folders, paths);
}
