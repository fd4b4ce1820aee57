/*
 * Builds one trace line in a caller's TraceLine: trace_line_start resets it and writes the time,
 * the append functions add to it, and trace_line_end closes it. Text, code points and digits go
 * through append_bytes, which takes a piece whole or not at all, so a cut line never ends inside a
 * UTF-8 sequence. The buffer gets no terminating zero; `length` says how much of it is valid.
 */
#include "diag/trace_format.h"

#include "diag/decimal_digits.h"

namespace {

// The last bytes stay free for "...\n".
constexpr size_t TRACE_TAIL_BYTES = 4;

// `full` is sticky: after one piece is refused, shorter ones that would still fit are refused too,
// so the line has no gap in the middle.
bool room_for(TraceLine* line, size_t count) {
  if (line->full || line->length + count > TRACE_LINE_BYTES - TRACE_TAIL_BYTES) {
    line->full = true;
    return false;
  }
  return true;
}

void append_bytes(TraceLine* line, const char* bytes, size_t count) {
  if (!room_for(line, count)) return;
  for (size_t i = 0; i < count; ++i) line->bytes[line->length++] = bytes[i];
}

void append_code_point(TraceLine* line, uint32_t code_point) {
  char bytes[4];
  size_t count = 0;
  if (code_point < 0x80) {
    bytes[count++] = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    bytes[count++] = static_cast<char>(0xC0 | code_point >> 6);
    bytes[count++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    bytes[count++] = static_cast<char>(0xE0 | code_point >> 12);
    bytes[count++] = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    bytes[count++] = static_cast<char>(0xF0 | code_point >> 18);
    bytes[count++] = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    bytes[count++] = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  append_bytes(line, bytes, count);
}

void append_digits(TraceLine* line, uint64_t value, size_t minimum_digits) {
  char digits[DECIMAL_DIGITS_MAX];
  append_bytes(line, digits, decimal_digits(value, digits, minimum_digits));
}

}  // namespace

void trace_line_start(TraceLine* line, uint64_t elapsed_us) {
  line->length = 0;
  line->full = false;
  trace_append_text(line, "onefile[+");
  trace_append_milliseconds(line, elapsed_us);
  trace_append_text(line, "] ");
}

void trace_append_text(TraceLine* line, const char* text) {
  size_t count = 0;
  while (text[count] != 0) ++count;
  append_bytes(line, text, count);
}

void trace_append_utf16(TraceLine* line, const Utf16* text) {
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t unit = static_cast<uint16_t>(text[i]);
    if (unit >= 0xD800 && unit < 0xDC00) {
      // At the last unit this reads the terminator, which is no low surrogate. D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      uint32_t next = static_cast<uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next < 0xE000) {
        append_code_point(line, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
      unit = 0xFFFD;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      unit = 0xFFFD;
    }
    append_code_point(line, unit);
  }
}

void trace_append_decimal(TraceLine* line, uint64_t value) { append_digits(line, value, 1); }

void trace_append_hex(TraceLine* line, uint32_t value) {
  char text[10] = {'0', 'x'};
  // Takes the highest four bits first: the shift runs from 28 down to 0.
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[value >> (28 - 4 * i) & 0xF];
  append_bytes(line, text, sizeof text);
}

void trace_append_milliseconds(TraceLine* line, uint64_t microseconds) {
  append_digits(line, microseconds / 1000, 1);
  append_bytes(line, ".", 1);
  // Three digits at least, so that 12005 microseconds read "12.005 ms" and not "12.5 ms".
  append_digits(line, microseconds % 1000, 3);
  append_bytes(line, " ms", 3);
}

void trace_line_end(TraceLine* line) {
  if (line->full) {
    // Written without a room check: these dots and the line break are the four bytes room_for
    // keeps back.
    for (int i = 0; i < 3; ++i) line->bytes[line->length++] = '.';
  }
  line->bytes[line->length++] = '\n';
}
