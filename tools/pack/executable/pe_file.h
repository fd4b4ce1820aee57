// The headers and section table of Windows executables, as the packing tool reads and edits
// them in memory: one reader for 32- and 64-bit files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/little_endian.h"

namespace pack {

constexpr uint64_t PE_SECTION_HEADER_SIZE = 40;

struct PeSection {
  uint64_t header;  // file offset of the section header
  uint64_t virtual_address;
  uint64_t virtual_size;
  uint64_t raw_pointer;
  uint64_t raw_size;   // as the header says
  uint64_t file_size;  // the part of it that the file holds
};

struct PeLayout {
  uint64_t coff;      // the COFF file header
  uint64_t optional;  // the optional header
  uint64_t optional_size;
  uint64_t section_table;  // the first section header
  uint32_t machine = 0;
  bool pe32_plus = false;
  std::vector<PeSection> sections;  // in table order
  // The sections that hold file bytes, by virtual address: a lookup costs a binary search
  // however many sections a file from someone else declares.
  std::vector<uint32_t> by_address;
};

// The headers and section table of a 32- or 64-bit PE file. Returns false with `why` set when
// the bytes are not one; never reads outside them. Section bytes past the end of the file are
// left out of `file_size`.
// `file_size` is the whole file's when `bytes` are only its first part (UINT64_MAX: they are
// all of it); the headers must lie within `bytes`.
bool read_pe_headers(const Bytes& bytes, PeLayout* layout, std::string* why,
                     uint64_t file_size = UINT64_MAX);

// The layout of a PE32+ file for x86-64 whose sections lie wholly within the file. Returns
// false with `why` set when the bytes are not one.
bool read_pe_layout(const Bytes& bytes, PeLayout* layout, std::string* why,
                    uint64_t file_size = UINT64_MAX);

// The address and size that data directory `index` names; false when the headers have none.
bool pe_data_directory(const Bytes& bytes, const PeLayout& layout, uint32_t index, uint64_t* rva,
                       uint64_t* size);

// The file offset of `size` bytes at `rva`, when they lie within the file bytes of the section
// that starts last at or below `rva`.
bool rva_to_file_offset(const PeLayout& layout, uint64_t rva, uint64_t size, uint64_t* offset);

// Offsets of every occurrence of the launcher stub's descriptor marker.
std::vector<uint64_t> find_descriptor_markers(const Bytes& bytes);

// Where one more section can go in a stripped executable: the end of its memory image and the
// free section header after the last one. Throws when there is none.
struct SectionSlot {
  uint64_t virtual_end = 0;
  uint64_t header = 0;
};
SectionSlot free_section_slot(const Bytes& bytes, const PeLayout& layout, uint64_t size_of_headers);

// One more read-only data section, written into the free header `slot_header` and counted in
// the headers: the number of sections, the size of initialised data and the size of the image.
struct NewSection {
  char name[8];
  uint64_t virtual_address;
  uint64_t virtual_size;
  uint64_t raw_pointer;
  uint64_t raw_size;
  uint64_t size_of_image;  // the image's new end, aligned as the caller's layout requires
};
void add_data_section(Bytes* bytes, const PeLayout& layout, uint64_t slot_header,
                      const NewSection& section);

// The version text of the first launcher version block that ends within the first `end`
// bytes (anything but printable ASCII shown as '?'), or "" when there is none.
std::string find_launcher_version(const Bytes& bytes, uint64_t end);

}  // namespace pack
