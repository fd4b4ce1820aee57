/*
 * Encodes UTF-16 piece by piece: encode_utf8 stops before a code point that does not fit, and the
 * caller goes on with the same `position` and a fresh buffer. With less than UTF8_MAX_SEQUENCE
 * bytes of room a call may write nothing and advance nothing, so a loop needs at least that much.
 */
#include "diag/utf8_text.h"

#include <cstdint>

namespace {

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

size_t sequence_length(uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  return 4;
}

}  // namespace

size_t encode_utf8(const Utf16* text, size_t length, size_t* position, char* out, size_t room) {
  size_t written = 0;
  while (*position < length) {
    uint32_t unit = static_cast<uint16_t>(text[*position]);
    size_t units = 1;
    uint32_t code_point = unit;
    // A high surrogate in the last place counts as unpaired, so the text must not be cut between
    // two halves.
    if (is_high_surrogate(unit) && *position + 1 < length &&
        is_low_surrogate(static_cast<uint16_t>(text[*position + 1]))) {
      uint32_t low = static_cast<uint16_t>(text[*position + 1]);
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      units = 2;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      // Only one unit is used up, so the unit after a lone high surrogate is still encoded on its
      // own.
      code_point = 0xFFFD;
    }
    size_t bytes = sequence_length(code_point);
    // `written` never exceeds `room`, so the subtraction cannot wrap.
    if (room - written < bytes) break;
    unsigned char* next = reinterpret_cast<unsigned char*>(out + written);
    switch (bytes) {
      case 1:
        next[0] = static_cast<unsigned char>(code_point);
        break;
      case 2:
        next[0] = static_cast<unsigned char>(0xC0 | code_point >> 6);
        next[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        break;
      case 3:
        // U+20AC becomes E2 82 AC.
        next[0] = static_cast<unsigned char>(0xE0 | code_point >> 12);
        next[1] = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
        next[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        break;
      default:
        next[0] = static_cast<unsigned char>(0xF0 | code_point >> 18);
        next[1] = static_cast<unsigned char>(0x80 | (code_point >> 12 & 0x3F));
        next[2] = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
        next[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        break;
    }
    written += bytes;
    *position += units;
  }
  return written;
}
