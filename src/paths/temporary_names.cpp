#include "paths/temporary_names.h"

#include "diag/abort.h"
#include "diag/decimal_digits.h"

namespace {

Utf16 folded(Utf16 unit) {
  return unit >= U16('A') && unit <= U16('Z') ? static_cast<Utf16>(unit + 32) : unit;
}

// Decimal digits, at least one, no leading zero, fitting 32 bits.
bool parse_id(const Utf16* digits, size_t units, uint32_t* value) {
  if (units == 0 || units > 10 || digits[0] == U16('0')) return false;
  uint64_t id = 0;
  for (size_t i = 0; i < units; ++i) {
    if (digits[i] < U16('0') || digits[i] > U16('9')) return false;
    id = id * 10 + static_cast<uint64_t>(digits[i] - U16('0'));
  }
  if (id > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(id);
  return true;
}

}  // namespace

bool same_name(const Utf16* a, const Utf16* b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

bool ends_in_word_and_id(const Utf16* name, size_t units, const char* word, size_t* front,
                         uint32_t* id) {
  size_t digits = 0;
  while (digits < units && name[units - 1 - digits] >= U16('0') &&
         name[units - 1 - digits] <= U16('9')) {
    ++digits;
  }
  size_t word_units = 0;
  while (word[word_units] != 0) ++word_units;
  if (units < digits + word_units) return false;
  size_t word_start = units - digits - word_units;
  for (size_t i = 0; i < word_units; ++i) {
    if (folded(name[word_start + i]) != static_cast<Utf16>(word[i])) return false;
  }
  if (!parse_id(name + units - digits, digits, id)) return false;
  *front = word_start;
  return true;
}

bool parse_temporary_name(const Utf16* name, size_t units, size_t* base_units,
                          uint32_t* process_id) {
  size_t front = 0;
  uint32_t id = 0;
  if (!ends_in_word_and_id(name, units, TEMPORARY_WORD, &front, &id) || front == 0) return false;
  *base_units = front;
  *process_id = id;
  return true;
}

bool names_staging_folder(const Utf16* name, size_t units, const Utf16* target_name,
                          size_t target_units, uint32_t* process_id) {
  size_t base_units = 0;
  uint32_t id = 0;
  if (!parse_temporary_name(name, units, &base_units, &id) || base_units != target_units ||
      !same_name(name, target_name, target_units)) {
    return false;
  }
  *process_id = id;
  return true;
}

void format_id_suffix(const char* word, uint32_t process_id, Utf16* output, size_t capacity) {
  char digits[DECIMAL_DIGITS_MAX];
  size_t count = decimal_digits(process_id, digits);
  size_t length = 0;
  for (; word[length] != 0; ++length) {
    if (length + 1 >= capacity) process_abort();
    output[length] = static_cast<Utf16>(word[length]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (length + 1 >= capacity) process_abort();
    output[length++] = static_cast<Utf16>(digits[i]);
  }
  output[length] = 0;
}
