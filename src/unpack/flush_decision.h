// What the mark of unflushed files (unpack/flush_marker.h) means at each point of a start, and
// so what is done with it: before the probe, after the unpack and at the launcher's end. Pure,
// so that the host tests try every mark; the caller reads the mark and carries the decision out.
#pragma once

#include <cstdint>

#include "unpack/flush_marker.h"

// What reading the mark gave.
enum class MarkReading : uint8_t {
  absent,       // no file under its name (or a file where its folder should be)
  cannot_open,  // something stands there that cannot be opened for reading
  damaged,      // opened, but it cannot be read, or what it holds is not a whole mark
  whole,
};

enum class MarkBeforeProbe : uint8_t {
  nothing,             // no mark, or a path that does not fit
  remove,              // settled: the files are on the disk; no check
  hold,                // settling: kept, and remembered as standing for the end
  check_unreadable,    // every file is checked: the mark cannot be read
  check_damaged,       // the same: the mark is damaged
  check_earlier_boot,  // the same: the files were written in an earlier boot
};

MarkBeforeProbe flush_mark_before_probe(bool path_fits, MarkReading reading,
                                        const FlushMarker& marker, uint64_t boot_time,
                                        uint64_t now);

inline bool mark_asks_full_check(MarkBeforeProbe decision) {
  return decision == MarkBeforeProbe::check_unreadable ||
         decision == MarkBeforeProbe::check_damaged ||
         decision == MarkBeforeProbe::check_earlier_boot;
}

enum class MarkAfterUnpack : uint8_t {
  untouched,  // a warm start that checked nothing
  leave,      // files were written: a fresh mark
  remove,     // a full check found every file right
};

// `cache_hit`: the probe found every file (nothing was written). A repair after the child
// could not start decides the same way, with its own probe and a full check.
MarkAfterUnpack flush_mark_after_unpack(bool cache_hit, bool checked_every_file);

// At the end, after a child that may have run long: whether the mark this run left or found,
// as it read it then, has settled and goes. `standing`: one was left or found and not removed.
bool flush_mark_goes_at_exit(bool standing, const FlushMarker& standing_marker, uint64_t boot_time,
                             uint64_t now);
