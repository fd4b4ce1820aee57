// The checksum stamp: a last-write time whose whole seconds are the time of unpacking and
// whose sub-second part, in 100-ns units, is the checksum modulo one second.
#pragma once

#include <cstdint>

constexpr uint64_t STAMP_MODULUS = 10000000;

inline uint64_t stamp_last_write_time(uint64_t now, uint32_t checksum) {
  return now - now % STAMP_MODULUS + checksum % STAMP_MODULUS;
}

inline bool stamp_matches(uint64_t last_write_time, uint32_t checksum) {
  return last_write_time % STAMP_MODULUS == static_cast<uint64_t>(checksum) % STAMP_MODULUS;
}
