#include "image_file.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "image/descriptor.h"

namespace {

uint32_t read_u16(const uint8_t* at) { return at[0] | at[1] << 8; }
// Built from single bytes, low byte first, so `at` needs no alignment: 78 56 34 12 gives
// 0x12345678.
uint32_t read_u32(const uint8_t* at) { return read_u16(at) | read_u16(at + 2) << 16; }
uint64_t read_u64(const uint8_t* at) { return read_u32(at) | uint64_t{read_u32(at + 4)} << 32; }

// Where the descriptor of a packed launcher says the image lies, as a file range.
bool locate_in_executable(const uint8_t* file, uint64_t file_size, uint64_t* offset,
                          uint64_t* size) {
  const uint8_t* descriptor = nullptr;
  // The bound keeps a whole descriptor inside the file, so the field reads below stay in range.
  // The first match wins.
  for (uint64_t at = 0; at + sizeof(PayloadDescriptor) <= file_size; ++at) {
    if (file[at] == DESCRIPTOR_MARKER[0] &&
        std::memcmp(file + at, DESCRIPTOR_MARKER, sizeof DESCRIPTOR_MARKER) == 0) {
      descriptor = file + at;
      break;
    }
  }
  if (descriptor == nullptr) return false;
  uint64_t rva = read_u64(descriptor + offsetof(PayloadDescriptor, image_rva));
  *size = read_u64(descriptor + offsetof(PayloadDescriptor, image_size));
  if (rva == 0 || file_size < 0x40) return false;
  uint64_t pe = read_u32(file + 0x3C);
  if (pe + 24 > file_size) return false;
  uint64_t sections = read_u16(file + pe + 6);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size is read here: pe 0x80 with a size of 0xF0 gives 0x188.
  uint64_t table = pe + 24 + read_u16(file + pe + 20);
  for (uint64_t i = 0; i < sections && table + 40 * (i + 1) <= file_size; ++i) {
    const uint8_t* section = file + table + 40 * i;
    uint64_t virtual_address = read_u32(section + 12);
    uint64_t raw_size = read_u32(section + 16);
    uint64_t raw_pointer = read_u32(section + 20);
    // Measured against the raw size, since only those bytes exist in the file. With a section at
    // 0x5000 stored at 0x3800, RVA 0x5200 lies at offset 0x3A00.
    if (rva >= virtual_address && rva + *size <= virtual_address + raw_size) {
      *offset = raw_pointer + (rva - virtual_address);
      return *offset + *size <= file_size;
    }
  }
  return false;
}

}  // namespace

bool map_image_file(const wchar_t* path, MappedImage* mapped) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER file_size{};
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &file_size) || file_size.QuadPart == 0) {
    std::fprintf(stderr, "cannot open %ls\n", path);
    return false;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const uint8_t* view =
      mapping ? static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
              : nullptr;
  if (view == nullptr) {
    std::fprintf(stderr, "cannot map %ls\n", path);
    return false;
  }
  uint64_t offset = 0;
  uint64_t size = file_size.QuadPart;
  if (view[0] == 'M' && view[1] == 'Z' && !locate_in_executable(view, size, &offset, &size)) {
    std::fprintf(stderr, "%ls carries no payload image\n", path);
    return false;
  }
  mapped->image = view + offset;
  mapped->size = size;
  if (!read_payload_header(mapped->image, mapped->size, &mapped->header)) {
    std::fprintf(stderr, "%ls: bad image header\n", path);
    return false;
  }
  mapped->entries = 0;
  mapped->content_bytes = 0;
  const uint8_t* cursor = mapped->header.table_start;
  FileEntry entry{};
  // An empty table has no entry to carry the last mark, so it must skip the loop; otherwise that
  // mark ends the walk.
  while (mapped->header.table_size != 0) {
    if (!next_file_entry(&cursor, mapped->header.table_end, &entry)) {
      std::fprintf(stderr, "%ls: malformed table entry\n", path);
      return false;
    }
    ++mapped->entries;
    mapped->content_bytes += entry.size;
    if (entry_is_last(entry)) break;
  }
  return true;
}

bool entry_name(const FileEntry& entry, wchar_t* out, size_t capacity) {
  // One unit is kept for the terminator: a capacity of 4096 takes names of up to 4095 units.
  if (entry.name_units + 1 > capacity) return false;
  for (uint32_t i = 0; i < entry.name_units; ++i) {
    out[i] = static_cast<wchar_t>(read_u16(entry.name + 2 * i));
  }
  out[entry.name_units] = 0;
  return true;
}
