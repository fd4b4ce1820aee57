#include "builds/name_index.h"

#include "diag/abort.h"

namespace {

// A child with this bit set is an entry; without it, a branch.
constexpr uint32_t LEAF = uint32_t{1} << 31;
// The first bits of a name are its length; the units follow, 16 bits each.
constexpr uint32_t LENGTH_BITS = 32;

// A name as stored (UTF-16LE bytes) or as handed over (native units).
struct Key {
  const void* units_at;
  bool is_stored;
  uint32_t units;
};

Utf16 folded(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

uint32_t unit_at(const Key& key, uint32_t i) {
  if (!key.is_stored) return folded(static_cast<const Utf16*>(key.units_at)[i]);
  const uint8_t* bytes = static_cast<const uint8_t*>(key.units_at) + 2 * uint64_t{i};
  return folded(static_cast<Utf16>(bytes[0] | bytes[1] << 8));
}

Key entry_key(const NameIndex& index, uint32_t entry) {
  return {index.names[entry], true, index.name_units[entry]};
}

// Bit `position` of the key, counted from the top of its length; a unit past its end reads 0.
uint32_t bit_at(const Key& key, uint32_t position) {
  if (position < LENGTH_BITS) return key.units >> (LENGTH_BITS - 1 - position) & 1;
  uint32_t i = (position - LENGTH_BITS) / 16;
  uint32_t unit = i < key.units ? unit_at(key, i) : 0;
  return unit >> (15 - (position - LENGTH_BITS) % 16) & 1;
}

uint32_t top_bit(uint32_t value, uint32_t width) {
  uint32_t position = 0;
  while ((value >> (width - 1 - position) & 1) == 0) ++position;
  return position;
}

// The first bit at which the two differ, or UINT32_MAX for the same name.
uint32_t first_difference(const Key& a, const Key& b, uint64_t* steps) {
  if (a.units != b.units) return top_bit(a.units ^ b.units, LENGTH_BITS);
  for (uint32_t i = 0; i < a.units; ++i) {
    ++*steps;
    uint32_t differ = unit_at(a, i) ^ unit_at(b, i);
    if (differ != 0) return LENGTH_BITS + 16 * i + top_bit(differ, 16);
  }
  return UINT32_MAX;
}

uint32_t* branch_at(const NameIndex& index, uint32_t branch) {
  return index.branches + 4 * uint64_t{branch};
}

// The entry the key's bits lead to. Below the first branch past the length bits every name has
// one length; where that is not the key's, any entry there serves, and the walk stops: so it
// passes only bits inside the key.
uint32_t walk(const NameIndex& index, const Key& key, uint64_t* steps) {
  uint32_t at = index.root;
  bool length_seen = false;
  while ((at & LEAF) == 0) {
    ++*steps;
    const uint32_t* branch = branch_at(index, at);
    if (branch[0] >= LENGTH_BITS && !length_seen) {
      if (index.name_units[branch[3]] != key.units) return branch[3];
      length_seen = true;
    }
    at = branch[1 + bit_at(key, branch[0])];
  }
  return at & ~LEAF;
}

}  // namespace

uint32_t name_index_slots(uint32_t entries) {
  if (entries > UINT32_MAX / 4) process_abort();
  return entries == 0 ? 4 : 4 * entries;
}

void start_name_index(NameIndex* index, uint32_t* slots, uint32_t slot_count, const uint8_t** names,
                      uint32_t* name_units) {
  index->branches = slots;
  index->branch_count = 0;
  index->branch_capacity = slot_count / 4;
  index->root = 0;
  index->names = names;
  index->name_units = name_units;
  index->entries = 0;
}

uint32_t add_name(NameIndex* index, const uint8_t* name, uint32_t units, uint64_t* steps) {
  if (units >= NAME_INDEX_MAX_UNITS) process_abort();
  uint64_t ignored = 0;
  if (steps == nullptr) steps = &ignored;
  Key key{name, true, units};
  uint32_t entry = index->entries;
  if (entry != 0) {
    uint32_t near = walk(*index, key, steps);
    uint32_t split = first_difference(key, entry_key(*index, near), steps);
    if (split == UINT32_MAX) return near;
    // The new branch goes above the first branch that tests a later bit.
    uint32_t* link = &index->root;
    while ((*link & LEAF) == 0 && branch_at(*index, *link)[0] < split) {
      ++*steps;
      uint32_t* branch = branch_at(*index, *link);
      link = &branch[1 + bit_at(key, branch[0])];
    }
    if (index->branch_count == index->branch_capacity) process_abort();
    uint32_t made = index->branch_count++;
    uint32_t* branch = branch_at(*index, made);
    uint32_t side = bit_at(key, split);
    branch[0] = split;
    branch[1 + side] = entry | LEAF;
    branch[2 - side] = *link;
    branch[3] = entry;
    *link = made;
  } else {
    index->root = entry | LEAF;
  }
  index->names[entry] = name;
  index->name_units[entry] = units;
  index->entries = entry + 1;
  return entry;
}

uint32_t find_name(const NameIndex& index, const Utf16* name, size_t units, uint64_t* steps) {
  uint64_t ignored = 0;
  if (steps == nullptr) steps = &ignored;
  if (index.entries == 0 || units >= NAME_INDEX_MAX_UNITS) return UINT32_MAX;
  Key key{name, false, static_cast<uint32_t>(units)};
  uint32_t near = walk(index, key, steps);
  return first_difference(key, entry_key(index, near), steps) == UINT32_MAX ? near : UINT32_MAX;
}
