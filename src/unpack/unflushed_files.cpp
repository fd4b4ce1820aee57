#include "unpack/unflushed_files.h"

#include "diag/trace.h"
#include "fs/file_system.h"
#include "paths/paths.h"
#include "paths/temporary_names.h"
#include "unpack/flush_decision.h"
#include "unpack/flush_marker.h"
#include "unpack/payload.h"
#include "unpack/transient_lock.h"

namespace {

uint64_t now_filetime(Payload& payload) { return payload.file_system->system_time(); }

// The clock less the time since the system started: the same in every process of one boot
// (within a few milliseconds), under Wine too, where it is the host's own boot. A clock set
// since then moves it; a mark then reads as another boot's, which costs one full check.
uint64_t boot_time(Payload& payload) {
  uint64_t now = now_filetime(payload);
  return now - payload.file_system->milliseconds_since_boot() * 10000;
}

bool name_marker(Payload& payload) {
  if (!wide_path_is_empty(payload.flush_mark.path)) return true;
  size_t units = utf16_length(payload.target.units);
  size_t name_units = sizeof FLUSH_MARKER_NAME_WIDE / sizeof(Utf16) - 1;
  if (units + 1 + name_units + 1 > WIDE_PATH_UNITS) return false;
  bounded_copy(payload.flush_mark.path.units, WIDE_PATH_UNITS, payload.target.units, units);
  bounded_append(payload.flush_mark.path.units, WIDE_PATH_UNITS, U16("\\"), 1);
  bounded_append(payload.flush_mark.path.units, WIDE_PATH_UNITS, FLUSH_MARKER_NAME_WIDE,
                 name_units);
  return true;
}

}  // namespace

bool settle_flush_marker_before_probe(Payload& payload) {
  payload.flush_mark.asks_full_check = false;
  bool fits = name_marker(payload);
  MarkReading reading = MarkReading::absent;
  FlushMarker marker = {};
  if (fits) {
    FileSystem& fs = *payload.file_system;
    const FsOpen how = {FS_ACCESS_READ, FS_SHARE_READ | FS_SHARE_DELETE, FsCreate::open_existing,
                        true, false};
    FsHandle file;
    FsStatus opened = fs.open(payload.flush_mark.path.units, how, &file);
    if (!opened.ok()) {
      // No mark: the common case, one failed open.
      reading = opened.absent() ? MarkReading::absent : MarkReading::cannot_open;
    } else {
      uint8_t bytes[FLUSH_MARKER_BYTES + 1];
      size_t got = 0;
      bool read = fs.read(file, bytes, sizeof bytes, &got).ok();
      fs.close(file);
      reading = read && read_flush_marker_bytes(bytes, got, &marker) ? MarkReading::whole
                                                                     : MarkReading::damaged;
    }
  }
  switch (
      flush_mark_before_probe(fits, reading, marker, boot_time(payload), now_filetime(payload))) {
    case MarkBeforeProbe::nothing:
      return false;
    case MarkBeforeProbe::remove:
      remove_flush_marker(payload);
      return false;
    case MarkBeforeProbe::hold:
      payload.flush_mark.standing = true;
      payload.flush_mark.marker = marker;
      return false;
    case MarkBeforeProbe::check_unreadable:
      payload.flush_mark.asks_full_check = true;
      trace_heal("a mark of unflushed files that cannot be read: checking every file");
      return true;
    case MarkBeforeProbe::check_damaged:
      payload.flush_mark.asks_full_check = true;
      trace_heal("a damaged mark of unflushed files: checking every file");
      return true;
    case MarkBeforeProbe::check_earlier_boot:
      payload.flush_mark.asks_full_check = true;
      break;
  }
  trace_heal(
      "files written in an earlier boot were never known to be on the disk: checking "
      "every file");
  return true;
}

void leave_flush_marker(Payload& payload) {
  if (payload.writer.marked_after_writing) return;
  if (!name_marker(payload)) return;
  FlushMarker marker = {boot_time(payload), now_filetime(payload)};
  uint8_t bytes[FLUSH_MARKER_BYTES];
  write_flush_marker_bytes(marker, bytes);
  WidePath temporary = payload.flush_mark.path;
  Utf16 suffix[16];
  FileSystem& fs = *payload.file_system;
  format_id_suffix(TEMPORARY_WORD, fs.own_process_id(), suffix, 16);
  bounded_append_text(temporary.units, WIDE_PATH_UNITS, suffix);
  FsHandle file;
  if (!fs.open(temporary.units, {FS_ACCESS_WRITE, 0, FsCreate::create_always, false, false}, &file)
           .ok()) {
    return;
  }
  size_t written = 0;
  bool wrote = fs.write(file, bytes, sizeof bytes, &written).ok() && written == sizeof bytes;
  fs.close(file);
  if (wrote && fs.rename(temporary.units, payload.flush_mark.path.units, true).ok()) {
    payload.flush_mark.standing = true;
    payload.flush_mark.marker = marker;
    payload.flush_mark.asks_full_check = false;
  } else {
    delete_with_retry(fs, temporary.units);
  }
}

void mark_before_placing(Payload& payload) {
  // A mark that asks for a full check already covers these files, and one from this boot
  // would let a start that stops halfway lose what the check has not reached.
  if (!payload.flush_mark.asks_full_check) leave_flush_marker(payload);
}

void settle_flush_marker_at_exit(Payload& payload) {
  const FlushMarkState& mark = payload.flush_mark;
  // The clock is read only for a mark that stands.
  if (mark.standing &&
      flush_mark_goes_at_exit(true, mark.marker, boot_time(payload), now_filetime(payload))) {
    remove_flush_marker(payload);
  }
}

void remove_flush_marker(Payload& payload) {
  if (!name_marker(payload)) return;
  if (delete_with_retry(*payload.file_system, payload.flush_mark.path.units).ok()) {
    payload.flush_mark.standing = false;
    payload.flush_mark.asks_full_check = false;
  }
}
