// The lines of the launch trace, put together in a fixed buffer without the heap. Pure, so that
// the host tests check exactly the bytes the launcher writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

// Room for the longest command line (32767 UTF-16 units, at most 3 UTF-8 bytes each) and the
// words around it. A line that would not fit ends in "..." instead.
constexpr size_t TRACE_LINE_BYTES = 3 * 32768 + 256;

struct TraceLine {
  char bytes[TRACE_LINE_BYTES];
  size_t length;
  bool full;
};

// "onefile[+12.345 ms] ": every line carries the time since the trace began.
void trace_line_start(TraceLine* line, uint64_t elapsed_us);
void trace_append_text(TraceLine* line, const char* text);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
void trace_append_utf16(TraceLine* line, const Utf16* text);
void trace_append_decimal(TraceLine* line, uint64_t value);
void trace_append_hex(TraceLine* line, uint32_t value);                  // "0x" and eight digits
void trace_append_milliseconds(TraceLine* line, uint64_t microseconds);  // "12.345 ms"
// Ends the line with "\n" (after "..." when something did not fit).
void trace_line_end(TraceLine* line);
