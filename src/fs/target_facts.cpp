#include "fs/target_facts.h"

#include <cstdlib>

const EntryFacts* target_entry_facts(TargetFacts* facts, FileSystem& fs, const Utf16* root,
                                     uint64_t most_entries, uint64_t index, const Utf16* relative,
                                     size_t units) {
  if (!facts->valid) {
    if (index != 0) return nullptr;
    uint64_t capacity = most_entries < UINT32_MAX ? most_entries : UINT32_MAX;
    if (facts->entries == nullptr || facts->capacity < capacity) {
      // Made once for a launch's table; only a larger table than the last makes them again.
      std::free(facts->entries);
      facts->capacity = 0;
      facts->entries = static_cast<EntryFacts*>(std::malloc(capacity * sizeof(EntryFacts)));
      if (facts->entries == nullptr) return nullptr;
      facts->capacity = static_cast<uint32_t>(capacity);
    }
    begin_folder_facts(&facts->walk, fs, &facts->scratch, root, facts->entries, facts->capacity);
    facts->walk.on_demand = true;
    facts->valid = true;
  }
  FolderFactsWalk& walk = facts->walk;
  if (index < walk.count) return &facts->entries[index];
  if (index > walk.count) return nullptr;
  return gather_entry_facts(&walk, relative, units);
}
