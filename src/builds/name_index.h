// A lookup from relative file names to the entries of a table or a record, for walks that meet
// names in a folder and must tell in one step whether the package put a file there. Names are
// compared the way the file system compares them (ASCII letters in either case). Pure, over
// storage the caller provides.
//
// The index is a tree over the bits of the names (their length, then their units with ASCII
// letters folded): each branch tests the first bit at which the names below it differ. A walk
// passes each bit of the name it looks for at most once, so adding or finding a name costs a
// few steps per unit of that name, whatever names a hostile record put there before; no hash
// can be made to collide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

// Longer names cannot be added (a record holds none: it is read only up to RECORD_MAX_BYTES).
constexpr uint32_t NAME_INDEX_MAX_UNITS = uint32_t{1} << 27;

struct NameIndex {
  uint32_t* branches;     // four units a branch: its bit, its two children, one entry below it
  uint32_t branch_count;  // branches in use
  uint32_t branch_capacity;
  uint32_t root;          // a branch, or an entry with LEAF set; none while entries is 0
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
// Adds a name (UTF-16LE bytes, fewer than NAME_INDEX_MAX_UNITS units); a name already there is
// not added again. Returns the entry's number. `steps`, where given, grows by the work done:
// branches passed and units compared.
uint32_t add_name(NameIndex* index, const uint8_t* name, uint32_t units, uint64_t* steps = nullptr);
// The entry number of `name` (native UTF-16 units), or UINT32_MAX. `steps` as for add_name.
uint32_t find_name(const NameIndex& index, const Utf16* name, size_t units,
                   uint64_t* steps = nullptr);
