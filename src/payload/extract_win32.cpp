#include <windows.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/trace.h"
#include "integrity/checksum.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "payload/payload.h"
#include "payload/stamp.h"
#include "payload/transient_lock.h"

namespace {

constexpr size_t DECODE_WINDOW_SIZE = 0x20000;
constexpr size_t WRITE_CHUNK_SIZE = 0x8000;

// The decompression state: one context reads the stream front to back into the window, and
// the window is handed on to the write chunk.
struct PayloadStream {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  uint8_t* window;
  uint64_t fill_level;
  uint64_t read_position;
};

PayloadStream payload_stream;
uint8_t write_chunk[WRITE_CHUNK_SIZE];

WidePath target_path;
WidePath temporary_path;
// ".tmp" and the process id in decimal, fixed for the whole run.
Utf16 temporary_suffix[16];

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
    DeleteFileW(temporary_path.units);
    temporary_file_exists = false;
  }
}

[[noreturn]] void fail_decode() {
  discard_temporary_file();
  fatal_decode();
}

[[noreturn]] void fail_write(DWORD code) {
  discard_temporary_file();
  SetLastError(code);
  fatal_unpack_file();
}

void format_temporary_suffix() {
  static const Utf16 prefix[] = U16(".tmp");
  size_t length = sizeof prefix / sizeof prefix[0] - 1;
  std::memcpy(temporary_suffix, prefix, length * sizeof(Utf16));
  char digits[10];
  size_t count = 0;
  DWORD id = GetCurrentProcessId();
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  while (count > 0) temporary_suffix[length++] = static_cast<Utf16>(digits[--count]);
  temporary_suffix[length] = 0;
}

void open_payload_stream() {
  payload_stream.window = static_cast<uint8_t*>(std::malloc(DECODE_WINDOW_SIZE));
  if (payload_stream.window == nullptr) fatal_out_of_memory();
  payload_stream.context = ZSTD_createDCtx();
  if (payload_stream.context == nullptr) fatal_out_of_memory();
  payload_stream.input = {payload_header.stream_start, payload_header.stream_size, 0};
  payload_stream.fill_level = 0;
  payload_stream.read_position = 0;
}

// Fills the first n bytes of the write chunk with the next n bytes of decompressed output.
// The decoder keeps the last input byte of a frame until all of that frame's output is out,
// so input used up while the last refill did not come back full means the table asks for
// more bytes than the stream holds.
void payload_stream_read(size_t n) {
  PayloadStream& stream = payload_stream;
  bool window_came_back_full = false;
  size_t delivered = 0;
  while (delivered < n) {
    if (stream.fill_level > stream.read_position) {
      uint64_t available = stream.fill_level - stream.read_position;
      size_t take = n - delivered < available ? n - delivered : static_cast<size_t>(available);
      std::memcpy(write_chunk + delivered, stream.window + stream.read_position, take);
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

void create_temporary_file() {
  ensure_parent_directories(target_path.units);
  bounded_copy(temporary_path.units, WIDE_PATH_UNITS, target_path.units,
               utf16_length(target_path.units));
  bounded_append_text(temporary_path.units, WIDE_PATH_UNITS, temporary_suffix);
  uint32_t attempt = 0;
  do {
    temporary_file = CreateFileW(temporary_path.units, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
  } while (temporary_file == INVALID_HANDLE_VALUE && wait_out_transient_lock(&attempt));
  if (temporary_file == INVALID_HANDLE_VALUE) fatal_open_for_writing(temporary_path.units);
  temporary_file_exists = true;
}

// A write that reports success with fewer bytes is continued; one that writes nothing at all
// would never finish and counts as a full disk.
void write_chunk_out(size_t n) {
  const uint8_t* next = write_chunk;
  while (n > 0) {
    DWORD written = 0;
    if (!WriteFile(temporary_file, next, static_cast<DWORD>(n), &written, nullptr)) {
      fail_write(GetLastError());
    }
    if (written == 0 || written > n) fail_write(ERROR_DISK_FULL);
    next += written;
    n -= written;
  }
}

// Passes the entry's bytes through the write chunk, to the temporary file when writing, and
// yields the CRC-32 of what was written.
uint32_t move_entry_content(const FileEntry& entry, bool writing) {
  uint32_t crc = 0;
  uint64_t remaining = entry.size;
  while (remaining > 0) {
    size_t n = remaining < WRITE_CHUNK_SIZE ? static_cast<size_t>(remaining) : WRITE_CHUNK_SIZE;
    payload_stream_read(n);
    if (writing) {
      crc = continue_checksum(crc, write_chunk, n);
      write_chunk_out(n);
    }
    remaining -= n;
  }
  return crc;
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
// with the move. True when this run's file went into place, false when an identical file that
// was already there is accepted instead (that one still needs its stamp).
bool put_in_place(const FileEntry& entry, uint32_t written_crc) {
  if (entry.checksum != 0 && nonzero_checksum(written_crc) != entry.checksum) fail_decode();
  // A stamp that cannot be set only costs the next run a miss.
  FILETIME last_write = stamp_for(entry.checksum);
  SetFileTime(temporary_file, nullptr, nullptr, &last_write);
  CloseHandle(temporary_file);
  temporary_file = INVALID_HANDLE_VALUE;
  uint32_t attempt = 0;
  bool accepted = false;
  for (;;) {
    if (MoveFileExW(temporary_path.units, target_path.units, MOVEFILE_REPLACE_EXISTING)) {
      temporary_file_exists = false;
      return true;
    }
    DWORD code = GetLastError();
    // Another run may hold the target open after putting the same bytes there.
    accepted = entry.checksum != 0 && file_checksum(target_path.units) == entry.checksum;
    SetLastError(code);
    if (accepted || !wait_out_transient_lock(&attempt)) break;
  }
  DeleteFileW(temporary_path.units);
  temporary_file_exists = false;
  if (!accepted) fatal_open_for_writing(target_path.units);
  return false;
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

void extract_entry(const FileEntry& entry) {
  // A file already holding the entry's bytes is kept; its content is still decoded and
  // dropped so that the stream stays in step with the table.
  bool writing = entry.checksum == 0 || file_checksum(target_path.units) != entry.checksum;
  if (writing) create_temporary_file();
  uint32_t written_crc = move_entry_content(entry, writing);
  bool stamped = writing && put_in_place(entry, written_crc);
  if (!stamped) stamp_file(entry.checksum);
  trace_extracted(target_path.units, stamped, entry.size);
}

}  // namespace

void extract_payload() {
  open_payload_stream();
  format_temporary_suffix();
  if (payload_header.table_size == 0) return;
  const uint8_t* cursor = payload_header.table_start;
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, payload_header.table_end, &entry)) fatal_no_header();
    if (!join_target_path(entry.name, entry.name_units, &target_path)) fatal_no_header();
    if (wide_path_is_empty(child_program_path)) {
      bounded_copy(child_program_path.units, WIDE_PATH_UNITS, target_path.units,
                   utf16_length(target_path.units));
    }
    if (entry.flags & ENTRY_FLAG_AUX_STRING) fatal_no_header();
    extract_entry(entry);
    if (entry_is_last(entry)) break;
  }
  if (!table_ends_after_last(cursor, payload_header.table_end)) fatal_no_header();
}

void release_payload_stream() {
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
  return payload_stream.context != nullptr || payload_stream.window != nullptr;
}
