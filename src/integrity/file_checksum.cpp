#include "integrity/file_checksum.h"

#include "integrity/checksum.h"

namespace {

// Reads go through a buffer on the caller's stack, so that the checksum needs no shared state.
// Large pieces keep the number of reads small; beyond 64 KiB the time hardly changes.
constexpr size_t READ_PIECE_SIZE = 0x10000;

// From the start of a file just opened, as far as its size says.
uint32_t opened_checksum(FileSystem& file_system, FsHandle file) {
  uint64_t remaining = 0;
  if (!file_system.size(file, &remaining).ok()) return 0;
  uint8_t piece[READ_PIECE_SIZE];
  uint32_t crc = 0;
  while (remaining > 0) {
    size_t wanted = remaining < READ_PIECE_SIZE ? static_cast<size_t>(remaining) : READ_PIECE_SIZE;
    size_t got = 0;
    // A failed read, or a file that ends before its size, is unreadable.
    if (!file_system.read(file, piece, wanted, &got).ok() || got == 0 || got > wanted) return 0;
    crc = continue_checksum(crc, piece, got);
    remaining -= got;
  }
  return nonzero_checksum(crc);
}

}  // namespace

// The contents are read in pieces rather than through a mapping: a fault while reading (storage
// going away) is then a failed call, not an exception in the middle of the scan, and the reads
// measured several times faster than the mapping under Wine. The name is read as itself: what a
// link in its place leads to is not the file at that name, whose content is asked for.
uint32_t file_checksum(FileSystem& file_system, const Utf16* path) {
  const FsOpen how = {FS_ACCESS_READ | FS_ACCESS_SEQUENTIAL, FS_SHARE_ALL, FsCreate::open_existing,
                      true, false};
  FsHandle file;
  if (!file_system.open(path, how, &file).ok()) return 0;
  FsInfo info;
  bool plain =
      file_system.info(file, 0, &info).ok() && path_kind_of(info.attributes) == PathKind::file;
  uint32_t checksum = plain ? opened_checksum(file_system, file) : 0;
  file_system.close(file);
  return checksum;
}
