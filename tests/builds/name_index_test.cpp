#include "builds/name_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/host_text.h"

namespace {

using Text = std::basic_string<Utf16>;

TEST(NameIndex, FindsNamesTheWayTheFileSystemComparesThem) {
  std::vector<Text> names = {text_of(u"app.exe"), text_of(u"lib\\Same.dll"),
                             text_of(u"\u30c7\u30fc\u30bf"), text_of(u"APP.EXE")};
  std::vector<std::vector<uint8_t>> storage;
  for (const Text& name : names) storage.push_back(stored(name));
  uint32_t slot_count = name_index_slots(static_cast<uint32_t>(names.size()));
  std::vector<uint32_t> slots(slot_count);
  std::vector<const uint8_t*> held(names.size());
  std::vector<uint32_t> units(names.size());
  NameIndex index;
  start_name_index(&index, slots.data(), slot_count, held.data(), units.data());
  EXPECT_EQ(add_name(&index, storage[0].data(), 7), 0u);
  EXPECT_EQ(add_name(&index, storage[1].data(), 12), 1u);
  EXPECT_EQ(add_name(&index, storage[2].data(), 3), 2u);
  // The same name in other letter case is the same entry.
  EXPECT_EQ(add_name(&index, storage[3].data(), 7), 0u);
  EXPECT_EQ(index.entries, 3u);

  struct Case {
    const char16_t* name;
    uint32_t entry;
  };
  const Case cases[] = {
      {u"App.Exe", 0},
      {u"LIB\\same.DLL", 1},
      {u"\u30c7\u30fc\u30bf", 2},
      {u"app.ex", UINT32_MAX},
      {u"lib", UINT32_MAX},
      {u"lib\\same.dll.tmp1", UINT32_MAX},
      // Letters outside ASCII are compared exactly, as the names in the table are.
      {u"\u30c7\u30fc\u30c0", UINT32_MAX},
  };
  for (const Case& c : cases) {
    Text name = text_of(c.name);
    EXPECT_EQ(find_name(index, name.data(), name.size()), c.entry)
        << std::string(name.begin(), name.end());
  }
}

// ---- Names made to be slow: a record is anyone's file, and its names are indexed on the
// launcher's main thread before the window is shown.

constexpr size_t HOSTILE_NAMES = 16384;

Utf16 upper(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - 0x20) : unit;
}

Text folded(Text name) {
  for (Utf16& unit : name) unit = upper(unit);
  return name;
}

// Names that all fall into one slot of a table of 32,768 slots under FNV-1a of their folded
// units (low byte first): a table of that kind probes past every earlier one.
std::vector<Text> one_hash_slot() {
  constexpr uint32_t PRIME = 16777619u, MASK = 0x7fff, TARGET = 0x1234;
  uint32_t inverse = PRIME;  // Newton's iteration for PRIME's inverse modulo 2^32
  for (int i = 0; i < 5; ++i) inverse *= 2 - PRIME * inverse;
  std::vector<Text> names;
  for (uint32_t middle = 0x100; names.size() < HOSTILE_NAMES; ++middle) {
    Text name = text_of(u"data\\level") + static_cast<Utf16>(middle);
    uint32_t state = 2166136261u;
    for (Utf16 unit : name) {
      state = (state ^ (upper(unit) & 0xff)) * PRIME;
      state = (state ^ (upper(unit) >> 8)) * PRIME;
    }
    // The last unit's low byte brings bits 8 to 14 in line; its high byte then the low 8.
    uint32_t wanted = (TARGET * inverse) & MASK;
    for (uint32_t low = 0; low < 256; ++low) {
      uint32_t after_low = (state ^ low) * PRIME;
      uint32_t high = (after_low ^ wanted) & 0xff;
      if (((after_low ^ high) & MASK) != wanted || high == 0) continue;
      names.push_back(name + static_cast<Utf16>(high << 8 | low));
      break;
    }
  }
  return names;
}

// Names that differ only in their last units, after a long common folder.
std::vector<Text> long_common_start() {
  Text folder(256, U16('q'));
  std::vector<Text> names;
  for (size_t i = 0; i < HOSTILE_NAMES; ++i) {
    names.push_back(folder + static_cast<Utf16>(U16('A') + i % 26) +
                    static_cast<Utf16>(0x4e00 + i / 26));
  }
  return names;
}

// Each name differs from all before it one bit further on: in a tree over the names' bits the
// deepest shape there is, a walk of one branch per bit. Its names are long by necessity, so
// fewer of them make the point.
std::vector<Text> one_bit_further_each() {
  constexpr size_t NAMES = 4096;
  std::vector<Text> names;
  for (size_t i = 0; i < NAMES; ++i) {
    Text name(NAMES / 16, U16('\0'));
    name[i / 16] = static_cast<Utf16>(0x8000 >> i % 16);
    names.push_back(name);
  }
  return names;
}

// One name of 14 letters spelled in each of its 16,384 letter cases.
std::vector<Text> every_letter_case() {
  const Text name = text_of(u"readmefilenote");
  std::vector<Text> names;
  for (size_t spelling = 0; spelling < HOSTILE_NAMES; ++spelling) {
    Text spelled = name;
    for (size_t i = 0; i < name.size(); ++i) {
      if ((spelling >> i & 1) != 0) spelled[i] = upper(spelled[i]);
    }
    names.push_back(spelled);
  }
  return names;
}

// Adding each name, finding it in other letter case, and missing it changed in its last unit
// each stay within a bound of work per unit of that name, whatever came before: the whole
// record is indexed in time linear in its size.
TEST(NameIndex, HostileNamesCostWorkInProportionToTheirLength) {
  constexpr uint64_t STEPS_PER_UNIT = 20, STEPS_PER_NAME = 40;
  struct Case {
    const char* what;
    std::vector<Text> (*names)();
    size_t distinct;
  };
  const Case cases[] = {
      {"one slot of a hash", one_hash_slot, HOSTILE_NAMES},
      {"a long common start", long_common_start, HOSTILE_NAMES},
      {"one bit further each", one_bit_further_each, 4096},
      {"every letter case of one name", every_letter_case, 1},
  };
  for (const Case& c : cases) {
    std::vector<Text> names = c.names();
    std::vector<std::vector<uint8_t>> storage;
    for (const Text& name : names) storage.push_back(stored(name));
    uint32_t slot_count = name_index_slots(static_cast<uint32_t>(names.size()));
    std::vector<uint32_t> slots(slot_count);
    std::vector<const uint8_t*> held(names.size());
    std::vector<uint32_t> units(names.size());
    NameIndex index;
    start_name_index(&index, slots.data(), slot_count, held.data(), units.data());

    std::set<Text> folded_names;
    for (const Text& name : names) folded_names.insert(folded(name));
    uint64_t steps = 0, budget = 0;
    std::vector<uint32_t> entries;
    for (size_t i = 0; i < names.size(); ++i) {
      entries.push_back(
          add_name(&index, storage[i].data(), static_cast<uint32_t>(names[i].size()), &steps));
      budget += STEPS_PER_UNIT * names[i].size() + STEPS_PER_NAME;
    }
    EXPECT_EQ(index.entries, c.distinct) << c.what;
    for (size_t i = 0; i < names.size(); ++i) {
      Text other_case = names[i];
      for (Utf16& unit : other_case) {
        if (upper(unit) != unit)
          unit = upper(unit);
        else if (unit >= U16('A') && unit <= U16('Z'))
          unit = static_cast<Utf16>(unit + 0x20);
      }
      EXPECT_EQ(find_name(index, other_case.data(), other_case.size(), &steps), entries[i])
          << c.what << ", name " << i;
      Text missing = names[i];
      missing.back() = static_cast<Utf16>(missing.back() ^ 0x0100);
      uint32_t found = find_name(index, missing.data(), missing.size(), &steps);
      if (folded_names.count(folded(missing)) == 0) {
        EXPECT_EQ(found, UINT32_MAX) << c.what << ", name " << i;
      }
      budget += 2 * (STEPS_PER_UNIT * names[i].size() + STEPS_PER_NAME);
    }
    EXPECT_LE(steps, budget) << c.what;
  }
}

}  // namespace
