// A warm start's metadata, read a folder at a time: one enumeration of a folder gives, for every
// entry, the facts the probe trusts (attributes, size, last-write time) at a fraction of the
// cost of one query per file. The listings of the folders on the way down the table's tree are
// kept in fixed storage, a stack that follows the table's order; a folder whose entries do not
// fit, or a name its listing does not hold exactly as the table writes it, is left to the
// query of the file itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/wide_path.h"
#include "text/utf16.h"

struct ListedFacts {
  uint32_t attributes;
  uint64_t size;
  uint64_t last_write;
};

// Fixed storage for the listings on the stack: entries, their names and their hash chains.
constexpr uint32_t LISTED_ENTRIES = 1u << 16;
constexpr size_t LISTED_NAME_UNITS = size_t{1} << 21;
constexpr uint32_t LISTING_DEPTH = 64;

struct ListedEntry {
  size_t name_at;
  uint32_t name_units;
  uint32_t next;  // the next entry of the same bucket
  ListedFacts facts;
};

// One folder's listing: its path is the first folder_units units of listing_path.
struct Listing {
  size_t folder_units;
  uint32_t first_entry;
  size_t first_name;
  uint32_t first_bucket;
  uint32_t bucket_mask;  // buckets - 1
  bool usable;
  bool absent;  // the folder was not found
};

struct FolderListings {
  ListedEntry entries[LISTED_ENTRIES];
  uint32_t buckets[2 * LISTED_ENTRIES];
  Utf16 names[LISTED_NAME_UNITS];
  uint32_t entry_count;
  size_t name_count;
  uint32_t bucket_count;
  Listing stack[LISTING_DEPTH];
  uint32_t depth;
  WidePath listing_path;  // the deepest listed folder; every level's folder is a prefix of it
};

// Before a walk over the table.
void begin_folder_listings(FolderListings* listings);
// The facts of the file at the full path `path` as its folder's listing gives them; false when
// the listing cannot tell. `folder_absent`, where given, says whether that is because the folder
// itself does not exist (so neither does the file).
bool listed_facts(FolderListings& listings, const Utf16* path, ListedFacts* facts,
                  bool* folder_absent = nullptr);
