// The resource tree of a Windows executable: read from a 32- or 64-bit file, written as a new
// section of a 64-bit one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "executable/pe_file.h"

namespace pack {

constexpr uint32_t RESOURCE_ICON = 3;
constexpr uint32_t RESOURCE_GROUP_ICON = 14;
constexpr uint32_t RESOURCE_VERSION = 16;
constexpr uint32_t RESOURCE_MANIFEST = 24;

// A type or a name: a number, or a text when `text` is not empty.
struct ResourceKey {
  uint32_t id = 0;
  std::u16string text;
};
bool operator==(const ResourceKey& a, const ResourceKey& b);
// The order the loader searches in: texts first, by their units, then numbers.
bool operator<(const ResourceKey& a, const ResourceKey& b);

struct Resource {
  ResourceKey type;
  ResourceKey name;
  uint32_t language = 0;
  uint32_t code_page = 0;
  Bytes data;
};

// The resources of the given types (by number; every type when empty), in directory order. Returns
// false with `why` when the headers or the tree cannot be read or break its rules; a file without a
// resource directory has none. `headers_read`, when given, tells whether the failure lies in
// the tree rather than in the headers. Bounded in work and memory whatever the bytes say.
bool read_resources(const Bytes& file, const std::vector<uint32_t>& types,
                    std::vector<Resource>* resources, std::string* why,
                    bool* headers_read = nullptr);

// Keeps the first resource of each type, name and language, in order; returns how each one
// left out is named ("type 3, name 1, language 1033").
std::vector<std::string> drop_duplicate_resources(std::vector<Resource>* resources);

// A copy of a 64-bit executable whose resource directory points at a new last section that
// holds `resources` (of several with one type, name and language, the first); the old section
// stays where it is, unused. The same resources always give the same bytes.
Bytes with_resources(const Bytes& executable, std::vector<Resource> resources);

}  // namespace pack
