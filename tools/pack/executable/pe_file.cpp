#include "executable/pe_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/pack_error.h"
#include "image/descriptor.h"

namespace pack {

namespace {
constexpr uint32_t MACHINE_AMD64 = 0x8664;
constexpr uint32_t OPTIONAL_MAGIC_PE32 = 0x10B;
constexpr uint32_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr uint64_t MIN_OPTIONAL_SIZE = 112;  // of PE32+: up to the count of data directories
// Distance from the optional header to its first data directory. The 32-bit count of directories
// sits in the four bytes just before it in both formats.
constexpr uint64_t DIRECTORIES_PE32 = 96, DIRECTORIES_PE32_PLUS = 112;
constexpr uint64_t DATA_DIRECTORY_SIZE = 8;
}  // namespace

bool read_pe_headers(const Bytes& bytes, PeLayout* layout, std::string* why, uint64_t file_size) {
  const uint64_t size = file_size == UINT64_MAX ? bytes.size() : file_size;
  auto fail = [why](const char* reason) {
    *why = reason;
    return false;
  };
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return fail("no MZ header");
  uint64_t pe = load_u32(bytes, 0x3C);
  if (pe < 4 || pe > bytes.size() - 24 || std::memcmp(&bytes[pe], "PE\0\0", 4) != 0) {
    return fail("no PE signature");
  }
  PeLayout read;
  read.coff = pe + 4;
  read.machine = load_u16(bytes, read.coff);
  uint64_t count = load_u16(bytes, read.coff + 2);
  read.optional = read.coff + 20;
  read.optional_size = load_u16(bytes, read.coff + 16);
  if (read.optional_size < 2 || read.optional + read.optional_size > bytes.size()) {
    return fail("the optional header is cut short");
  }
  uint32_t magic = load_u16(bytes, read.optional);
  if (magic != OPTIONAL_MAGIC_PE32 && magic != OPTIONAL_MAGIC_PE32_PLUS) {
    return fail("an optional header of an unknown kind");
  }
  read.pe32_plus = magic == OPTIONAL_MAGIC_PE32_PLUS;
  read.section_table = read.optional + read.optional_size;
  if (read.section_table + PE_SECTION_HEADER_SIZE * count > bytes.size()) {
    return fail("the section table is cut short");
  }
  read.sections.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t header = read.section_table + PE_SECTION_HEADER_SIZE * i;
    PeSection section{header,
                      load_u32(bytes, header + 12),
                      load_u32(bytes, header + 8),
                      load_u32(bytes, header + 20),
                      load_u32(bytes, header + 16),
                      0};
    section.file_size =
        section.raw_pointer >= size ? 0 : std::min(section.raw_size, size - section.raw_pointer);
    if (section.file_size > 0) read.by_address.push_back(static_cast<uint32_t>(i));
    read.sections.push_back(section);
  }
  std::stable_sort(read.by_address.begin(), read.by_address.end(), [&](uint32_t a, uint32_t b) {
    return read.sections[a].virtual_address < read.sections[b].virtual_address;
  });
  *layout = std::move(read);
  return true;
}

bool read_pe_layout(const Bytes& bytes, PeLayout* layout, std::string* why, uint64_t file_size) {
  PeLayout read;
  if (!read_pe_headers(bytes, &read, why, file_size)) return false;
  if (load_u32(bytes, 0x3C) < 64) {
    *why = "no PE signature";
    return false;
  }
  if (read.machine != MACHINE_AMD64) {
    *why = "not built for x86-64";
    return false;
  }
  if (!read.pe32_plus || read.optional_size < MIN_OPTIONAL_SIZE) {
    *why = "no PE32+ optional header";
    return false;
  }
  for (const PeSection& section : read.sections) {
    if (section.file_size != section.raw_size) {
      *why = "a section lies past the end of the file";
      return false;
    }
  }
  *layout = std::move(read);
  return true;
}

bool pe_data_directory(const Bytes& bytes, const PeLayout& layout, uint32_t index, uint64_t* rva,
                       uint64_t* size) {
  uint64_t directories =
      layout.optional + (layout.pe32_plus ? DIRECTORIES_PE32_PLUS : DIRECTORIES_PE32);
  uint64_t end = layout.optional + layout.optional_size;
  uint64_t entry = directories + DATA_DIRECTORY_SIZE * index;
  // The order matters: the first test proves that the count lies inside the header before it is
  // loaded. For index 2 in PE32+ the entry starts at 112 + 16 = 128, so the optional header must
  // have at least 136 bytes.
  if (directories > end || load_u32(bytes, directories - 4) <= index ||
      entry + DATA_DIRECTORY_SIZE > end) {
    return false;
  }
  *rva = load_u32(bytes, entry);
  *size = load_u32(bytes, entry + 4);
  return true;
}

bool rva_to_file_offset(const PeLayout& layout, uint64_t rva, uint64_t size, uint64_t* offset) {
  auto after = std::upper_bound(layout.by_address.begin(), layout.by_address.end(), rva,
                                [&](uint64_t value, uint32_t index) {
                                  return value < layout.sections[index].virtual_address;
                                });
  // The address lies below the first section that has file bytes.
  if (after == layout.by_address.begin()) return false;
  const PeSection& section = layout.sections[*(after - 1)];
  uint64_t within = rva - section.virtual_address;
  // Comparing with the remainder avoids a sum that could wrap. With a section at 0x2000 holding
  // 0x400 bytes from file offset 0x600, 0x20 bytes at 0x2010 give offset 0x610. A size of zero
  // still needs an address inside the file bytes.
  if (within >= section.file_size || size > section.file_size - within) return false;
  *offset = section.raw_pointer + within;
  return true;
}

std::vector<uint64_t> find_descriptor_markers(const Bytes& bytes) {
  std::vector<uint64_t> found;
  const uint8_t* marker = reinterpret_cast<const uint8_t*>(DESCRIPTOR_MARKER);
  // A marker too near the end to leave DESCRIPTOR_V1_SIZE bytes from its start is not reported.
  for (uint64_t at = 0; at + DESCRIPTOR_V1_SIZE <= bytes.size(); ++at) {
    if (bytes[at] == marker[0] && std::memcmp(&bytes[at], marker, sizeof DESCRIPTOR_MARKER) == 0) {
      found.push_back(at);
    }
  }
  return found;
}

SectionSlot free_section_slot(const Bytes& bytes, const PeLayout& layout,
                              uint64_t size_of_headers) {
  SectionSlot slot;
  uint64_t raw_end = 0, first_raw = bytes.size();
  for (const PeSection& section : layout.sections) {
    slot.virtual_end =
        std::max(slot.virtual_end,
                 section.virtual_address + std::max(section.virtual_size, section.raw_size));
    // Sections without file bytes take up address space but must not influence where the file data
    // begins or ends.
    if (section.raw_size > 0) {
      raw_end = std::max(raw_end, section.raw_pointer + section.raw_size);
      first_raw = std::min(first_raw, section.raw_pointer);
    }
  }
  if (bytes.size() != raw_end) {
    throw PackError("the stub has data after its last section (not stripped, or already edited)");
  }
  slot.header = layout.section_table + PE_SECTION_HEADER_SIZE * layout.sections.size();
  // The new header must fit both inside the declared header size and before the first section's
  // data. As first_raw never exceeds the file size, this also bounds the zero check below.
  if (slot.header + PE_SECTION_HEADER_SIZE > std::min(size_of_headers, first_raw)) {
    throw PackError("the stub has no room for one more section header");
  }
  for (uint64_t i = 0; i < PE_SECTION_HEADER_SIZE; ++i) {
    if (bytes[slot.header + i] != 0) throw PackError("the stub's header area is not free");
  }
  return slot;
}

// Writes headers only; the caller places the section's bytes at raw_pointer. The header fields not
// stored here stay zero, as free_section_slot demanded. `layout` still describes the file before
// the edit, so its section count is one short afterwards.
void add_data_section(Bytes* bytes, const PeLayout& layout, uint64_t slot_header,
                      const NewSection& section) {
  constexpr uint32_t SCN_INITIALIZED_DATA = 0x00000040;
  constexpr uint32_t SCN_MEMORY_READ = 0x40000000;
  std::memcpy(&(*bytes)[slot_header], section.name, sizeof section.name);
  store_u32(bytes, slot_header + 8, static_cast<uint32_t>(section.virtual_size));
  store_u32(bytes, slot_header + 12, static_cast<uint32_t>(section.virtual_address));
  store_u32(bytes, slot_header + 16, static_cast<uint32_t>(section.raw_size));
  store_u32(bytes, slot_header + 20, static_cast<uint32_t>(section.raw_pointer));
  store_u32(bytes, slot_header + 36, SCN_INITIALIZED_DATA | SCN_MEMORY_READ);
  store_u16(bytes, layout.coff + 2, static_cast<uint32_t>(layout.sections.size() + 1));
  const uint64_t initialized_data = layout.optional + 8;
  store_u32(bytes, initialized_data,
            load_u32(*bytes, initialized_data) + static_cast<uint32_t>(section.raw_size));
  store_u32(bytes, layout.optional + 56, static_cast<uint32_t>(section.size_of_image));
}

std::string find_launcher_version(const Bytes& bytes, uint64_t end) {
  end = std::min<uint64_t>(end, bytes.size());
  const uint8_t* marker = reinterpret_cast<const uint8_t*>(VERSION_MARKER);
  // The whole block must fit before `end`, so the text can be read without another bounds check.
  for (uint64_t at = 0; at + sizeof(LauncherVersion) <= end; ++at) {
    if (bytes[at] != marker[0] || std::memcmp(&bytes[at], marker, sizeof VERSION_MARKER) != 0) {
      continue;
    }
    std::string text;
    for (uint64_t i = 0; i < VERSION_TEXT_BYTES; ++i) {
      uint8_t c = bytes[at + offsetof(LauncherVersion, text) + i];
      // A first byte of zero gives "", the same result as no block at all. Text without a
      // terminator ends after VERSION_TEXT_BYTES.
      if (c == 0) return text;
      text.push_back(c > 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return text;
  }
  return "";
}

}  // namespace pack
