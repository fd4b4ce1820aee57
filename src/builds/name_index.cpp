#include "builds/name_index.h"

namespace {

Utf16 folded(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

Utf16 stored_unit(const uint8_t* name, size_t i) {
  return static_cast<Utf16>(name[2 * i] | name[2 * i + 1] << 8);
}

// FNV-1a over the folded units.
uint32_t hash_units(const uint8_t* stored, const Utf16* native, size_t units) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < units; ++i) {
    Utf16 unit = folded(stored != nullptr ? stored_unit(stored, i) : native[i]);
    hash = (hash ^ (unit & 0xff)) * 16777619u;
    hash = (hash ^ (unit >> 8)) * 16777619u;
  }
  return hash;
}

bool same_units(const uint8_t* stored, const uint8_t* other_stored, const Utf16* native,
                size_t units) {
  for (size_t i = 0; i < units; ++i) {
    Utf16 other = other_stored != nullptr ? stored_unit(other_stored, i) : native[i];
    if (folded(stored_unit(stored, i)) != folded(other)) return false;
  }
  return true;
}

uint32_t find(const NameIndex& index, const uint8_t* stored, const Utf16* native, size_t units,
              uint32_t* slot) {
  uint32_t at = hash_units(stored, native, units) & index.mask;
  for (;;) {
    uint32_t held = index.slots[at];
    if (held == 0) {
      *slot = at;
      return UINT32_MAX;
    }
    uint32_t entry = held - 1;
    if (index.name_units[entry] == units && same_units(index.names[entry], stored, native, units)) {
      *slot = at;
      return entry;
    }
    at = (at + 1) & index.mask;
  }
}

}  // namespace

uint32_t name_index_slots(uint32_t entries) {
  uint32_t slots = 16;
  while (slots < 2 * static_cast<uint64_t>(entries) && slots < (1u << 31)) slots <<= 1;
  return slots;
}

void start_name_index(NameIndex* index, uint32_t* slots, uint32_t slot_count, const uint8_t** names,
                      uint32_t* name_units) {
  index->slots = slots;
  index->mask = slot_count - 1;
  index->names = names;
  index->name_units = name_units;
  index->entries = 0;
  for (uint32_t i = 0; i < slot_count; ++i) slots[i] = 0;
}

uint32_t add_name(NameIndex* index, const uint8_t* name, uint32_t units) {
  uint32_t slot = 0;
  uint32_t found = find(*index, name, nullptr, units, &slot);
  if (found != UINT32_MAX) return found;
  uint32_t entry = index->entries++;
  index->names[entry] = name;
  index->name_units[entry] = units;
  index->slots[slot] = entry + 1;
  return entry;
}

uint32_t find_name(const NameIndex& index, const Utf16* name, size_t units) {
  uint32_t slot = 0;
  return find(index, nullptr, name, units, &slot);
}
