// What the steps of the unpack and the record read of the target folder: the launch's one
// gathering of it, or one query of a name.
#include "fs/target_facts.h"
#include "unpack/payload.h"

const EntryFacts* target_entry_facts(Payload& payload, uint64_t index, const Utf16* path) {
  const Utf16* root = payload.target.units;
  size_t root_units = utf16_length(root);
  const Utf16* relative = path + root_units + 1;
  // The shortest entry is its fixed part and a name of one unit with its terminator.
  uint64_t most_entries = payload.header.table_size / (FILE_ENTRY_FIXED_SIZE + 4) + 1;
  return target_entry_facts(&payload.target_facts, *payload.file_system, root, most_entries, index,
                            relative, utf16_length(relative));
}

PathFacts queried_facts(Payload& payload, const Utf16* path) {
  FsInfo info;
  FsStatus status = payload.file_system->path_info(path, &info);
  return status.ok() ? path_facts_of(info) : path_facts_of_failure(status);
}
