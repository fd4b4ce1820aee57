#include "builds/build_names.h"

namespace {

bool is_hex_digit(Utf16 unit) {
  return (unit >= U16('0') && unit <= U16('9')) || (unit >= U16('a') && unit <= U16('f')) ||
         (unit >= U16('A') && unit <= U16('F'));
}

bool all_hex(const Utf16* text, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

Utf16 folded(Utf16 unit) {
  return unit >= U16('A') && unit <= U16('Z') ? static_cast<Utf16>(unit + 32) : unit;
}

}  // namespace

bool split_build_folder(const Utf16* directory, size_t units, BuildFolderSplit* split) {
  size_t slash = units;
  while (slash > 0 && directory[slash - 1] != U16('\\')) --slash;
  if (slash < 2) return false;  // no folder to hold the builds
  size_t component = units - slash;
  // Without a name in front of the digits any folder of 16 hexadecimal digits would look like a
  // build: the application's own caches among them.
  if (component <= BUILD_DIGITS || !all_hex(directory + units - BUILD_DIGITS, BUILD_DIGITS)) {
    return false;
  }
  split->parent_units = slash - 1;
  split->prefix_start = slash;
  split->prefix_units = component - BUILD_DIGITS;
  return true;
}

bool names_build(const Utf16* name, size_t units, const Utf16* prefix, size_t prefix_units) {
  return units == prefix_units + BUILD_DIGITS && same_name(name, prefix, prefix_units) &&
         all_hex(name + prefix_units, BUILD_DIGITS);
}

bool names_build_in_removal(const Utf16* name, size_t units, const Utf16* prefix,
                            size_t prefix_units, size_t* build_units, uint32_t* process_id) {
  size_t front = 0;
  uint32_t id = 0;
  if (!ends_in_word_and_id(name, units, REMOVAL_WORD, &front, &id)) return false;
  if (!names_build(name, front, prefix, prefix_units)) return false;
  *build_units = front;
  *process_id = id;
  return true;
}

// FNV-1a over the folded units.
uint64_t build_folder_digest(const Utf16* directory, size_t units) {
  uint64_t digest = 0xcbf29ce484222325u;
  for (size_t i = 0; i < units; ++i) {
    Utf16 unit = folded(directory[i]);
    digest = (digest ^ static_cast<uint8_t>(unit)) * 0x100000001b3u;
    digest = (digest ^ static_cast<uint8_t>(unit >> 8)) * 0x100000001b3u;
  }
  return digest;
}
