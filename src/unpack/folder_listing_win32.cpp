#include <windows.h>

#include "paths/wide_path.h"
#include "unpack/folder_listing.h"

namespace {

constexpr uint32_t NO_ENTRY = UINT32_MAX;

uint32_t hash_name(const Utf16* name, size_t units) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < units; ++i) hash = (hash ^ name[i]) * 16777619u;
  return hash;
}

bool same_units(const Utf16* a, const Utf16* b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the level's folder is `path`'s folder or a folder above it.
bool holds(const FolderListings& all, const Listing& level, const Utf16* path,
           size_t folder_units) {
  return level.folder_units <= folder_units &&
         same_units(all.listing_path.units, path, level.folder_units) &&
         (level.folder_units == folder_units || path[level.folder_units] == U16('\\'));
}

void pop_level(FolderListings& all) {
  const Listing& level = all.stack[--all.depth];
  all.entry_count = level.first_entry;
  all.name_count = level.first_name;
  all.bucket_count = level.first_bucket;
}

// Reads the folder into a new level; a folder that cannot be read whole gives a level that
// tells nothing, so that its files are asked one by one.
void push_level(FolderListings& all, const Utf16* path, size_t folder_units) {
  Listing& level = all.stack[all.depth++];
  level = {folder_units, all.entry_count, all.name_count, all.bucket_count, 0, false, false};
  if (folder_units + 3 > WIDE_PATH_UNITS) return;
  bounded_copy(all.listing_path.units, WIDE_PATH_UNITS, path, folder_units);
  bounded_append(all.listing_path.units, WIDE_PATH_UNITS, U16("\\*"), 2);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(all.listing_path.units, FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  all.listing_path.units[folder_units] = 0;
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    level.absent = error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND;
    return;
  }
  bool whole = true;
  do {
    const Utf16* name = found.cFileName;
    if (name[0] == U16('.') && (name[1] == 0 || (name[1] == U16('.') && name[2] == 0))) continue;
    size_t units = utf16_length(name);
    if (all.entry_count == LISTED_ENTRIES || LISTED_NAME_UNITS - all.name_count < units) {
      whole = false;
      break;
    }
    ListedEntry& entry = all.entries[all.entry_count++];
    entry.name_at = all.name_count;
    entry.name_units = static_cast<uint32_t>(units);
    for (size_t i = 0; i < units; ++i) all.names[all.name_count++] = name[i];
    entry.facts.attributes = found.dwFileAttributes;
    entry.facts.size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
    entry.facts.last_write = static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32 |
                             found.ftLastWriteTime.dwLowDateTime;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // Buckets for the entries read: a power of two, at least as many as entries.
  uint32_t count = all.entry_count - level.first_entry;
  uint32_t buckets = 1;
  while (buckets < count) buckets <<= 1;
  if (!whole || 2 * LISTED_ENTRIES - all.bucket_count < buckets) return;
  level.bucket_mask = buckets - 1;
  all.bucket_count += buckets;
  for (uint32_t i = 0; i < buckets; ++i) all.buckets[level.first_bucket + i] = NO_ENTRY;
  for (uint32_t i = level.first_entry; i < all.entry_count; ++i) {
    ListedEntry& entry = all.entries[i];
    uint32_t& head =
        all.buckets[level.first_bucket +
                    (hash_name(all.names + entry.name_at, entry.name_units) & level.bucket_mask)];
    entry.next = head;
    head = i;
  }
  level.usable = true;
}

}  // namespace

void begin_folder_listings(FolderListings* listings) {
  FolderListings& all = *listings;
  all.entry_count = 0;
  all.name_count = 0;
  all.bucket_count = 0;
  all.depth = 0;
}

bool listed_facts(FolderListings& all, const Utf16* path, ListedFacts* facts, bool* folder_absent) {
  if (folder_absent != nullptr) *folder_absent = false;
  size_t folder_units = utf16_length(path);
  while (folder_units > 0 && path[folder_units - 1] != U16('\\')) --folder_units;
  if (folder_units < 2) return false;
  --folder_units;
  while (all.depth > 0 && !holds(all, all.stack[all.depth - 1], path, folder_units)) {
    pop_level(all);
  }
  if (all.depth == 0 || all.stack[all.depth - 1].folder_units != folder_units) {
    if (all.depth == LISTING_DEPTH) return false;
    push_level(all, path, folder_units);
  }
  const Listing& level = all.stack[all.depth - 1];
  if (!level.usable) {
    if (folder_absent != nullptr) *folder_absent = level.absent;
    return false;
  }
  const Utf16* leaf = path + folder_units + 1;
  size_t units = utf16_length(leaf);
  uint32_t at = all.buckets[level.first_bucket + (hash_name(leaf, units) & level.bucket_mask)];
  for (; at != NO_ENTRY; at = all.entries[at].next) {
    const ListedEntry& entry = all.entries[at];
    if (entry.name_units == units && same_units(all.names + entry.name_at, leaf, units)) {
      *facts = entry.facts;
      return true;
    }
  }
  return false;
}
