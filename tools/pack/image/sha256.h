// SHA-256 over data that arrives in pieces, so that an image on disk and one in memory give
// the same digest. Written here rather than taken from a library: the Windows tool ships
// without any DLL of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pack {

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t length);
  std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_;
  size_t block_used_ = 0;
  uint64_t total_ = 0;
};

// The digest as lowercase hexadecimal.
std::string hex_digits(const uint8_t* bytes, size_t count);

}  // namespace pack
