// Putting a written file in place and stamping it: the one rule for the writer and for staged
// files that cannot go in with their folder.
#pragma once

#include <windows.h>

#include <cstdint>

#include "text/utf16.h"

// The checksum stamp for a file written or kept now.
FILETIME stamp_for(uint32_t checksum);

// Stamps the file at `path` through an open of its own. A stamp that cannot be set only costs
// the next run a miss.
void stamp_file(const Utf16* path, uint32_t checksum);

enum class Placement : uint8_t {
  moved,     // `from` is now at `to`
  accepted,  // a file with the entry's checksum was already at `to`; it still needs its stamp
  refused,   // neither
};

// Moves the closed file at `from` over `to`, waiting out passing locks. Another run may hold the
// target open after putting the same bytes there: such a file is accepted. Unless it moved,
// `from` is removed.
Placement move_into_place(const Utf16* from, const Utf16* to, uint32_t checksum);
