// Fuzz target: the names a launcher meets beside its own folder, which anyone can make.
//
// Input bytes are read as little-endian UTF-16 units: the first unit says how many of the
// following form the prefix of the running build's name ("App-" when the input is too short),
// the rest is a folder or file name. Whatever the name, a build's name is the prefix and 16
// digits; a name under removal is a build's name followed by exactly the suffix the launcher
// writes for the id it reads back; a temporary name is a name followed by exactly the suffix
// the extraction writes for the id it reads back; and a build folder split from a path has its
// parent, one backslash, the prefix and 16 digits in that order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builds/build_names.h"
#include "fuzz/fuzz_check.h"

namespace {

using Text = std::basic_string<Utf16>;

// The suffix the launcher writes for `id`, compared the way the file system compares names.
bool ends_in_suffix(const Text& name, size_t front, const char* word, uint32_t id) {
  Utf16 suffix[16];
  format_id_suffix(word, id, suffix, 16);
  Text expected(suffix);
  return name.size() == front + expected.size() &&
         same_name(name.data() + front, expected.data(), expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Text units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<Utf16>(data[i] | data[i + 1] << 8));
  }
  Text prefix = U16("App-");
  Text name = units;
  if (!units.empty() && units[0] < units.size()) {
    prefix = units.substr(1, units[0]);
    name = units.substr(1 + units[0]);
  }

  if (names_build(name.data(), name.size(), prefix.data(), prefix.size())) {
    FUZZ_REQUIRE(name.size() == prefix.size() + BUILD_DIGITS);
    FUZZ_REQUIRE(same_name(name.data(), prefix.data(), prefix.size()));
  }
  size_t build_units = 0;
  uint32_t id = 0;
  if (names_build_in_removal(name.data(), name.size(), prefix.data(), prefix.size(), &build_units,
                             &id)) {
    FUZZ_REQUIRE(names_build(name.data(), build_units, prefix.data(), prefix.size()));
    FUZZ_REQUIRE(ends_in_suffix(name, build_units, REMOVAL_WORD, id));
  }
  size_t base_units = 0;
  if (parse_temporary_name(name.data(), name.size(), &base_units, &id)) {
    FUZZ_REQUIRE(base_units > 0);
    FUZZ_REQUIRE(ends_in_suffix(name, base_units, TEMPORARY_WORD, id));
  }
  BuildFolderSplit split{};
  if (split_build_folder(units.data(), units.size(), &split)) {
    FUZZ_REQUIRE(split.parent_units > 0 && units[split.parent_units] == U16('\\'));
    FUZZ_REQUIRE(split.prefix_start == split.parent_units + 1);
    FUZZ_REQUIRE(split.prefix_start + split.prefix_units + BUILD_DIGITS == units.size());
    for (size_t i = split.prefix_start; i < units.size(); ++i) FUZZ_REQUIRE(units[i] != U16('\\'));
  }
  return 0;
}
