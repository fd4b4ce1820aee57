#include "builds/take_over_decision.h"

#include "builds/build_names.h"
#include "image/stamp.h"

Sibling classify_sibling(const Utf16* name, size_t units, const PathFacts& facts,
                         const BuildNaming& naming) {
  // A link in a build's place is never followed.
  if (facts.kind != PathKind::folder) return Sibling::other;
  size_t build_units = 0;
  uint32_t remover = 0;
  if (names_build_in_removal(name, units, naming.prefix, naming.prefix_units, &build_units,
                             &remover) &&
      build_units == naming.own_units && same_name(name, naming.own_name, build_units)) {
    return Sibling::own_in_removal;
  }
  if (!names_build(name, units, naming.prefix, naming.prefix_units)) return Sibling::other;
  if (units == naming.own_units && same_name(name, naming.own_name, units)) return Sibling::own;
  return Sibling::build;
}

uint32_t next_take_over_candidate(const uint64_t* last_write, const bool* tried, uint32_t count) {
  uint32_t newest = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (!tried[i] && (newest == count || last_write[i] > last_write[newest])) newest = i;
  }
  return newest;
}

TakeBack take_back_own_folder(bool found_in_removal, bool removal_mark_held) {
  if (!found_in_removal) return TakeBack::nothing;
  return removal_mark_held ? TakeBack::remover_runs : TakeBack::take_back;
}

namespace {

Utf16 folded(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

// Whether `path` lies inside `folder`, letters compared in either case.
bool lies_inside(const Utf16* path, size_t path_units, const Utf16* folder, size_t folder_units) {
  if (folder_units == 0 || path_units <= folder_units + 1) return false;
  for (size_t i = 0; i < folder_units; ++i) {
    if (folded(path[i]) != folded(folder[i])) return false;
  }
  return path[folder_units] == U16('\\');
}

// A path as the system gives it for handles starts with "\\?\"; a program's image path does not.
size_t long_prefix_units(const Utf16* path, size_t units) {
  return units >= 4 && path[0] == U16('\\') && path[1] == U16('\\') && path[2] == U16('?') &&
                 path[3] == U16('\\')
             ? 4
             : 0;
}

}  // namespace

bool program_runs_inside(const ProcessImage* processes, uint32_t count, bool listed, uint32_t self,
                         const Utf16* folder, size_t folder_units, const Utf16* resolved,
                         size_t resolved_units) {
  if (!listed) return true;
  if (resolved == nullptr) {
    resolved = folder;
    resolved_units = folder_units;
  } else {
    size_t skip = long_prefix_units(resolved, resolved_units);
    resolved += skip;
    resolved_units -= skip;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const ProcessImage& process = processes[i];
    if (process.id == self || process.id == 0 || process.image == nullptr) continue;
    size_t skip = long_prefix_units(process.image, process.image_units);
    const Utf16* path = process.image + skip;
    size_t path_units = process.image_units - skip;
    if (lies_inside(path, path_units, folder, folder_units) ||
        lies_inside(path, path_units, resolved, resolved_units)) {
      return true;
    }
  }
  return false;
}

FolderUse folder_use(bool running_mark_held, bool program_inside) {
  if (running_mark_held) return FolderUse::launcher_running;
  return program_inside ? FolderUse::program_running : FolderUse::idle;
}

const char* folder_use_reason(FolderUse use) {
  switch (use) {
    case FolderUse::launcher_running:
      return "a launcher of that build is running";
    case FolderUse::program_running:
      return "a program inside it is running";
    case FolderUse::idle:
      break;
  }
  return nullptr;
}

bool recorded_unchanged(const RecordEntry& recorded, const PathFacts& facts) {
  return facts.kind == PathKind::file && facts.size == recorded.size &&
         facts.last_write == recorded.last_write;
}

TakeOverEntry take_over_entry(const FileEntry& entry, const PathFacts& facts,
                              const RecordEntry* recorded) {
  switch (facts.kind) {
    // A file on the way reads as a folder that is missing.
    case PathKind::absent:
    case PathKind::parent_is_file:
      return TakeOverEntry::free;
    case PathKind::file:
      break;
    case PathKind::folder:
    case PathKind::link:
    case PathKind::unreadable:
      return TakeOverEntry::blocks;
  }
  // Not under its own name: not every platform shows a link as one.
  if (facts.through_link) return TakeOverEntry::blocks;
  if (recorded != nullptr && recorded_unchanged(*recorded, facts)) {
    return TakeOverEntry::previous_unchanged;
  }
  if (entry.checksum != 0 && facts.size == entry.size &&
      stamp_matches(facts.last_write, entry.checksum)) {
    return TakeOverEntry::already_this_builds;
  }
  return TakeOverEntry::blocks;
}

TakeOver take_over_verdict(const TakeOverFacts& facts) {
  // No record, or another application's: not a build of this one, never touched.
  if (!facts.record_of_application) return TakeOver::next_candidate;
  if (!facts.take_over_mark_owned) return TakeOver::another_taking_over;
  if (facts.use != FolderUse::idle) return TakeOver::in_use;
  if (!facts.every_entry_allows) return TakeOver::not_the_packages;
  return TakeOver::rename;
}
