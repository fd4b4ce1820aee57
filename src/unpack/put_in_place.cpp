#include "unpack/put_in_place.h"

#include "image/stamp.h"
#include "integrity/file_checksum.h"
#include "unpack/transient_lock.h"

uint64_t stamp_for(FileSystem& file_system, uint32_t checksum) {
  return stamp_last_write_time(file_system.system_time(), checksum);
}

void stamp_file(FileSystem& file_system, const Utf16* path, uint32_t checksum) {
  const FsOpen how = {FS_ACCESS_WRITE_ATTRIBUTES, FS_SHARE_ALL, FsCreate::open_existing, false,
                      false};
  FsHandle file;
  if (!file_system.open(path, how, &file).ok()) return;
  file_system.set_times(file, 0, stamp_for(file_system, checksum));
  file_system.close(file);
}

Placement move_into_place(FileSystem& file_system, const Utf16* from, const Utf16* to,
                          uint32_t checksum, FsStatus* failure) {
  *failure = FS_OK;
  // The target is read after the first failed try and after the last, not after each: a large
  // file would be read again for every wait. Only a plain file there can be the entry's: what a
  // link in its place leads to is not ours to accept, nor to stamp.
  auto target_is_entry = [&file_system, to, checksum] {
    return checksum != 0 && file_checksum(file_system, to) == checksum;
  };
  uint32_t attempt = 0;
  bool accepted = false;
  for (;;) {
    FsStatus moved = file_system.rename(from, to, true);
    *failure = moved;
    if (moved.ok()) return Placement::moved;
    if (attempt == 0) {
      accepted = target_is_entry();
      if (accepted) break;
    }
    if (!wait_out_transient_lock(file_system, &attempt, to, moved)) {
      accepted = attempt > 0 && target_is_entry();
      break;
    }
  }
  delete_with_retry(file_system, from);
  if (accepted) *failure = FS_OK;
  return accepted ? Placement::accepted : Placement::refused;
}
