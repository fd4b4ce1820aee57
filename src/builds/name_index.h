// A lookup from relative file names to the entries of a table or a record, for walks that meet
// names in a folder and must tell in one step whether the package put a file there. Names are
// compared the way the file system compares them (ASCII letters in either case). Pure, over
// storage the caller provides, so that the lookups a hostile record can cause stay linear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

struct NameIndex {
  uint32_t* slots;        // entry number + 1, or 0 for a free slot
  uint32_t mask;          // slots - 1; a power of two at least twice the entries
  const uint8_t** names;  // each entry's name, UTF-16LE
  uint32_t* name_units;
  uint32_t entries;
};

// The number of slots an index of `entries` names needs.
uint32_t name_index_slots(uint32_t entries);
// Starts an empty index over caller storage: `slots` of name_index_slots(capacity) units,
// `names` and `name_units` of capacity each.
void start_name_index(NameIndex* index, uint32_t* slots, uint32_t slot_count, const uint8_t** names,
                      uint32_t* name_units);
// Adds a name (UTF-16LE bytes); a name already there is not added again. Returns the entry's
// number.
uint32_t add_name(NameIndex* index, const uint8_t* name, uint32_t units);
// The entry number of `name` (native UTF-16 units), or UINT32_MAX.
uint32_t find_name(const NameIndex& index, const Utf16* name, size_t units);
