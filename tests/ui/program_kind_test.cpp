// The kind of a program, read from its executable's header: console, windows, or not known for
// anything that is not a whole PE header within the bytes read.
#include "ui/program_kind.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A PE header with its optional header's magic and subsystem, the header at `at`.
std::vector<uint8_t> header(uint16_t magic, uint16_t subsystem, uint32_t at = 0x80,
                            size_t size = PROGRAM_HEADER_BYTES) {
  std::vector<uint8_t> bytes(size, 0);
  auto put = [&bytes](size_t offset, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width && offset + i < bytes.size(); ++i) {
      bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put(0x3C, at, 4);
  put(at, 0x00004550, 4);
  put(at + 24, magic, 2);
  put(at + 24 + 68, subsystem, 2);
  return bytes;
}

TEST(ProgramKind, FromTheSubsystemOfAWholeHeader) {
  const uint32_t far = 0xFFFFFFF0u;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    ProgramKind kind;
  } cases[] = {
      {"console, PE32+", header(0x20B, 3), ProgramKind::console},
      {"windows, PE32+", header(0x20B, 2), ProgramKind::windows},
      {"console, PE32", header(0x10B, 3), ProgramKind::console},
      {"native subsystem", header(0x20B, 1), ProgramKind::unknown},
      {"unknown magic", header(0x107, 3), ProgramKind::unknown},
      {"subsystem's last byte read", header(0x20B, 3, 0x80, 0x80 + 24 + 70), ProgramKind::console},
      {"subsystem cut off", header(0x20B, 3, 0x80, 0x80 + 24 + 69), ProgramKind::unknown},
      {"header offset far out", header(0x20B, 3, far, 4096), ProgramKind::unknown},
      {"too short for the offset", std::vector<uint8_t>{'M', 'Z'}, ProgramKind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_kind(c.bytes.data(), c.bytes.size()), c.kind);
  }
  std::vector<uint8_t> no_mz = header(0x20B, 3);
  no_mz[0] = 'N';
  EXPECT_EQ(program_kind(no_mz.data(), no_mz.size()), ProgramKind::unknown);
  std::vector<uint8_t> no_signature = header(0x20B, 3);
  no_signature[0x80] = 'X';
  EXPECT_EQ(program_kind(no_signature.data(), no_signature.size()), ProgramKind::unknown);
}

}  // namespace
