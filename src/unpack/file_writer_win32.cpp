// The writer thread: it writes, checks, moves and stamps each file in table order, through a
// small ring of slots that the main thread fills. Into a folder built aside, each file is written
// under its own name there and needs no move. Main thread and writer meet only at the ring.
// A failure is always reported by the main thread, after the writer has ended: the writer stops
// at its first failure, and a failure of the main thread first lets the writer finish every slot
// handed to it, so the report is the one a run doing each step in turn would give.
#include <windows.h>

#include "diag/diag.h"
#include "diag/trace.h"
#include "integrity/checksum.h"
#include "paths/paths.h"
#include "unpack/chunk_ring.h"
#include "unpack/file_writer.h"
#include "unpack/payload.h"
#include "unpack/put_in_place.h"
#include "unpack/staged_folder.h"
#include "unpack/stream_content.h"
#include "unpack/transient_lock.h"
#include "unpack/unpack_progress.h"

namespace {

constexpr size_t WRITE_CHUNK_SIZE = 0x8000;

// A slot starts a table entry, carries the next piece of the current entry's content, or
// tells the writer that nothing follows.
enum class SlotKind : uint8_t { entry, content, end };

struct RingSlot {
  SlotKind kind;
  uint32_t length;         // content: bytes in `chunk`
  FileEntry entry;         // entry: the table entry that starts here
  EntryDecision decision;  // entry: what becomes of it
  uint8_t chunk[WRITE_CHUNK_SIZE];
};

RingSlot ring[RING_SLOTS];

// The only state both threads touch, all of it under ring_lock. Each side sleeps only when it
// cannot go on and says so, so that the other side wakes it only then.
SRWLOCK ring_lock = SRWLOCK_INIT;
CONDITION_VARIABLE ring_room = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE ring_work = CONDITION_VARIABLE_INIT;
RingCounts ring_counts;
bool decoder_waiting = false;
bool writer_waiting = false;
// The end slot has been handed over: whatever is left is the writer's last batch.
bool ring_closed = false;
// The writer has handled its last slot, the end or the one it failed on.
bool writer_stopped = false;

// Null when the writer could not be started: the main thread then empties each slot itself
// right after filling it.
HANDLE writer_thread = nullptr;
bool writer_finished = true;

// What the writer failed on, for the main thread to report.
enum class WriterFailure : uint8_t { none, decode, unpack_file, open_for_writing, cancelled };
WriterFailure writer_failure = WriterFailure::none;
DWORD writer_error_code = 0;
const Utf16* writer_failure_path = nullptr;

// The launch's payload: its target and table, which neither thread changes meanwhile.
Payload* writer_payload = nullptr;

// The writer's own state; the main thread reads it only once the writer has ended.
WidePath target_path;
WidePath temporary_path;
// What follows a target's name in its temporary file's, fixed for the whole run.
const Utf16* temporary_suffix = nullptr;
// The folder built aside in the target's place, or null: its files need no temporary name.
const WidePath* staged_root = nullptr;
// Entries finished in table order; what a failure leaves to be published.
uint64_t entries_done = 0;
// The entry being written: whether it is written at all, what of it is still to come, and the
// CRC-32 of what was written.
FileEntry current_entry;
bool current_writing = false;
// Kept, but its stamp is not the entry's: a stamp that is already right is not set again.
bool current_restamp = false;
// Files this run moved into place, over all its extractions; read once the writer has ended.
uint64_t files_written = 0;
uint64_t current_remaining = 0;
uint32_t current_crc = 0;

// The temporary file of the entry being written; a failure removes it before the process ends
// so that failed runs leave no partial files behind.
HANDLE temporary_file = INVALID_HANDLE_VALUE;
bool temporary_file_exists = false;

void discard_temporary_file() {
  if (temporary_file != INVALID_HANDLE_VALUE) {
    CloseHandle(temporary_file);
    temporary_file = INVALID_HANDLE_VALUE;
  }
  if (temporary_file_exists) {
    delete_with_retry(temporary_path.units);
    temporary_file_exists = false;
  }
}

// ---------------------------------------------------------------------------------------------
// The writer. Every step returns false once it has failed; the failure is recorded for the
// main thread and the temporary file is left to it.

bool writer_fails(WriterFailure failure, DWORD code, const Utf16* path) {
  writer_failure = failure;
  writer_error_code = code;
  writer_failure_path = path;
  return false;
}

// Built aside, a file's path there stands for its temporary one, in messages too; the staging
// step has checked that every such path fits.
void name_temporary_file() {
  if (staged_root == nullptr) {
    bounded_copy(temporary_path.units, WIDE_PATH_UNITS, target_path.units,
                 utf16_length(target_path.units));
    bounded_append_text(temporary_path.units, WIDE_PATH_UNITS, temporary_suffix);
    return;
  }
  bounded_copy(temporary_path.units, WIDE_PATH_UNITS, staged_root->units,
               utf16_length(staged_root->units));
  bounded_append_text(temporary_path.units, WIDE_PATH_UNITS,
                      target_path.units + utf16_length(writer_payload->target.units));
}

bool create_temporary_file() {
  name_temporary_file();
  ensure_parent_directories(temporary_path.units);
  uint32_t attempt = 0;
  do {
    temporary_file = CreateFileW(temporary_path.units, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
  } while (temporary_file == INVALID_HANDLE_VALUE &&
           wait_out_transient_lock(&attempt, temporary_path.units));
  if (temporary_file == INVALID_HANDLE_VALUE) {
    return writer_fails(WriterFailure::open_for_writing, 0, temporary_path.units);
  }
  temporary_file_exists = true;
  return true;
}

// A write that reports success with fewer bytes is continued; one that writes nothing at all
// would never finish and counts as a full disk.
bool write_chunk_out(const uint8_t* next, size_t n) {
  while (n > 0) {
    DWORD written = 0;
    if (!WriteFile(temporary_file, next, static_cast<DWORD>(n), &written, nullptr)) {
      return writer_fails(WriterFailure::unpack_file, GetLastError(), nullptr);
    }
    if (written == 0 || written > n) {
      return writer_fails(WriterFailure::unpack_file, ERROR_DISK_FULL, nullptr);
    }
    next += written;
    n -= written;
  }
  return true;
}

// The stream has no content checksum of its own, so damaged data can decode cleanly; a file
// whose bytes disagree with the table never reaches its place, where it would be trusted.
// The stamp is set through the temporary file's own handle after its last write and travels
// with the move. *moved tells whether this run's file went into place (built aside: is there
// under its own name); when an identical file that was already there is accepted instead, that
// one still needs its stamp.
bool put_in_place(const FileEntry& entry, bool* moved) {
  if (entry.checksum != 0 && nonzero_checksum(current_crc) != entry.checksum) {
    return writer_fails(WriterFailure::decode, 0, nullptr);
  }
  // A stamp that cannot be set only costs the next run a miss.
  FILETIME last_write = stamp_for(entry.checksum);
  SetFileTime(temporary_file, nullptr, nullptr, &last_write);
  CloseHandle(temporary_file);
  temporary_file = INVALID_HANDLE_VALUE;
  if (staged_root != nullptr) {
    temporary_file_exists = false;
    *moved = true;
    return true;
  }
  Placement placement = move_into_place(temporary_path.units, target_path.units, entry.checksum);
  temporary_file_exists = false;
  if (placement == Placement::refused) {
    return writer_fails(WriterFailure::open_for_writing, 0, target_path.units);
  }
  *moved = placement == Placement::moved;
  return true;
}

bool finish_entry() {
  bool moved = false;
  if (current_writing && !put_in_place(current_entry, &moved)) return false;
  if (moved) ++files_written;
  if (!moved && (current_writing || current_restamp)) {
    stamp_file(target_path.units, current_entry.checksum);
  }
  ++entries_done;
  // From the writer, so the lines come in table order, and by the target's path even when built
  // aside; the main thread traces nothing until the writer has ended.
  trace_extracted(target_path.units, moved, current_entry.size);
  return true;
}

// A file already holding the entry's bytes is kept; its content does not come through the ring.
bool begin_entry(const FileEntry& entry, EntryDecision decision) {
  current_entry = entry;
  current_crc = 0;
  // The main thread has joined this name already; it fits.
  join_target_path(writer_payload->target, entry.name, entry.name_units, &target_path);
  current_writing = decision == EntryDecision::write;
  current_restamp = decision == EntryDecision::restamp;
  current_remaining = current_writing ? entry.size : 0;
  // A kept file's bytes never reach the writer; they count as handled at once.
  if (!current_writing) unpack_progress_advance(entry.size);
  if (current_writing && !create_temporary_file()) return false;
  return current_remaining > 0 || finish_entry();
}

bool take_content(const uint8_t* chunk, size_t n) {
  if (!unpack_may_go_on()) return writer_fails(WriterFailure::cancelled, 0, nullptr);
  current_crc = continue_checksum(current_crc, chunk, n);
  if (!write_chunk_out(chunk, n)) return false;
  current_remaining -= n;
  unpack_progress_advance(n);
  return current_remaining > 0 || finish_entry();
}

// Handles the oldest filled slot and gives it back. False once the writer has stopped, at the
// end or at a failure.
bool writer_step() {
  const RingSlot& slot = ring[ring_slot(ring_counts.emptied)];
  bool go_on = false;
  switch (slot.kind) {
    case SlotKind::entry:
      go_on = begin_entry(slot.entry, slot.decision);
      break;
    case SlotKind::content:
      go_on = take_content(slot.chunk, slot.length);
      break;
    case SlotKind::end:
      break;
  }
  AcquireSRWLockExclusive(&ring_lock);
  ++ring_counts.emptied;
  if (!go_on) writer_stopped = true;
  bool wake = decoder_waiting && (!go_on || ring_wakes_decoder(ring_counts));
  ReleaseSRWLockExclusive(&ring_lock);
  if (wake) WakeConditionVariable(&ring_room);
  return go_on;
}

DWORD WINAPI writer_main(void*) {
  do {
    AcquireSRWLockExclusive(&ring_lock);
    if (!ring_has_work(ring_counts)) {
      writer_waiting = true;
      while (!ring_wakes_writer(ring_counts, ring_closed)) {
        SleepConditionVariableSRW(&ring_work, &ring_lock, INFINITE, 0);
      }
      writer_waiting = false;
    }
    ReleaseSRWLockExclusive(&ring_lock);
  } while (writer_step());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The main thread's side of the ring, and its ends.

// Lets the writer finish every slot handed to it and waits until it has ended.
void join_writer() {
  if (writer_finished) return;
  writer_finished = true;
  if (writer_thread == nullptr) return;
  WaitForSingleObject(writer_thread, INFINITE);
  CloseHandle(writer_thread);
  writer_thread = nullptr;
}

// Before a failure is reported: the partial file goes, and what was completed in a folder built
// aside is put in place, so that the next start goes on from there as it would after the
// per-file protocol.
void leave_completed_files() {
  discard_temporary_file();
  publish_staged_folder_after_failure(*writer_payload, entries_done);
}

// Reports what the writer failed on, once it has ended, after removing its temporary file.
[[noreturn]] void end_with_writer_failure() {
  join_writer();
  leave_completed_files();
  if (writer_failure == WriterFailure::cancelled) end_cancelled();
  if (writer_failure == WriterFailure::decode) fatal_decode();
  if (writer_failure == WriterFailure::unpack_file) {
    SetLastError(writer_error_code);
    fatal_unpack_file();
  }
  fatal_open_for_writing(writer_failure_path);
}

// The slot to fill next, once the writer has given it back. A failure of the writer comes
// before anything the main thread is still to do, so it is reported here.
RingSlot& free_slot() {
  AcquireSRWLockExclusive(&ring_lock);
  if (!ring_has_room(ring_counts) && !writer_stopped) {
    decoder_waiting = true;
    while (!ring_wakes_decoder(ring_counts) && !writer_stopped) {
      SleepConditionVariableSRW(&ring_room, &ring_lock, INFINITE, 0);
    }
    decoder_waiting = false;
  }
  bool stopped = writer_stopped;
  ReleaseSRWLockExclusive(&ring_lock);
  if (stopped) end_with_writer_failure();
  return ring[ring_slot(ring_counts.filled)];
}

// `last`: the end slot, after which the writer takes whatever is left without waiting.
void hand_over_slot(bool last = false) {
  AcquireSRWLockExclusive(&ring_lock);
  ++ring_counts.filled;
  if (last) ring_closed = true;
  bool wake = writer_waiting && ring_wakes_writer(ring_counts, ring_closed);
  ReleaseSRWLockExclusive(&ring_lock);
  if (wake) WakeConditionVariable(&ring_work);
  if (writer_thread == nullptr) {
    while (ring_has_work(ring_counts) && !writer_stopped && writer_step()) {
    }
  }
}

}  // namespace

void start_writer(Payload* payload, const Utf16* suffix, const WidePath* staged_folder) {
  writer_payload = payload;
  temporary_suffix = suffix;
  staged_root = staged_folder;
  entries_done = 0;
  ring_counts = {0, 0};
  decoder_waiting = false;
  writer_waiting = false;
  ring_closed = false;
  writer_stopped = false;
  writer_failure = WriterFailure::none;
  writer_finished = false;
  writer_thread = CreateThread(nullptr, 0, writer_main, nullptr, 0, nullptr);
}

// `offset`: where the entry's content starts in the decoded stream.
void hand_over_entry(const FileEntry& entry, EntryDecision decision, uint64_t offset) {
  RingSlot& slot = free_slot();
  slot.kind = SlotKind::entry;
  slot.entry = entry;
  slot.decision = decision;
  hand_over_slot();
  if (!decision_needs_stream(decision)) return;
  uint64_t remaining = entry.size;
  while (remaining > 0) {
    size_t n = remaining < WRITE_CHUNK_SIZE ? static_cast<size_t>(remaining) : WRITE_CHUNK_SIZE;
    RingSlot& piece = free_slot();
    read_content(piece.chunk, offset, n);
    piece.kind = SlotKind::content;
    piece.length = static_cast<uint32_t>(n);
    hand_over_slot();
    remaining -= n;
    offset += n;
  }
}

void finish_writer() {
  if (writer_finished) return;
  RingSlot& slot = free_slot();
  slot.kind = SlotKind::end;
  hand_over_slot(true);
  join_writer();
  if (writer_failure != WriterFailure::none) end_with_writer_failure();
}

[[noreturn]] void fail_decode() {
  finish_writer();
  leave_completed_files();
  fatal_decode();
}

[[noreturn]] void fail_no_header() {
  finish_writer();
  leave_completed_files();
  fatal_no_header();
}

uint64_t unpack_files_written() { return files_written; }
