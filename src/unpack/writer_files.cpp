#include "unpack/writer_files.h"

#include "diag/trace.h"
#include "integrity/checksum.h"
#include "paths/directories.h"
#include "paths/paths.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/transient_lock.h"
#include "unpack/unflushed_files.h"

namespace {

// Only this writer writes it; readers may look, and it may be replaced while open.
constexpr FsOpen TEMPORARY_FILE = {FS_ACCESS_WRITE, FS_SHARE_WRITE, FsCreate::create_always, false,
                                   false};

FileSystem& file_system_of(FileWriter& w) { return *w.writer_payload->file_system; }

// Built aside, a file's path there stands for its temporary one, in messages too; the staging
// step has checked that every such path fits.
void name_temporary_file(FileWriter& w) {
  if (w.staged_root == nullptr) {
    bounded_copy(w.temporary_path.units, WIDE_PATH_UNITS, w.target_path.units,
                 utf16_length(w.target_path.units));
    bounded_append_text(w.temporary_path.units, WIDE_PATH_UNITS, w.temporary_suffix);
    return;
  }
  bounded_copy(w.temporary_path.units, WIDE_PATH_UNITS, w.staged_root->units,
               utf16_length(w.staged_root->units));
  bounded_append_text(w.temporary_path.units, WIDE_PATH_UNITS,
                      w.target_path.units + utf16_length(w.writer_payload->target.units));
}

// The stream has no content checksum of its own, so damaged data can decode cleanly; a file
// whose bytes disagree with the table never reaches its place, where it would be trusted.
// The stamp is set through the temporary file's own handle after its last write and travels
// with the move. *moved tells whether this run's file went into place (built aside: is there
// under its own name); when an identical file that was already there is accepted instead, that
// one still needs its stamp.
bool put_in_place(FileWriter& w, const FileEntry& entry, bool* moved) {
  if (entry.checksum != 0 && nonzero_checksum(w.current_crc) != entry.checksum) {
    return writer_fails(w, WriterFailure::decode, 0, nullptr);
  }
  FileSystem& file_system = file_system_of(w);
  // A stamp that cannot be set only costs the next run a miss.
  file_system.set_times(w.temporary_file, 0, stamp_for(file_system, entry.checksum));
  file_system.close(w.temporary_file);
  w.temporary_file = {0};
  if (w.staged_root != nullptr) {
    w.temporary_file_exists = false;
    *moved = true;
    return true;
  }
  if (!w.placing_marked) {
    mark_before_placing(*w.writer_payload);
    w.placing_marked = true;
  }
  FsStatus refusal = FS_OK;
  Placement placement = move_into_place(file_system, w.temporary_path.units, w.target_path.units,
                                        entry.checksum, &refusal);
  w.temporary_file_exists = false;
  if (placement == Placement::refused) {
    return writer_fails(w, WriterFailure::open_for_writing, refusal.error, w.target_path.units);
  }
  *moved = placement == Placement::moved;
  return true;
}

}  // namespace

bool writer_fails(FileWriter& w, WriterFailure failure, uint32_t code, const Utf16* path) {
  w.writer_failure = failure;
  w.writer_error_code = code;
  w.writer_failure_path = path;
  return false;
}

bool create_temporary_file(FileWriter& w) {
  FileSystem& file_system = file_system_of(w);
  name_temporary_file(w);
  Failure folders;
  if (!ensure_parent_directories(file_system, w.writer_payload->directories, w.temporary_path.units,
                                 &folders) &&
      failed(folders)) {
    return writer_fails(w, WriterFailure::expand_spec, 0, folders.text);
  }
  uint32_t attempt = 0;
  FsStatus opened = FS_OK;
  do {
    opened = file_system.open(w.temporary_path.units, TEMPORARY_FILE, &w.temporary_file);
  } while (!opened.ok() &&
           wait_out_transient_lock(file_system, &attempt, w.temporary_path.units, opened));
  if (!opened.ok()) {
    return writer_fails(w, WriterFailure::open_for_writing, opened.error, w.temporary_path.units);
  }
  w.temporary_file_exists = true;
  return true;
}

// A write that reports success with fewer bytes is continued; one that writes nothing at all
// would never finish and counts as a full disk.
bool write_chunk_out(FileWriter& w, const uint8_t* next, size_t n) {
  FileSystem& file_system = file_system_of(w);
  while (n > 0) {
    size_t written = 0;
    FsStatus wrote = file_system.write(w.temporary_file, next, n, &written);
    if (!wrote.ok()) return writer_fails(w, WriterFailure::unpack_file, wrote.error, nullptr);
    if (written == 0 || written > n) {
      return writer_fails(w, WriterFailure::unpack_file, fs_error::DISK_FULL, nullptr);
    }
    next += written;
    n -= written;
  }
  return true;
}

bool finish_entry(FileWriter& w) {
  bool moved = false;
  if (w.current_writing && !put_in_place(w, w.current_entry, &moved)) return false;
  if (moved) ++w.files_written;
  if (!moved && (w.current_writing || w.current_restamp)) {
    stamp_file(file_system_of(w), w.target_path.units, w.current_entry.checksum);
  }
  ++w.entries_done;
  // From the writer, so the lines come in table order, and by the target's path even when built
  // aside; the main thread traces nothing until the writer has ended.
  trace_extracted(w.target_path.units, moved, w.current_entry.size);
  return true;
}

void discard_temporary_file(FileWriter& w) {
  if (w.temporary_file.open()) {
    file_system_of(w).close(w.temporary_file);
    w.temporary_file = {0};
  }
  if (w.temporary_file_exists) {
    delete_with_retry(file_system_of(w), w.temporary_path.units);
    w.temporary_file_exists = false;
  }
}
