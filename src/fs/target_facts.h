// The facts of a launch's target folder, gathered once (fs/folder_facts.h, listing on demand)
// and read in table order by the probe, the plan and the record: a reader that comes after
// another finds the entries already gathered and goes on where the other stopped. They hold
// while nothing writes into the folder; whatever does forgets them, and the next reader gathers
// them again from the table's first entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/file_system.h"
#include "fs/folder_facts.h"
#include "text/utf16.h"

// Part of the launch's own state (some megabytes), never on a thread's stack.
struct TargetFacts {
  FolderFactsScratch scratch;
  FolderFactsWalk walk;
  EntryFacts* entries;  // made at the first gathering, for the launch's life
  uint32_t capacity;
  bool valid;  // gathered over the folder as it stands: nothing wrote into it since
};

// The facts of the table's entry `index`, `relative` its name below `root` (backslashes
// between its parts), for a table of at most `most_entries` entries. Entries are asked in table
// order from the first; null where they cannot be held (out of order, or no memory for them):
// the caller then asks the name itself.
const EntryFacts* target_entry_facts(TargetFacts* facts, FileSystem& fs, const Utf16* root,
                                     uint64_t most_entries, uint64_t index, const Utf16* relative,
                                     size_t units);
// After something wrote into the folder, or before a walk over a folder that others may have
// changed.
inline void forget_target_facts(TargetFacts* facts) { facts->valid = false; }
