#include "image/table_walk.h"

TableWalk begin_table_walk(const PayloadHeader& header) {
  return begin_table_walk(header.table_start, header.table_size);
}

TableWalk begin_table_walk(const uint8_t* table, uint64_t table_size) {
  return {table, table_size, 0, 0, 0, false, false};
}

bool next_table_entry(TableWalk* walk, TableEntryAt* at) {
  if (walk->reached_last || walk->malformed) return false;
  if (walk->position > walk->table_size) {
    walk->malformed = true;
    return false;
  }
  const uint8_t* start = walk->table + walk->position;
  const uint8_t* cursor = start;
  FileEntry entry;
  if (!next_file_entry(&cursor, start + (walk->table_size - walk->position), &entry)) {
    walk->malformed = true;
    return false;
  }
  at->entry = entry;
  at->index = walk->entries;
  at->content_offset = walk->next_offset;
  walk->position += static_cast<uint64_t>(cursor - start);
  walk->entries += 1;
  walk->next_offset = content_after(walk->next_offset, entry.size);
  walk->reached_last = entry_is_last(entry);
  return true;
}
