#include "ui/program_kind.h"

namespace {

constexpr uint64_t NEW_HEADER_OFFSET = 0x3C;
constexpr uint64_t FILE_HEADER_BYTES = 20;
constexpr uint64_t SUBSYSTEM_OFFSET = 68;  // in the optional header, the same in PE32 and PE32+
constexpr uint16_t PE32_MAGIC = 0x10B;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint16_t SUBSYSTEM_WINDOWS_CUI = 3;

uint32_t read_le(const uint8_t* bytes, uint64_t at, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = width; i > 0; --i) value = value << 8 | bytes[at + i - 1];
  return value;
}

}  // namespace

ProgramKind program_kind(const uint8_t* bytes, size_t size) {
  if (size < NEW_HEADER_OFFSET + 4 || bytes[0] != 'M' || bytes[1] != 'Z') {
    return ProgramKind::unknown;
  }
  uint64_t pe = read_le(bytes, NEW_HEADER_OFFSET, 4);
  uint64_t optional = pe + 4 + FILE_HEADER_BYTES;
  if (optional + SUBSYSTEM_OFFSET + 2 > size) return ProgramKind::unknown;
  if (read_le(bytes, pe, 4) != 0x00004550) return ProgramKind::unknown;  // "PE\0\0"
  uint32_t magic = read_le(bytes, optional, 2);
  if (magic != PE32_MAGIC && magic != PE32_PLUS_MAGIC) return ProgramKind::unknown;
  switch (read_le(bytes, optional + SUBSYSTEM_OFFSET, 2)) {
    case SUBSYSTEM_WINDOWS_GUI:
      return ProgramKind::windows;
    case SUBSYSTEM_WINDOWS_CUI:
      return ProgramKind::console;
    default:
      return ProgramKind::unknown;
  }
}
