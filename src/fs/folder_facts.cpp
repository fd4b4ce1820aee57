#include "fs/folder_facts.h"

namespace {

constexpr uint32_t NO_ENTRY = UINT32_MAX;

Utf16 folded(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

// Over folded units, so that names in either case meet in one bucket.
uint32_t hash_name(const Utf16* name, size_t units) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < units; ++i) hash = (hash ^ folded(name[i])) * 16777619u;
  return hash;
}

bool same_folded(const Utf16* a, const Utf16* b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

bool ascii_only(const Utf16* name, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (name[i] >= 0x80) return false;
  }
  return true;
}

PathFacts facts_of(const FsInfo& info) { return path_facts_of(info); }

bool is_link(const FsInfo& info) { return (info.attributes & FS_ATTRIBUTE_REPARSE_POINT) != 0; }

// Reads one folder's listing into the scratch storage after the levels below it.
class LevelReader final : public FsLister {
 public:
  explicit LevelReader(FolderFactsWalk& walk) : walk_(walk) {}
  bool whole = true;

  bool take(const FsListed& listed) override {
    FolderFactsScratch& scratch = *walk_.scratch;
    if (walk_.entries_read == FACTS_ENTRIES_READ || walk_.entry_count == FACTS_LISTED_ENTRIES ||
        FACTS_NAME_UNITS - walk_.name_count < listed.units) {
      whole = false;
      return false;
    }
    ++walk_.entries_read;
    FolderFactsScratch::Listed& entry = scratch.entries[walk_.entry_count++];
    entry.name_at = walk_.name_count;
    entry.name_units = static_cast<uint32_t>(listed.units);
    for (size_t i = 0; i < listed.units; ++i) scratch.names[walk_.name_count++] = listed.name[i];
    entry.info = listed.info;
    return true;
  }

 private:
  FolderFactsWalk& walk_;
};

void pop_level(FolderFactsWalk& walk) {
  const FactsLevel& level = walk.levels[--walk.depth];
  walk.entry_count = level.first_entry;
  walk.name_count = level.first_name;
  walk.bucket_count = level.first_bucket;
}

// Lists the folder whose path is the first `path_units` units of walk.path into a new level.
void list_level(FolderFactsWalk& walk, FactsLevel& level) {
  LevelReader reader(walk);
  FsStatus status = walk.fs->list(walk.folder_path, nullptr, FS_LIST_LARGE_FETCH, reader);
  ++walk.listings;
  uint32_t count = walk.entry_count - level.first_entry;
  uint32_t buckets = 1;
  while (buckets < count) buckets <<= 1;
  if (!status.ok() || !reader.whole || 2 * FACTS_LISTED_ENTRIES - walk.bucket_count < buckets) {
    // What was read of it makes room again for the folders below.
    walk.entry_count = level.first_entry;
    walk.name_count = level.first_name;
    level.state = status.absent() ? LevelState::absent : LevelState::unlisted;
    return;
  }
  FolderFactsScratch& scratch = *walk.scratch;
  level.bucket_mask = buckets - 1;
  walk.bucket_count += buckets;
  for (uint32_t i = 0; i < buckets; ++i) scratch.buckets[level.first_bucket + i] = NO_ENTRY;
  for (uint32_t i = level.first_entry; i < walk.entry_count; ++i) {
    FolderFactsScratch::Listed& entry = scratch.entries[i];
    uint32_t& head = scratch.buckets[level.first_bucket +
                                     (hash_name(scratch.names + entry.name_at, entry.name_units) &
                                      level.bucket_mask)];
    entry.next = head;
    head = i;
  }
  level.state = LevelState::listed;
}

// The listed entry of `name` in a listed level; null where the listing does not hold it.
const FolderFactsScratch::Listed* listed_entry(const FolderFactsWalk& walk, const FactsLevel& level,
                                               const Utf16* name, size_t units) {
  const FolderFactsScratch& scratch = *walk.scratch;
  uint32_t at = scratch.buckets[level.first_bucket + (hash_name(name, units) & level.bucket_mask)];
  for (; at != NO_ENTRY; at = scratch.entries[at].next) {
    const FolderFactsScratch::Listed& entry = scratch.entries[at];
    if (entry.name_units == units && same_folded(scratch.names + entry.name_at, name, units)) {
      return &entry;
    }
  }
  return nullptr;
}

// A new level for the current entry's folder on the way that ends at `path_units`; what the
// level above knows of its name decides whether it is listed. `own` tells that it is the
// entry's own folder: on demand, only that one is listed.
void push_level(FolderFactsWalk& walk, size_t path_units, bool own) {
  size_t from = walk.depth > 0 ? walk.levels[walk.depth - 1].path_units : 0;
  for (size_t i = from; i < path_units; ++i) walk.folder_path[i] = walk.path[i];
  walk.folder_path[path_units] = 0;
  FactsLevel& level = walk.levels[walk.depth];
  const FactsLevel* above = walk.depth > 0 ? &walk.levels[walk.depth - 1] : nullptr;
  ++walk.depth;
  level = {path_units,      LevelState::unlisted, false, walk.entry_count,
           walk.name_count, walk.bucket_count,    0};
  bool deferred = walk.on_demand && !own;
  if (above == nullptr) {
    if (deferred) {
      level.state = LevelState::deferred;
    } else {
      list_level(walk, level);
    }
    return;
  }
  level.behind_link = above->behind_link;
  switch (above->state) {
    case LevelState::absent:
    case LevelState::file:
      // Nothing stands below a missing folder, nor below a file.
      level.state = above->state == LevelState::absent ? LevelState::absent : LevelState::file;
      return;
    case LevelState::unlisted:
    case LevelState::deferred:
      // Its listing tells what stands on the way where it can be read at all.
      if (deferred) {
        level.state = LevelState::deferred;
      } else {
        list_level(walk, level);
      }
      return;
    case LevelState::listed:
      break;
  }
  const Utf16* name = walk.folder_path + above->path_units + 1;
  size_t units = path_units - above->path_units - 1;
  const FolderFactsScratch::Listed* entry = listed_entry(walk, *above, name, units);
  if (entry == nullptr) {
    if (ascii_only(name, units)) {
      level.state = LevelState::absent;
    } else if (deferred) {
      level.state = LevelState::deferred;
    } else {
      list_level(walk, level);
    }
    return;
  }
  PathKind kind = path_kind_of(entry->info.attributes);
  if (kind == PathKind::file) {
    level.state = LevelState::file;
    return;
  }
  if (is_link(entry->info)) level.behind_link = true;
  if (deferred) {
    level.state = LevelState::deferred;
  } else {
    list_level(walk, level);
  }
}

void store(FolderFactsWalk& walk, EntryFacts* facts, PathFacts path_facts, FactsSource source,
           bool behind_link) {
  path_facts.through_link = behind_link;
  *facts = {path_facts, source};
  ++walk.count;
}

}  // namespace

void begin_folder_facts(FolderFactsWalk* walk, FileSystem& fs, FolderFactsScratch* scratch,
                        const Utf16* root, EntryFacts* entries, uint32_t capacity) {
  walk->fs = &fs;
  walk->scratch = scratch;
  walk->entries = entries;
  walk->capacity = capacity;
  walk->count = 0;
  walk->on_demand = false;
  walk->listings = 0;
  walk->queries = 0;
  walk->entries_read = 0;
  walk->entry_count = 0;
  walk->name_count = 0;
  walk->bucket_count = 0;
  walk->depth = 0;
  size_t units = utf16_length(root);
  if (units + 1 > FACTS_PATH_UNITS) units = FACTS_PATH_UNITS - 1;
  for (size_t i = 0; i < units; ++i) walk->path[i] = root[i];
  walk->path[units] = 0;
  walk->root_units = units;
}

const EntryFacts* gather_entry_facts(FolderFactsWalk* walk, const Utf16* relative, size_t units) {
  FolderFactsWalk& w = *walk;
  if (w.count == w.capacity) return nullptr;
  EntryFacts* facts = &w.entries[w.count];
  PathFacts unreadable = {PathKind::unreadable, 0, 0, 0, 0, false, 0};
  if (units == 0 || w.root_units + 1 + units + 1 > FACTS_PATH_UNITS) {
    store(w, facts, unreadable, FactsSource::folder_way, false);
    return facts;
  }
  // The entry's full path; levels whose folder it does not lie in leave the stack.
  size_t folder_units = 0;  // the entry's folder below the root, 0 for the root itself
  for (size_t i = 0; i < units; ++i) {
    if (relative[i] == U16('\\')) folder_units = i;
  }
  size_t full_folder = folder_units == 0 ? w.root_units : w.root_units + 1 + folder_units;
  w.path[w.root_units] = U16('\\');
  for (size_t i = 0; i < units; ++i) w.path[w.root_units + 1 + i] = relative[i];
  w.path[w.root_units + 1 + units] = 0;
  while (w.depth > 0) {
    const FactsLevel& top = w.levels[w.depth - 1];
    bool holds = top.path_units <= full_folder &&
                 (top.path_units == full_folder || w.path[top.path_units] == U16('\\'));
    for (size_t i = w.root_units; holds && i < top.path_units; ++i) {
      holds = w.folder_path[i] == w.path[i];
    }
    if (holds) break;
    pop_level(w);
  }
  if (w.depth == 0) push_level(w, w.root_units, full_folder == w.root_units);
  // The folders between the deepest level held and the entry's own folder.
  for (;;) {
    const FactsLevel& top = w.levels[w.depth - 1];
    if (top.path_units == full_folder) break;
    if (w.depth == FACTS_DEPTH) {
      ++w.queries;
      FsInfo info;
      FsStatus status = w.fs->path_info(w.path, &info);
      store(w, facts, status.ok() ? facts_of(info) : path_facts_of_failure(status),
            FactsSource::query, top.behind_link);
      return facts;
    }
    size_t next = top.path_units + 1;
    while (next < full_folder && w.path[next] != U16('\\')) ++next;
    push_level(w, next, next == full_folder);
  }
  FactsLevel& level = w.levels[w.depth - 1];
  // A folder passed on the way to an earlier entry holds one of its own now; the levels below
  // it have left the stack, so its listing goes where theirs began.
  if (level.state == LevelState::deferred) {
    w.folder_path[level.path_units] = 0;
    list_level(w, level);
  }
  const Utf16* leaf = w.path + full_folder + 1;
  size_t leaf_units = w.root_units + 1 + units - full_folder - 1;
  PathFacts nothing = {PathKind::absent, 0, 0, 0, 0, false, 0};
  PathFacts through_file = {PathKind::parent_is_file, 0, 0, 0, 0, false, 0};
  switch (level.state) {
    case LevelState::absent:
      store(w, facts, nothing, FactsSource::folder_way, level.behind_link);
      return facts;
    case LevelState::file:
      store(w, facts, through_file, FactsSource::folder_way, level.behind_link);
      return facts;
    case LevelState::listed: {
      const FolderFactsScratch::Listed* entry = listed_entry(w, level, leaf, leaf_units);
      if (entry != nullptr) {
        store(w, facts, facts_of(entry->info), FactsSource::listing, level.behind_link);
        return facts;
      }
      // Letters beyond ASCII may compare equal in ways only the system knows.
      if (ascii_only(leaf, leaf_units)) {
        store(w, facts, nothing, FactsSource::listing, level.behind_link);
        return facts;
      }
      break;
    }
    case LevelState::unlisted:
    case LevelState::deferred:
      break;
  }
  ++w.queries;
  FsInfo info;
  FsStatus status = w.fs->path_info(w.path, &info);
  store(w, facts, status.ok() ? facts_of(info) : path_facts_of_failure(status), FactsSource::query,
        level.behind_link);
  return facts;
}
