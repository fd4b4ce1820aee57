/*
 * Copies and appends UTF-16 text within a given capacity. An append finds the terminator already
 * in the buffer and writes from there, so the buffer must hold a terminated text, if only an empty
 * one, beforehand.
 */
#include "paths/wide_path.h"

#include <cstring>

#include "diag/abort.h"

namespace {

size_t text_end(const Utf16* buffer, size_t capacity) {
  size_t end = 0;
  while (end < capacity && buffer[end] != 0) ++end;
  if (end == capacity) process_abort();
  return end;
}

}  // namespace

void bounded_copy(Utf16* buffer, size_t capacity, const Utf16* source, size_t length) {
  // Zero is tested first, since capacity - 1 would otherwise wrap round to a huge limit.
  if (capacity == 0 || length > capacity - 1) process_abort();
  std::memmove(buffer, source, length * sizeof(Utf16));
  buffer[length] = 0;
}

void bounded_append(Utf16* buffer, size_t capacity, const Utf16* source, size_t length) {
  size_t end = text_end(buffer, capacity);
  bounded_copy(buffer + end, capacity - end, source, length);
}

void bounded_append_text(Utf16* buffer, size_t capacity, const Utf16* source) {
  bounded_append(buffer, capacity, source, utf16_length(source));
}

bool try_append_le_bytes(Utf16* buffer, size_t capacity, const uint8_t* source, size_t length) {
  size_t end = text_end(buffer, capacity);
  // text_end returns an end below capacity, so this cannot wrap; with capacity 8 and 5 units
  // present, 2 more fit.
  if (length > capacity - end - 1) return false;
  for (size_t i = 0; i < length; ++i) {
    buffer[end + i] = static_cast<Utf16>(source[2 * i] | (source[2 * i + 1] << 8));
  }
  buffer[end + length] = 0;
  return true;
}

void bounded_append_le_bytes(Utf16* buffer, size_t capacity, const uint8_t* source, size_t length) {
  if (!try_append_le_bytes(buffer, capacity, source, length)) process_abort();
}
