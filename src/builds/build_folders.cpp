// What the builds folder's steps share: where the builds lie, whether one is in use, paths in
// the file system's own terms, and a folder's record.
#include "builds/build_folders.h"

#include <cstdlib>

#include "builds/build_names.h"
#include "builds/take_over_decision.h"
#include "diag/abort.h"
#include "diag/trace.h"
#include "fs/file_system.h"
#include "image/settings.h"
#include "image/table_walk.h"
#include "paths/temporary_names.h"

namespace {

Utf16 folded(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

// A folder's own object, for its final path: its attributes alone, shared with everyone.
constexpr FsOpen FOLDER_LOOK = {FS_ACCESS_READ_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing,
                                false, true};

// One process at a time through the rule, so that the list needs no storage of its own.
class ProgramsInside final : public FsProcessLister {
 public:
  ProgramsInside(FileSystem& file_system, const WidePath& folder, const Utf16* resolved,
                 size_t resolved_units)
      : file_system_(file_system),
        folder_(folder),
        folder_units_(utf16_length(folder.units)),
        resolved_(resolved),
        resolved_units_(resolved_units),
        self_(file_system.own_process_id()) {}

  bool take(uint32_t process_id) override {
    if (process_id == self_ || process_id == 0) return true;
    size_t units = 0;
    if (file_system_.process_image(process_id, image_.units, WIDE_PATH_UNITS, &units).ok()) {
      ProcessImage listed{process_id, image_.units, units};
      found_ = program_runs_inside(&listed, 1, true, self_, folder_.units, folder_units_, resolved_,
                                   resolved_units_);
    }
    return !found_;
  }
  bool found() const { return found_; }
  // Where the system gives no list of processes at all.
  bool unlisted() const {
    return program_runs_inside(nullptr, 0, false, self_, folder_.units, folder_units_, resolved_,
                               resolved_units_);
  }

 private:
  FileSystem& file_system_;
  const WidePath& folder_;
  size_t folder_units_;
  const Utf16* resolved_;
  size_t resolved_units_;
  uint32_t self_;
  WidePath image_;
  bool found_ = false;
};

bool process_runs_from(FileSystem& file_system, const WidePath& folder) {
  WidePath folder_final;
  bool final_known = false;
  FsHandle handle;
  if (file_system.open(folder.units, FOLDER_LOOK, &handle).ok()) {
    final_known = final_path_of(file_system, handle, &folder_final);
    file_system.close(handle);
  }
  const Utf16* resolved = final_known ? folder_final.units : nullptr;
  ProgramsInside programs(file_system, folder, resolved, final_known ? utf16_length(resolved) : 0);
  if (!file_system.list_processes(programs).ok()) return programs.unlisted();
  return programs.found();
}

uint64_t digits_value(const Utf16* digits) {
  uint64_t value = 0;
  for (size_t i = 0; i < BUILD_DIGITS; ++i) {
    Utf16 unit = folded(digits[i]);
    value = value << 4 | (unit <= U16('9') ? unit - U16('0') : unit - U16('A') + 10);
  }
  return value;
}

}  // namespace

void find_build_folders(BuildFolders* found, const PayloadDescriptor& settings, Payload& payload) {
  BuildFolders& folders = *found;
  folders.settings = &settings;
  folders.payload = &payload;
  folders.marked = false;
  folders.parent_final_searched = false;
  folders.table_names = {};
  if ((settings.options & DESCRIPTOR_OPTION_BUILD_FOLDER) == 0) return;
  const WidePath& target = payload.target;
  size_t units = utf16_length(target.units);
  BuildFolderSplit split;
  if (!split_build_folder(target.units, units, &split)) {
    trace_clean_up("no other builds beside", target.units,
                   "the folder's name does not end in a build's 16 digits after a name");
    return;
  }
  bounded_copy(folders.parent.units, WIDE_PATH_UNITS, target.units, split.parent_units);
  bounded_copy(folders.prefix.units, WIDE_PATH_UNITS, target.units + split.prefix_start,
               split.prefix_units);
  folders.prefix_units = split.prefix_units;
  folders.own_name = target.units + split.prefix_start;
  folders.own_units = units - split.prefix_start;
  folders.own_build = digits_value(target.units + units - BUILD_DIGITS);
  folders.marked = true;
}

bool parent_final_known(BuildFolders& folders) {
  if (!folders.parent_final_searched) {
    folders.parent_final_searched = true;
    folders.parent_final.units[0] = 0;
    FileSystem& file_system = *folders.payload->file_system;
    FsHandle parent;
    if (file_system.open(folders.parent.units, FOLDER_LOOK, &parent).ok()) {
      if (!final_path_of(file_system, parent, &folders.parent_final)) {
        folders.parent_final.units[0] = 0;
      }
      file_system.close(parent);
    }
  }
  return folders.parent_final.units[0] != 0;
}

const Utf16* application_id(const BuildFolders& folders, uint32_t* units) {
  const PayloadDescriptor& settings = *folders.settings;
  *units = static_cast<uint32_t>(utf16_length(settings.application_id));
  return settings.application_id;
}

bool joined_path(WidePath* output, const WidePath& base, const Utf16* name, size_t units) {
  size_t base_units = utf16_length(base.units);
  if (base_units + 1 + units + 1 > WIDE_PATH_UNITS) return false;
  bounded_copy(output->units, WIDE_PATH_UNITS, base.units, base_units);
  bounded_append(output->units, WIDE_PATH_UNITS, U16("\\"), 1);
  bounded_append(output->units, WIDE_PATH_UNITS, name, units);
  return true;
}

bool joined_stored_path(WidePath* output, const WidePath& base, const uint8_t* name, size_t units) {
  size_t base_units = utf16_length(base.units);
  if (base_units + 2 > WIDE_PATH_UNITS) return false;
  bounded_copy(output->units, WIDE_PATH_UNITS, base.units, base_units);
  bounded_append(output->units, WIDE_PATH_UNITS, U16("\\"), 1);
  return try_append_le_bytes(output->units, WIDE_PATH_UNITS, name, units);
}

void folder_mark_name(FolderMark mark, const Utf16* folder, size_t units, Utf16* name,
                      size_t capacity) {
  const char* prefix = mark == FolderMark::running   ? "Local\\onefile-build-"
                       : mark == FolderMark::removal ? "Local\\onefile-removal-"
                                                     : "Local\\onefile-take-over-";
  static const char digits[] = "0123456789abcdef";
  size_t length = 0;
  for (; prefix[length] != 0; ++length) name[length] = static_cast<Utf16>(prefix[length]);
  uint64_t digest = build_folder_digest(folder, units);
  for (int shift = 60; shift >= 0; shift -= 4) {
    name[length++] = static_cast<Utf16>(digits[(digest >> shift) & 15]);
  }
  if (length >= capacity) process_abort();
  name[length] = 0;
}

bool folder_mark_held(FileSystem& file_system, FolderMark kind, const WidePath& folder) {
  Utf16 name[FOLDER_MARK_UNITS];
  folder_mark_name(kind, folder.units, utf16_length(folder.units), name, FOLDER_MARK_UNITS);
  FsMark held;
  if (!file_system.open_mark(name, &held).ok()) return false;
  file_system.close_mark(held);
  return true;
}

bool folder_in_use(FileSystem& file_system, const WidePath& folder, const char** why) {
  // The running mark is one look; the process list, many: it is asked only without the mark.
  bool launcher_running = folder_mark_held(file_system, FolderMark::running, folder);
  FolderUse use =
      folder_use(launcher_running, !launcher_running && process_runs_from(file_system, folder));
  *why = folder_use_reason(use);
  return use != FolderUse::idle;
}

bool load_record(const BuildFolders& folders, const WidePath& folder, LoadedRecord* record) {
  *record = {};
  WidePath path;
  const Utf16* name = RECORD_FILE_NAME_WIDE;
  if (!joined_path(&path, folder, name, RECORD_FILE_NAME_UNITS)) return false;
  FileSystem& file_system = *folders.payload->file_system;
  // The record itself, never what a link in its place leads to; nobody may write it meanwhile.
  constexpr FsOpen RECORD_READ = {FS_ACCESS_READ, FS_SHARE_READ | FS_SHARE_DELETE,
                                  FsCreate::open_existing, true, false};
  FsHandle file;
  if (!file_system.open(path.units, RECORD_READ, &file).ok()) return false;
  FsInfo facts;
  bool plain = file_system.info(file, 0, &facts).ok() &&
               (facts.attributes & (PATH_ATTRIBUTE_DIRECTORY | FS_ATTRIBUTE_REPARSE_POINT)) == 0 &&
               facts.size > 0 && facts.size <= RECORD_MAX_BYTES;
  uint8_t* bytes = plain ? static_cast<uint8_t*>(std::malloc(facts.size)) : nullptr;
  uint64_t done = 0;
  while (bytes != nullptr && done < facts.size) {
    size_t chunk = facts.size - done < 0x100000 ? static_cast<size_t>(facts.size - done) : 0x100000;
    size_t got = 0;
    if (!file_system.read(file, bytes + done, chunk, &got).ok() || got == 0) break;
    done += got;
  }
  file_system.close(file);
  uint32_t id_units = 0;
  const Utf16* id = application_id(folders, &id_units);
  if (bytes == nullptr || done != facts.size || !read_record(bytes, facts.size, &record->header) ||
      !same_application(record->header, id, id_units) || record->header.entries >= UINT32_MAX / 4) {
    std::free(bytes);
    return false;
  }
  record->bytes = bytes;
  uint32_t count = static_cast<uint32_t>(record->header.entries);
  uint32_t slot_count = name_index_slots(count);
  record->entries = static_cast<RecordEntry*>(std::malloc(sizeof(RecordEntry) * (count + 1)));
  record->slots = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * slot_count));
  record->names = static_cast<const uint8_t**>(std::malloc(sizeof(uint8_t*) * (count + 1)));
  record->name_units = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (count + 1)));
  if (record->entries == nullptr || record->slots == nullptr || record->names == nullptr ||
      record->name_units == nullptr) {
    free_record(record);
    return false;
  }
  start_name_index(&record->index, record->slots, slot_count, record->names, record->name_units);
  const uint8_t* cursor = record->header.first_entry;
  for (uint32_t i = 0; i < count; ++i) {
    RecordEntry entry;
    next_record_entry(&cursor, &entry);
    // A name recorded twice keeps its first entry.
    uint32_t at = add_name(&record->index, entry.name, entry.name_units);
    if (at + 1 == record->index.entries) record->entries[at] = entry;
  }
  return true;
}

void free_record(LoadedRecord* record) {
  std::free(record->bytes);
  std::free(record->entries);
  std::free(record->slots);
  std::free(record->names);
  std::free(record->name_units);
  *record = {};
}

const RecordEntry* recorded_entry(const LoadedRecord& record, const Utf16* name, size_t units) {
  if (record.bytes == nullptr) return nullptr;
  uint32_t at = find_name(record.index, name, units);
  return at == UINT32_MAX ? nullptr : &record.entries[at];
}

const NameIndex* table_name_index(BuildFolders& folders) {
  TableNames& names = folders.table_names;
  if (names.built) return names.usable ? &names.index : nullptr;
  names.built = true;
  const PayloadHeader& header = folders.payload->header;
  if (header.table_size == 0) return nullptr;
  // The shortest entry is its fixed part and a name of one unit with its terminator.
  uint64_t capacity = header.table_size / (FILE_ENTRY_FIXED_SIZE + 4) + 1;
  if (capacity >= UINT32_MAX / 4) return nullptr;
  uint32_t count = static_cast<uint32_t>(capacity);
  uint32_t slot_count = name_index_slots(count);
  uint32_t* slots = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * slot_count));
  const uint8_t** name_starts = static_cast<const uint8_t**>(std::malloc(sizeof(uint8_t*) * count));
  uint32_t* units = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count));
  if (slots == nullptr || name_starts == nullptr || units == nullptr) {
    std::free(slots);
    std::free(name_starts);
    std::free(units);
    return nullptr;
  }
  start_name_index(&names.index, slots, slot_count, name_starts, units);
  TableWalk walk = begin_table_walk(header);
  TableEntryAt at;
  while (next_table_entry(&walk, &at)) {
    add_name(&names.index, at.entry.name, static_cast<uint32_t>(at.entry.name_units));
  }
  names.usable = true;
  return &names.index;
}

void free_table_names(TableNames* names) {
  if (names->usable) {
    std::free(names->index.branches);
    std::free(names->index.names);
    std::free(names->index.name_units);
  }
  *names = {};
}
