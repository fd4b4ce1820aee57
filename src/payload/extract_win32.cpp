// The unpack first decides, entry by entry, which files must be written; then the main thread
// walks the table and hands the content of those files over, decoded either from the frames
// that hold them (by decoder threads, when the stream is indexed) or from the stream in order,
// and the writer thread writes, checks, moves and stamps each file, both in table order.
// Main thread and writer meet only at a small ring of slots. A failure is always reported by the
// main thread, after the writer has ended: the writer stops at its first failure, and a failure of
// the main thread first lets the writer finish every slot handed to it, so the report is the one a
// run doing each step in turn would give.
#include <windows.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/trace.h"
#include "integrity/checksum.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "payload/build_folders.h"
#include "payload/build_names.h"
#include "payload/chunk_ring.h"
#include "payload/extraction_plan.h"
#include "payload/frame_decoders.h"
#include "payload/payload.h"
#include "payload/seek_table.h"
#include "payload/stamp.h"
#include "payload/transient_lock.h"
#include "payload/unpack_progress.h"

namespace {

constexpr size_t DECODE_WINDOW_SIZE = 0x20000;
constexpr size_t WRITE_CHUNK_SIZE = 0x8000;

// The decompression state: one context reads the stream front to back into the window, and
// the window is handed on, a chunk at a time, to the ring.
struct PayloadStream {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  uint8_t* window;
  uint64_t fill_level;
  uint64_t read_position;
};

PayloadStream payload_stream;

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

// The writer's own state; the main thread reads it only once the writer has ended.
WidePath target_path;
WidePath temporary_path;
// ".tmp" and the process id in decimal, fixed for the whole run.
Utf16 temporary_suffix[16];
// The entry being written: whether it is written at all, what of it is still to come, and the
// CRC-32 of what was written.
FileEntry current_entry;
bool current_writing = false;
// Put in place from another build's folder: nothing of the stream is written for it.
bool current_taken = false;
uint64_t current_remaining = 0;
uint32_t current_crc = 0;

// The temporary file of the entry being written; a failure removes it before the process ends
// so that failed runs leave no partial files behind.
HANDLE temporary_file = INVALID_HANDLE_VALUE;
bool temporary_file_exists = false;

// The main thread's own target path, to check that a name fits before it is handed on.
WidePath entry_path;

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

bool create_temporary_file() {
  ensure_parent_directories(target_path.units);
  bounded_copy(temporary_path.units, WIDE_PATH_UNITS, target_path.units,
               utf16_length(target_path.units));
  bounded_append_text(temporary_path.units, WIDE_PATH_UNITS, temporary_suffix);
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

// The checksum stamp for a file written or kept now.
FILETIME stamp_for(uint32_t checksum) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t stamped = stamp_last_write_time(
      static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime, checksum);
  return {static_cast<DWORD>(stamped), static_cast<DWORD>(stamped >> 32)};
}

// The stream has no content checksum of its own, so damaged data can decode cleanly; a file
// whose bytes disagree with the table never reaches its place, where it would be trusted.
// The stamp is set through the temporary file's own handle after its last write and travels
// with the move. *moved tells whether this run's file went into place; when an identical file
// that was already there is accepted instead, that one still needs its stamp.
bool put_in_place(const FileEntry& entry, bool* moved) {
  if (entry.checksum != 0 && nonzero_checksum(current_crc) != entry.checksum) {
    return writer_fails(WriterFailure::decode, 0, nullptr);
  }
  // A stamp that cannot be set only costs the next run a miss.
  FILETIME last_write = stamp_for(entry.checksum);
  SetFileTime(temporary_file, nullptr, nullptr, &last_write);
  CloseHandle(temporary_file);
  temporary_file = INVALID_HANDLE_VALUE;
  // Another run may hold the target open after putting the same bytes there. The target is
  // read after the first failed try and after the last, not after each: a large file would
  // be read again for every wait.
  auto target_is_entry = [&entry] {
    return entry.checksum != 0 && file_checksum(target_path.units) == entry.checksum;
  };
  uint32_t attempt = 0;
  bool accepted = false;
  for (;;) {
    if (MoveFileExW(temporary_path.units, target_path.units, MOVEFILE_REPLACE_EXISTING)) {
      temporary_file_exists = false;
      *moved = true;
      return true;
    }
    if (attempt == 0) {
      DWORD code = GetLastError();
      accepted = target_is_entry();
      SetLastError(code);
      if (accepted) break;
    }
    if (!wait_out_transient_lock(&attempt, target_path.units)) {
      accepted = attempt > 0 && target_is_entry();
      break;
    }
  }
  delete_with_retry(temporary_path.units);
  temporary_file_exists = false;
  if (!accepted) return writer_fails(WriterFailure::open_for_writing, 0, target_path.units);
  *moved = false;
  return true;
}

// A file kept as it was gets its stamp through an open of its own. A stamp that cannot be set
// only costs the next run a miss.
void stamp_file(uint32_t checksum) {
  HANDLE file = CreateFileW(target_path.units, FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME last_write = stamp_for(checksum);
  SetFileTime(file, nullptr, nullptr, &last_write);
  CloseHandle(file);
}

bool finish_entry() {
  bool moved = false;
  if (current_writing && !put_in_place(current_entry, &moved)) return false;
  if (current_taken) return true;
  if (!moved) stamp_file(current_entry.checksum);
  // From the writer, so the lines come in table order; the main thread traces nothing until
  // the writer has ended.
  trace_extracted(target_path.units, moved, current_entry.size);
  return true;
}

// A file already holding the entry's bytes is kept, and one that another build's folder held
// unchanged has been taken from there already; the content of neither comes through the ring.
bool begin_entry(const FileEntry& entry, EntryDecision decision) {
  current_entry = entry;
  current_crc = 0;
  // The main thread has joined this name already; it fits.
  join_target_path(entry.name, entry.name_units, &target_path);
  current_writing = decision == EntryDecision::write;
  current_taken = decision == EntryDecision::taken;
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

void start_writer() {
  ring_counts = {0, 0};
  decoder_waiting = false;
  writer_waiting = false;
  ring_closed = false;
  writer_stopped = false;
  writer_failure = WriterFailure::none;
  writer_finished = false;
  writer_thread = CreateThread(nullptr, 0, writer_main, nullptr, 0, nullptr);
}

// Lets the writer finish every slot handed to it and waits until it has ended.
void join_writer() {
  if (writer_finished) return;
  writer_finished = true;
  if (writer_thread == nullptr) return;
  WaitForSingleObject(writer_thread, INFINITE);
  CloseHandle(writer_thread);
  writer_thread = nullptr;
}

// Reports what the writer failed on, once it has ended, after removing its temporary file.
[[noreturn]] void end_with_writer_failure() {
  join_writer();
  discard_temporary_file();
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

// Hands the end to the writer and waits for it; reports the writer's failure if it had one.
void finish_writer() {
  if (writer_finished) return;
  RingSlot& slot = free_slot();
  slot.kind = SlotKind::end;
  hand_over_slot(true);
  join_writer();
  if (writer_failure != WriterFailure::none) end_with_writer_failure();
}

// A failure of the main thread is reported only once everything before it has been done.
[[noreturn]] void fail_decode() {
  finish_writer();
  discard_temporary_file();
  fatal_decode();
}

[[noreturn]] void fail_no_header() {
  finish_writer();
  discard_temporary_file();
  fatal_no_header();
}

// ---------------------------------------------------------------------------------------------
// The plan: one decision per entry, before anything is decoded.

// One decision for each entry the table holds before its first problem. A problem is
// reported only once those entries are handled, as a walk doing each entry in turn would.
EntryDecision* decisions = nullptr;
uint64_t planned_entries = 0;
bool table_fails_after_plan = false;
// Whether any entry with content must be decoded at all.
bool content_needed = false;

// Where each entry's content starts in the decoded stream. A table can claim more than any
// stream holds: the sum then stays at its top and no frame is found for it.
uint64_t content_after(uint64_t offset, uint64_t size) {
  return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

void plan_extraction() {
  // The shortest entry is its fixed part and a name of one unit with its terminator.
  uint64_t capacity = payload_header.table_size / (FILE_ENTRY_FIXED_SIZE + 4) + 1;
  decisions = static_cast<EntryDecision*>(std::malloc(capacity * sizeof(EntryDecision)));
  if (decisions == nullptr) fatal_out_of_memory();
  planned_entries = 0;
  table_fails_after_plan = true;
  content_needed = false;
  const uint8_t* cursor = payload_header.table_start;
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, payload_header.table_end, &entry)) return;
    if (!join_target_path(entry.name, entry.name_units, &entry_path)) return;
    if (wide_path_is_empty(child_program_path)) {
      bounded_copy(child_program_path.units, WIDE_PATH_UNITS, entry_path.units,
                   utf16_length(entry_path.units));
    }
    if (entry.flags & ENTRY_FLAG_AUX_STRING) return;
    EntryDecision decision = decide_entry(entry, entry_path.units);
    // Taken here, before anything is decoded, so that its frames need not be.
    if (decision == EntryDecision::write &&
        take_from_other_build(entry, entry_path.units, temporary_suffix)) {
      decision = EntryDecision::taken;
    }
    decisions[planned_entries++] = decision;
    if (decision_needs_stream(decision) && entry.size > 0) content_needed = true;
    if (entry_is_last(entry)) {
      table_fails_after_plan = !table_ends_after_last(cursor, payload_header.table_end);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The content, from indexed frames decoded ahead or from the stream in order.

// The indexed path: the frames that hold content to write, and the one being read.
bool frames_in_use = false;
SeekTable seek_table;
uint32_t* selected_frames = nullptr;
uint32_t* selected_needed = nullptr;
uint32_t selected_count = 0;
struct FrameCursor {
  uint32_t k;           // the selected frame being read; selected_count before the first
  const uint8_t* data;  // its content
  uint64_t start;       // where its content starts in the decoded stream
  uint64_t end;         // where its needed part ends
  uint32_t scan_frame;  // the next frame of the index whose start is not yet counted
  uint64_t scan_start;
};
FrameCursor frame_cursor;

void free_frame_selection() {
  std::free(selected_frames);
  selected_frames = nullptr;
  std::free(selected_needed);
  selected_needed = nullptr;
}

bool select_needed_frames() {
  selected_frames = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * seek_table.frame_count));
  selected_needed = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * seek_table.frame_count));
  if (selected_frames == nullptr || selected_needed == nullptr) return false;
  FrameSelection selection;
  start_frame_selection(&selection, selected_frames, selected_needed);
  const uint8_t* cursor = payload_header.table_start;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < planned_entries; ++i) {
    FileEntry entry;
    next_file_entry(&cursor, payload_header.table_end, &entry);
    if (decision_needs_stream(decisions[i]) &&
        !select_frames(seek_table, &selection, offset, entry.size)) {
      return false;
    }
    offset = content_after(offset, entry.size);
  }
  selected_count = selection.count;
  return true;
}

// The stream's index is used only where it describes the stream and covers every file to
// write; otherwise the stream is read in order, which reports a damaged stream as it is.
bool open_indexed_frames() {
  if (!read_seek_table(payload_header.stream_start, payload_header.stream_size, &seek_table) ||
      !frames_confirm_index(payload_header.stream_start, seek_table)) {
    return false;
  }
  if (!select_needed_frames() ||
      !start_frame_decoders(payload_header.stream_start, seek_table, selected_frames,
                            selected_needed, selected_count)) {
    free_frame_selection();
    return false;
  }
  frame_cursor = {selected_count, nullptr, 0, 0, 0, 0};
  return true;
}

void next_selected_frame() {
  FrameCursor& at = frame_cursor;
  if (at.k == selected_count) {
    at.k = 0;
  } else {
    release_decoded_frame(at.k);
    ++at.k;
  }
  if (at.k >= selected_count) fail_decode();
  uint32_t frame = selected_frames[at.k];
  while (at.scan_frame < frame) at.scan_start += frame_content_size(seek_table, at.scan_frame++);
  at.start = at.scan_start;
  // Only the needed part is decoded; the reads never go past it.
  at.end = at.start + selected_needed[at.k];
  at.data = decoded_frame(at.k);
  if (at.data == nullptr) fail_decode();
}

// Every byte asked for lies in a selected frame, and they are asked for in order.
void read_from_frames(uint8_t* chunk, uint64_t offset, size_t n) {
  FrameCursor& at = frame_cursor;
  while (n > 0) {
    while (at.data == nullptr || offset >= at.end) next_selected_frame();
    if (offset < at.start) fail_decode();
    uint64_t available = at.end - offset;
    size_t take = n < available ? n : static_cast<size_t>(available);
    std::memcpy(chunk, at.data + (offset - at.start), take);
    chunk += take;
    offset += take;
    n -= take;
  }
}

// The in-order path: one context reads the stream front to back into the window.
uint64_t stream_position = 0;

void open_payload_stream() {
  payload_stream.window = static_cast<uint8_t*>(std::malloc(DECODE_WINDOW_SIZE));
  if (payload_stream.window == nullptr) fatal_out_of_memory();
  payload_stream.context = ZSTD_createDCtx();
  if (payload_stream.context == nullptr) fatal_out_of_memory();
  payload_stream.input = {payload_header.stream_start, payload_header.stream_size, 0};
  payload_stream.fill_level = 0;
  payload_stream.read_position = 0;
  stream_position = 0;
}

// Fills the first n bytes of `chunk` with the next n bytes of decompressed output, or passes
// over them when `chunk` is null.
// The decoder keeps the last input byte of a frame until all of that frame's output is out,
// so input used up while the last refill did not come back full means the table asks for
// more bytes than the stream holds.
void payload_stream_read(uint8_t* chunk, uint64_t n) {
  PayloadStream& stream = payload_stream;
  bool window_came_back_full = false;
  uint64_t delivered = 0;
  while (delivered < n) {
    if (stream.fill_level > stream.read_position) {
      uint64_t available = stream.fill_level - stream.read_position;
      uint64_t take = n - delivered < available ? n - delivered : available;
      if (chunk != nullptr) {
        std::memcpy(chunk + delivered, stream.window + stream.read_position, take);
      }
      stream.read_position += take;
      delivered += take;
      continue;
    }
    if (stream.input.pos >= stream.input.size && !window_came_back_full) fail_decode();
    ZSTD_outBuffer output = {stream.window, DECODE_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(stream.context, &output, &stream.input);
    window_came_back_full = output.pos == DECODE_WINDOW_SIZE;
    if (ZSTD_isError(result)) fail_decode();
    stream.fill_level = output.pos;
    stream.read_position = 0;
  }
}

// Content of kept files in front of `offset` is decoded and dropped.
void read_in_order(uint8_t* chunk, uint64_t offset, size_t n) {
  if (offset > stream_position) payload_stream_read(nullptr, offset - stream_position);
  payload_stream_read(chunk, n);
  stream_position = offset + n;
}

void read_content(uint8_t* chunk, uint64_t offset, size_t n) {
  if (frames_in_use) {
    read_from_frames(chunk, offset, n);
  } else {
    read_in_order(chunk, offset, n);
  }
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

}  // namespace

void extract_payload() {
  format_id_suffix(TEMPORARY_WORD, GetCurrentProcessId(), temporary_suffix, 16);
  if (payload_header.table_size == 0) {
    open_payload_stream();
    return;
  }
  plan_extraction();
  frames_in_use = content_needed && open_indexed_frames();
  if (frames_in_use) {
    trace_decoding(selected_count, seek_table.frame_count, frame_decoder_threads());
  } else {
    trace_decoding(content_needed ? 1 : 0, 0, 0);
    open_payload_stream();
  }
  start_writer();
  const uint8_t* cursor = payload_header.table_start;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < planned_entries; ++i) {
    FileEntry entry;
    next_file_entry(&cursor, payload_header.table_end, &entry);
    hand_over_entry(entry, decisions[i], offset);
    offset = content_after(offset, entry.size);
  }
  if (table_fails_after_plan) fail_no_header();
  finish_writer();
}

void release_payload_stream() {
  if (frame_decoders_allocated()) stop_frame_decoders();
  frames_in_use = false;
  free_frame_selection();
  std::free(decisions);
  decisions = nullptr;
  if (payload_stream.context != nullptr) {
    ZSTD_freeDCtx(payload_stream.context);
    payload_stream.context = nullptr;
  }
  if (payload_stream.window != nullptr) {
    std::free(payload_stream.window);
    payload_stream.window = nullptr;
  }
}

bool payload_stream_allocated() {
  return payload_stream.context != nullptr || payload_stream.window != nullptr ||
         frame_decoders_allocated();
}
