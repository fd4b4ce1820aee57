// The writer thread: it writes, checks, moves and stamps each file in table order, through a
// small ring of slots that the main thread fills. Into a folder built aside, each file is written
// under its own name there and needs no move. Main thread and writer meet only at the ring.
// A failure is always reported by the main thread, after the writer has ended: the writer stops
// at its first failure, and a failure of the main thread first lets the writer finish every slot
// handed to it, so the report is the one a run doing each step in turn would give.
#include <windows.h>

#include "diag/failure.h"
#include "diag/trace.h"
#include "integrity/checksum.h"
#include "paths/paths.h"
#include "unpack/chunk_ring.h"
#include "unpack/file_writer.h"
#include "unpack/payload.h"
#include "unpack/staged_folder.h"
#include "unpack/stream_content.h"
#include "unpack/unpack_progress.h"
#include "unpack/writer_files.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The writer. Every step returns false once it has failed; the failure is recorded for the
// main thread and the temporary file is left to it. What it does to the files is in
// writer_files.cpp.

// A file already holding the entry's bytes is kept; its content does not come through the ring.
bool begin_entry(FileWriter& w, const FileEntry& entry, EntryDecision decision) {
  w.current_entry = entry;
  w.current_crc = 0;
  // The main thread has joined this name already; it fits.
  join_target_path(w.writer_payload->target, entry.name, entry.name_units, &w.target_path);
  w.current_writing = decision == EntryDecision::write;
  w.current_restamp = decision == EntryDecision::restamp;
  w.current_remaining = w.current_writing ? entry.size : 0;
  // A kept file's bytes never reach the writer; they count as handled at once.
  if (!w.current_writing) unpack_progress_advance(&w.writer_payload->progress, entry.size);
  if (w.current_writing && !create_temporary_file(w)) return false;
  return w.current_remaining > 0 || finish_entry(w);
}

bool take_content(FileWriter& w, const uint8_t* chunk, size_t n) {
  if (!unpack_may_go_on(w.writer_payload->progress)) {
    return writer_fails(w, WriterFailure::cancelled, 0, nullptr);
  }
  w.current_crc = continue_checksum(w.current_crc, chunk, n);
  if (!write_chunk_out(w, chunk, n)) return false;
  w.current_remaining -= n;
  unpack_progress_advance(&w.writer_payload->progress, n);
  return w.current_remaining > 0 || finish_entry(w);
}

// Handles the oldest filled slot and gives it back. False once the writer has stopped, at the
// end or at a failure.
bool writer_step(FileWriter& w) {
  const RingSlot& slot = w.ring[ring_slot(w.ring_counts.emptied)];
  bool go_on = false;
  switch (slot.kind) {
    case SlotKind::entry:
      go_on = begin_entry(w, slot.entry, slot.decision);
      break;
    case SlotKind::content:
      go_on = take_content(w, slot.chunk, slot.length);
      break;
    case SlotKind::end:
      break;
  }
  AcquireSRWLockExclusive(system_lock(&w.ring_lock));
  ++w.ring_counts.emptied;
  if (!go_on) w.writer_stopped = true;
  bool wake = w.decoder_waiting && (!go_on || ring_wakes_decoder(w.ring_counts));
  ReleaseSRWLockExclusive(system_lock(&w.ring_lock));
  if (wake) WakeConditionVariable(system_condition(&w.ring_room));
  return go_on;
}

DWORD WINAPI writer_main(void* writer) {
  FileWriter& w = *static_cast<FileWriter*>(writer);
  do {
    AcquireSRWLockExclusive(system_lock(&w.ring_lock));
    if (!ring_has_work(w.ring_counts)) {
      w.writer_waiting = true;
      while (!ring_wakes_writer(w.ring_counts, w.ring_closed)) {
        SleepConditionVariableSRW(system_condition(&w.ring_work), system_lock(&w.ring_lock),
                                  INFINITE, 0);
      }
      w.writer_waiting = false;
    }
    ReleaseSRWLockExclusive(system_lock(&w.ring_lock));
  } while (writer_step(w));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The main thread's side of the ring, and its ends.

// Lets the writer finish every slot handed to it and waits until it has ended.
void join_writer(FileWriter& w) {
  if (!w.writer_running) return;
  w.writer_running = false;
  if (w.writer_thread == nullptr) return;
  WaitForSingleObject(w.writer_thread, INFINITE);
  CloseHandle(w.writer_thread);
  w.writer_thread = nullptr;
}

// Before a failure is reported: the partial file goes, and what was completed in a folder built
// aside is put in place, so that the next start goes on from there as it would after the
// per-file protocol.
void leave_completed_files(FileWriter& w) {
  discard_temporary_file(w);
  publish_staged_folder_after_failure(*w.writer_payload, w.entries_done);
}

// What the writer failed on, once it has ended, after removing its temporary file.
Failure writer_failure_status(FileWriter& w) {
  join_writer(w);
  leave_completed_files(w);
  switch (w.writer_failure) {
    case WriterFailure::cancelled:
      return failure_of(FailureKind::cancelled);
    case WriterFailure::decode:
      return failure_of(FailureKind::decode);
    case WriterFailure::unpack_file:
      return failure_of(FailureKind::unpack_file, w.writer_error_code);
    case WriterFailure::expand_spec:
      return failure_of(FailureKind::expand_spec, 0, w.writer_failure_path);
    case WriterFailure::open_for_writing:
    case WriterFailure::none:
      break;
  }
  return failure_of(FailureKind::open_for_writing, w.writer_error_code, w.writer_failure_path);
}

// The slot to fill next, once the writer has given it back; null once the writer has stopped at
// a failure, which comes before anything the main thread is still to do.
RingSlot* free_slot(FileWriter& w) {
  AcquireSRWLockExclusive(system_lock(&w.ring_lock));
  if (!ring_has_room(w.ring_counts) && !w.writer_stopped) {
    w.decoder_waiting = true;
    while (!ring_wakes_decoder(w.ring_counts) && !w.writer_stopped) {
      SleepConditionVariableSRW(system_condition(&w.ring_room), system_lock(&w.ring_lock), INFINITE,
                                0);
    }
    w.decoder_waiting = false;
  }
  bool stopped = w.writer_stopped;
  ReleaseSRWLockExclusive(system_lock(&w.ring_lock));
  if (stopped) return nullptr;
  return &w.ring[ring_slot(w.ring_counts.filled)];
}

// `last`: the end slot, after which the writer takes whatever is left without waiting.
void hand_over_slot(FileWriter& w, bool last = false) {
  AcquireSRWLockExclusive(system_lock(&w.ring_lock));
  ++w.ring_counts.filled;
  if (last) w.ring_closed = true;
  bool wake = w.writer_waiting && ring_wakes_writer(w.ring_counts, w.ring_closed);
  ReleaseSRWLockExclusive(system_lock(&w.ring_lock));
  if (wake) WakeConditionVariable(system_condition(&w.ring_work));
  if (w.writer_thread == nullptr) {
    while (ring_has_work(w.ring_counts) && !w.writer_stopped && writer_step(w)) {
    }
  }
}

}  // namespace

void start_writer(Payload* payload, const Utf16* suffix, const WidePath* staged_folder) {
  FileWriter& w = payload->writer;
  w.writer_payload = payload;
  w.temporary_suffix = suffix;
  w.staged_root = staged_folder;
  w.entries_done = 0;
  w.placing_marked = false;
  w.marked_after_writing = false;
  w.ring_counts = {0, 0};
  w.decoder_waiting = false;
  w.writer_waiting = false;
  w.ring_closed = false;
  w.writer_stopped = false;
  w.writer_failure = WriterFailure::none;
  w.temporary_file = {0};
  w.temporary_file_exists = false;
  w.writer_running = true;
  w.writer_thread = CreateThread(nullptr, 0, writer_main, &w, 0, nullptr);
}

// `offset`: where the entry's content starts in the decoded stream.
Failure hand_over_entry(Payload& payload, const FileEntry& entry, EntryDecision decision,
                        uint64_t offset) {
  FileWriter& w = payload.writer;
  RingSlot* slot = free_slot(w);
  if (slot == nullptr) return writer_failure_status(w);
  slot->kind = SlotKind::entry;
  slot->entry = entry;
  slot->decision = decision;
  hand_over_slot(w);
  if (!decision_needs_stream(decision)) return NO_FAILURE;
  uint64_t remaining = entry.size;
  while (remaining > 0) {
    size_t n = remaining < WRITE_CHUNK_SIZE ? static_cast<size_t>(remaining) : WRITE_CHUNK_SIZE;
    RingSlot* piece = free_slot(w);
    if (piece == nullptr) return writer_failure_status(w);
    if (!read_content(payload, piece->chunk, offset, n)) {
      return unpack_fails(payload, FailureKind::decode);
    }
    piece->kind = SlotKind::content;
    piece->length = static_cast<uint32_t>(n);
    hand_over_slot(w);
    remaining -= n;
    offset += n;
  }
  return NO_FAILURE;
}

Failure finish_writer(Payload& payload) {
  FileWriter& w = payload.writer;
  if (!w.writer_running) return NO_FAILURE;
  RingSlot* slot = free_slot(w);
  if (slot == nullptr) return writer_failure_status(w);
  slot->kind = SlotKind::end;
  hand_over_slot(w, true);
  join_writer(w);
  if (w.writer_failure != WriterFailure::none) return writer_failure_status(w);
  return NO_FAILURE;
}

Failure unpack_fails(Payload& payload, FailureKind kind) {
  Failure writer = finish_writer(payload);
  if (failed(writer)) return writer;
  leave_completed_files(payload.writer);
  return failure_of(kind);
}

uint64_t unpack_files_written(const Payload& payload) { return payload.writer.files_written; }
