// Putting a written file in place and stamping it: the one rule for the writer and for staged
// files that cannot go in with their folder.
#pragma once

#include <cstdint>

#include "fs/file_system.h"
#include "text/utf16.h"

// The checksum stamp for a file written or kept now: a last-write time on the system's clock.
uint64_t stamp_for(FileSystem& file_system, uint32_t checksum);

// Stamps the file at `path` through an open of its own. A stamp that cannot be set only costs
// the next run a miss.
void stamp_file(FileSystem& file_system, const Utf16* path, uint32_t checksum);

enum class Placement : uint8_t {
  moved,     // `from` is now at `to`
  accepted,  // a file with the entry's checksum was already at `to`; it still needs its stamp
  refused,   // neither: *failure says why the last move failed
};

// Moves the closed file at `from` over `to`, waiting out passing locks. Another run may hold the
// target open after putting the same bytes there: such a file is accepted. Unless it moved,
// `from` is removed.
Placement move_into_place(FileSystem& file_system, const Utf16* from, const Utf16* to,
                          uint32_t checksum, FsStatus* failure);
