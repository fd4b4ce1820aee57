// The version-information resource: the fixed numbers Explorer shows as "File version" and
// "Product version" and the table of texts (company, product, description, ...).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "executable/pe_file.h"

namespace pack {

// "a.b.c.d": one to four decimal numbers, each at most 65535, the missing ones 0. Returns
// false for anything else.
bool parse_version_numbers(const std::string& text, uint64_t* numbers);
std::string version_numbers_text(uint64_t numbers);

struct VersionInfo {
  uint64_t file_version = 0;  // a << 48 | b << 32 | c << 16 | d
  uint64_t product_version = 0;
  bool has_fixed = false;
  std::vector<std::pair<std::string, std::string>> strings;  // key and value, UTF-8, in order

  // The value of `key`, or "" when there is none.
  std::string text(const std::string& key) const;
};

// The resource's bytes: the fixed part, one table of texts for US English in UTF-16 (empty
// values left out), and the translation that names it.
Bytes encode_version_info(const VersionInfo& info);

// Reads the fixed part and the first table of texts. Returns false with `why` when the bytes
// break the structure; never reads outside them.
bool decode_version_info(const Bytes& bytes, VersionInfo* info, std::string* why);

}  // namespace pack
