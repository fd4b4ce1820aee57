// The writer thread and the ring that feeds it: the main thread hands over each entry and its
// content in table order, and the writer writes, checks, moves and stamps each file. Every
// failure, the writer's or the main thread's, is reported by the main thread once the writer
// has finished what was handed to it.
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "fs/file_system.h"
#include "image/image_format.h"
#include "paths/wide_path.h"
#include "text/utf16.h"
#include "unpack/chunk_ring.h"
#include "unpack/extraction_plan.h"
#include "unpack/sync_storage.h"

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

// What the writer failed on, for the main thread to report.
enum class WriterFailure : uint8_t {
  none,
  decode,
  unpack_file,
  open_for_writing,
  expand_spec,  // the failure path is the template
  cancelled
};

struct Payload;

// The writer and its ring, one for the whole run (every extraction of it). Zero is its state
// before the first extraction.
struct FileWriter {
  RingSlot ring[RING_SLOTS];

  // The only state both threads touch, all of it under ring_lock. Each side sleeps only when it
  // cannot go on and says so, so that the other side wakes it only then.
  SlimLock ring_lock;
  SlimCondition ring_room;
  SlimCondition ring_work;
  RingCounts ring_counts;
  bool decoder_waiting;
  bool writer_waiting;
  // The end slot has been handed over: whatever is left is the writer's last batch.
  bool ring_closed;
  // The writer has handled its last slot, the end or the one it failed on.
  bool writer_stopped;

  // The main thread's. Null when the writer could not be started: the main thread then empties
  // each slot itself right after filling it.
  void* writer_thread;
  bool writer_running;

  // The writer's own from its start until it has ended; the main thread reads them only then.
  WriterFailure writer_failure;
  uint32_t writer_error_code;
  const Utf16* writer_failure_path;
  // The launch's payload: its target and table, which neither thread changes meanwhile.
  Payload* writer_payload;
  WidePath target_path;
  WidePath temporary_path;
  // What follows a target's name in its temporary file's, fixed for the whole run.
  const Utf16* temporary_suffix;
  // The folder built aside in the target's place, or null: its files need no temporary name.
  const WidePath* staged_root;
  // Entries finished in table order; what a failure leaves to be published.
  uint64_t entries_done;
  // The entry being written: whether it is written at all, what of it is still to come, and the
  // CRC-32 of what was written.
  FileEntry current_entry;
  bool current_writing;
  // Kept, but its stamp is not the entry's: a stamp that is already right is not set again.
  bool current_restamp;
  // The mark of unflushed files was left before this extraction's first move into the target.
  bool placing_marked;
  // ... or after its last write: its folder built aside was published with the mark, whose time
  // is when the writing ended already, so the step after the unpack does not leave it again.
  bool marked_after_writing;
  // Files this run moved into place, over all its extractions.
  uint64_t files_written;
  uint64_t current_remaining;
  uint32_t current_crc;
  // The temporary file of the entry being written; a failure removes it before the process ends
  // so that failed runs leave no partial files behind.
  FsHandle temporary_file;
  bool temporary_file_exists;
};

// `temporary_suffix`: what follows a target's name while its file is being written.
// `staged_folder`: the folder built aside in the target's place, or null; its files are written
// under their own names there and published by the staging step. The payload's target and
// table are only read, from either thread, until the writer has finished.
void start_writer(Payload* payload, const Utf16* temporary_suffix, const WidePath* staged_folder);
// The entry, and its content from `offset` in the decoded stream where it is to be written.
// A failure, the writer's or the stream's, comes back once the writer has ended.
Failure hand_over_entry(Payload& payload, const FileEntry& entry, EntryDecision decision,
                        uint64_t offset);
// Hands the end to the writer and waits for it; gives back the writer's failure if it had one.
Failure finish_writer(Payload& payload);
// A failure of the main thread (`kind`), given back once everything handed over before it is
// done, or the writer's own where the writer failed first; what was completed is left in
// place either way.
Failure unpack_fails(Payload& payload, FailureKind kind);
