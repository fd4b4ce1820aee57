// The upper-case table generated from the Unicode character database (see upcase_gen.cpp).
#include <array>
#include <cstddef>
#include <cstdint>

#include "image/upcase.h"

namespace pack {

namespace {

struct Mapping {
  uint16_t unit;
  uint16_t upper;
};

constexpr Mapping MAPPINGS[] = {
#include "upcase_table.inc"
};

}  // namespace

char16_t upcase_unit(char16_t unit) {
  static const std::array<char16_t, 0x10000> table = [] {
    std::array<char16_t, 0x10000> all{};
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char16_t>(i);
    for (const Mapping& mapping : MAPPINGS) all[mapping.unit] = mapping.upper;
    return all;
  }();
  return table[unit];
}

}  // namespace pack
