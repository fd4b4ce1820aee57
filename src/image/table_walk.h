// One walk of the file table, entry by entry, with the running offset of each entry's content
// in the decoded stream. Every step that goes through the table goes through this, so that the
// entry reader's bounds and the end rule are applied the same way everywhere.
#pragma once

#include <cstdint>

#include "image/image_format.h"

// Where each entry's content starts in the decoded stream. A table can claim more than any
// stream holds: the sum then stays at its top and no frame is found for it.
inline uint64_t content_after(uint64_t offset, uint64_t size) {
  return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

// One entry as the walk gives it.
struct TableEntryAt {
  FileEntry entry;
  uint64_t index;           // its place in the table, from 0
  uint64_t content_offset;  // where its content starts in the decoded stream
};

// The walk's position, kept as unsigned counts into the table: no pointer moves before the
// entry's bounds are checked.
struct TableWalk {
  const uint8_t* table;
  uint64_t table_size;
  uint64_t position;     // bytes of the table read
  uint64_t entries;      // entries read
  uint64_t next_offset;  // where the next entry's content starts
  bool reached_last;     // the entry marked last was read
  bool malformed;        // an entry could not be read
};

TableWalk begin_table_walk(const PayloadHeader& header);
TableWalk begin_table_walk(const uint8_t* table, uint64_t table_size);

// Reads the next entry. False once the walk has ended: after the entry marked last, or at the
// first entry that cannot be read (`malformed` then says so, and the walk stays there).
bool next_table_entry(TableWalk* walk, TableEntryAt* at);

// After the walk has ended: whether it read the entry marked last and the table ends exactly
// there (the end rule).
inline bool table_walk_complete(const TableWalk& walk) {
  return walk.reached_last && walk.position == walk.table_size;
}
