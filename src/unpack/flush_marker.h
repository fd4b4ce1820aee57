// The mark a start leaves in the target folder after it wrote files there: nothing is flushed
// to the disk before a file is moved into place, so until the system has written its caches
// back, a power cut can leave a file with the right size and stamp and other bytes inside.
// The mark holds when the writing ended and when the system was started. A later start in the
// same boot, a minute or more after the writing, removes it: by then the system has written its
// caches back. A start in a later boot that finds it checks every file's content first. Pure,
// so that the host tests check the rules the launcher applies.
#pragma once

#include <cstdint>

#include "image/reserved_names.h"
#include "text/utf16.h"

constexpr Utf16 FLUSH_MARKER_NAME_WIDE[] = U16(FLUSH_MARKER_NAME_TEXT);
constexpr uint64_t FLUSH_MARKER_BYTES = 8 + 8 + 8 + 4;

// FILETIME units.
constexpr uint64_t FLUSH_SETTLE_TIME = 60 * uint64_t{10000000};
// Two readings of the boot time within this are the same boot: each is the clock less the time
// since the boot, and the two never step exactly together.
constexpr uint64_t SAME_BOOT_TOLERANCE = 5 * uint64_t{10000000};

struct FlushMarker {
  uint64_t boot_time;     // when the system was started, as read by the writer
  uint64_t written_time;  // when the writing ended
};

void write_flush_marker_bytes(const FlushMarker& marker, uint8_t out[FLUSH_MARKER_BYTES]);
// False for anything but a whole marker.
bool read_flush_marker_bytes(const uint8_t* bytes, uint64_t size, FlushMarker* marker);

enum class FlushState {
  settling,      // the same boot, less than a minute after the writing: kept
  settled,       // the same boot, a minute or more after: removed without reading a file
  earlier_boot,  // written in another boot (or unreadable): every file is checked
};
FlushState flush_state(const FlushMarker& marker, uint64_t boot_time, uint64_t now);
