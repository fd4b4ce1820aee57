// A warm start's metadata, read a folder at a time: one enumeration of a folder gives, for every
// entry, the facts the probe trusts (attributes, size, last-write time) at a fraction of the
// cost of one query per file. The listings of the folders on the way down the table's tree are
// kept in fixed storage, a stack that follows the table's order; a folder whose entries do not
// fit, or a name its listing does not hold exactly as the table writes it, is left to the
// query of the file itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

struct ListedFacts {
  uint32_t attributes;
  uint64_t size;
  uint64_t last_write;
};

// Before a walk over the table.
void begin_folder_listings();
// The facts of the file at the full path `path` as its folder's listing gives them; false when
// the listing cannot tell. `folder_absent`, where given, says whether that is because the folder
// itself does not exist (so neither does the file).
bool listed_facts(const Utf16* path, ListedFacts* facts, bool* folder_absent = nullptr);
