// The facts of a target folder, gathered once for a whole launch: for every entry of the table,
// in table order, what stands under its name. A folder's listing gives the facts of all its
// names at the cost of one enumeration, so each folder on the way is listed once (the listings
// of the folders above the current entry are kept on a stack, which follows the table's order);
// a name is asked of the system on its own only where a listing cannot tell: a folder too large
// to hold, one whose listing failed, or a name the listing does not hold in ASCII letters.
// The probe, the plan, the take-over decision and the record read the same structure.
//
// A walk may list on demand: only the folders that hold an entry of their own are listed, and
// a folder on the way is known from the listing above it where that is held. It costs no more
// enumerations than the warm check's listing of each entry's folder; what it gives up is the
// sight of a link on the way below a folder that was not listed.
//
// The folder is someone else's: every listing stops at a bound of entries and of name units,
// and the whole walk at a bound of entries read; past a bound a folder's names are asked one
// by one, so a folder of millions of entries costs at most the table's own number of queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/file_system.h"
#include "fs/path_facts.h"
#include "text/utf16.h"

enum class FactsSource : uint8_t {
  listing,     // the folder's listing
  query,       // a query of the name itself
  folder_way,  // what stands on the way (nothing, or a file) says it without asking
};

// `facts.through_link`: a folder on the way shows as a link (or a reparse point of another
// kind), so the facts are those of what it leads to. Not every platform shows a link as one:
// only a handle's final path proves where a file stands.
struct EntryFacts {
  PathFacts facts;
  FactsSource source;
};

// Bounds of one walk.
constexpr uint32_t FACTS_LISTED_ENTRIES = 1u << 16;         // held at once, over all levels
constexpr size_t FACTS_NAME_UNITS = size_t{1} << 21;        // their names' units
constexpr uint32_t FACTS_DEPTH = 64;                        // folders on the way
constexpr uint64_t FACTS_ENTRIES_READ = uint64_t{1} << 22;  // entries read by all listings
constexpr size_t FACTS_PATH_UNITS = 4096;

// Fixed storage for the listings on the stack (some 5 MB): one per launch, made where the
// launch's own state lives, never on a thread's stack.
struct FolderFactsScratch {
  struct Listed {
    uint32_t name_at;
    uint32_t name_units;
    uint32_t next;  // the next entry of the same bucket
    FsInfo info;
  };
  Listed entries[FACTS_LISTED_ENTRIES];
  uint32_t buckets[2 * FACTS_LISTED_ENTRIES];
  Utf16 names[FACTS_NAME_UNITS];
};

// What the walk knows of a folder on the way.
enum class LevelState : uint8_t {
  listed,    // its listing is held
  unlisted,  // it could not be listed whole: its names are asked one by one
  absent,    // nothing stands there, so nothing below
  file,      // a file stands there, so nothing below
  deferred,  // not listed yet: on demand, and no entry of its own was asked so far
};

struct FactsLevel {
  size_t path_units;  // the folder's full path is the first path_units units of `folder_path`
  LevelState state;
  bool behind_link;
  uint32_t first_entry;
  uint32_t first_name;
  uint32_t first_bucket;
  uint32_t bucket_mask;
};

struct FolderFactsWalk {
  FileSystem* fs;
  FolderFactsScratch* scratch;
  EntryFacts* entries;  // the caller's, by table entry
  uint32_t capacity;
  uint32_t count;  // entries gathered
  bool on_demand;  // list only the folders that hold an entry asked for
  // What it cost.
  uint32_t listings;
  uint32_t queries;
  uint64_t entries_read;
  // The listings on the stack.
  uint32_t entry_count;
  uint32_t name_count;
  uint32_t bucket_count;
  FactsLevel levels[FACTS_DEPTH];
  uint32_t depth;
  size_t root_units;
  Utf16 path[FACTS_PATH_UNITS];  // the root, then the current entry's path below it
  // The deepest level's folder; every level's folder is a prefix of it.
  Utf16 folder_path[FACTS_PATH_UNITS];
};

// Starts a walk over the folder at `root` (full, without a separator at its end). `entries`
// holds `capacity` entries' facts. Every folder on the way is listed; set `on_demand` after
// the start for a walk that lists only the folders holding entries.
void begin_folder_facts(FolderFactsWalk* walk, FileSystem& fs, FolderFactsScratch* scratch,
                        const Utf16* root, EntryFacts* entries, uint32_t capacity);
// The facts of the table's next entry, `relative` its name below the root (backslashes between
// its parts), stored at entries[count]. Null once `capacity` entries are gathered.
const EntryFacts* gather_entry_facts(FolderFactsWalk* walk, const Utf16* relative, size_t units);
