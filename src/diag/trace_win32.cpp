#include <windows.h>

#include "diag/trace.h"
#include "diag/trace_format.h"
#include "version.h"

namespace {

bool tracing = false;
HANDLE trace_output = INVALID_HANDLE_VALUE;
LARGE_INTEGER counter_frequency;
LARGE_INTEGER trace_started;
LARGE_INTEGER phase_started;
// The value names a file, so it is as long as a path may be.
constexpr DWORD TRACE_VALUE_UNITS = 4096;
Utf16 trace_value[TRACE_VALUE_UNITS + 1];
TraceLine line;
// Guards `line` from the start of a line until it is written.
SRWLOCK line_lock = SRWLOCK_INIT;

uint64_t microseconds_between(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  if (counter_frequency.QuadPart <= 0 || to.QuadPart < from.QuadPart) return 0;
  uint64_t ticks = static_cast<uint64_t>(to.QuadPart - from.QuadPart);
  uint64_t frequency = static_cast<uint64_t>(counter_frequency.QuadPart);
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// Starts a line when tracing; the caller appends and calls `write_line`.
bool begin_line(const char* text) {
  if (!tracing) return false;
  AcquireSRWLockExclusive(&line_lock);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  trace_line_start(&line, microseconds_between(trace_started, now));
  trace_append_text(&line, text);
  return true;
}

// A failed write drops the line; so does one that reports fewer bytes.
void write_line() {
  trace_line_end(&line);
  DWORD written = 0;
  WriteFile(trace_output, line.bytes, static_cast<DWORD>(line.length), &written, nullptr);
  ReleaseSRWLockExclusive(&line_lock);
}

void append_quoted(const Utf16* text) {
  trace_append_text(&line, "'");
  trace_append_utf16(&line, text);
  trace_append_text(&line, "'");
}

const char* phase_name(TracePhase phase) {
  switch (phase) {
    case TracePhase::start_up:
      return "start-up";
    case TracePhase::probe:
      return "probe";
    case TracePhase::extraction:
      return "extraction";
    case TracePhase::child:
      return "child";
  }
  return "";
}

}  // namespace

void start_trace() {
  DWORD length =
      GetEnvironmentVariableW(U16("ZORBIK_ONEFILE_TRACE"), trace_value, TRACE_VALUE_UNITS + 1);
  if (length == 0 || length > TRACE_VALUE_UNITS) return;
  if (length == 1 && trace_value[0] == U16('1')) {
    trace_output = GetStdHandle(STD_ERROR_HANDLE);
  } else {
    // Not inheritable: the child must not hold the trace file open.
    trace_output = CreateFileW(trace_value, FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (trace_output == nullptr || trace_output == INVALID_HANDLE_VALUE) return;
  QueryPerformanceFrequency(&counter_frequency);
  QueryPerformanceCounter(&trace_started);
  phase_started = trace_started;
  tracing = true;
  begin_line("trace: launcher " ONEFILE_VERSION ", process ");
  trace_append_decimal(&line, GetCurrentProcessId());
  write_line();
}

void trace_target_directory(const Utf16* directory) {
  if (!begin_line("target directory: ")) return;
  trace_append_utf16(&line, directory);
  write_line();
}

void trace_probe_hit(uint64_t files) {
  if (!begin_line("probe: hit, all ")) return;
  trace_append_decimal(&line, files);
  trace_append_text(&line, " files in place");
  write_line();
}

void trace_probe_miss(const Utf16* path, const char* why) {
  if (!begin_line("probe: miss")) return;
  if (path != nullptr) {
    trace_append_text(&line, " at ");
    append_quoted(path);
  }
  trace_append_text(&line, ": ");
  trace_append_text(&line, why);
  write_line();
}

void trace_decoding(uint32_t decoded, uint32_t frames, uint32_t threads) {
  if (!begin_line("decode: ")) return;
  if (frames == 0) {
    trace_append_text(&line, decoded == 0 ? "nothing" : "the stream in order");
  } else {
    trace_append_decimal(&line, decoded);
    trace_append_text(&line, " of ");
    trace_append_decimal(&line, frames);
    trace_append_text(&line, frames == 1 ? " frame on " : " frames on ");
    trace_append_decimal(&line, threads);
    trace_append_text(&line, threads == 1 ? " thread" : " threads");
  }
  write_line();
}

void trace_index_not_used(const char* why, uint32_t entry) {
  if (!begin_line("decode: index not used: ")) return;
  trace_append_text(&line, why);
  if (entry != 0xFFFFFFFF) {
    trace_append_text(&line, " (entry ");
    trace_append_decimal(&line, entry);
    trace_append_text(&line, ")");
  }
  write_line();
}

void trace_extracted(const Utf16* path, bool written, uint64_t size) {
  if (!begin_line(written ? "extract: wrote " : "extract: kept ")) return;
  append_quoted(path);
  if (written) {
    trace_append_text(&line, " (");
    trace_append_decimal(&line, size);
    trace_append_text(&line, " bytes)");
  } else {
    trace_append_text(&line, " (its content matches)");
  }
  write_line();
}

namespace {

void trace_folder_line(const char* start, const char* what, const Utf16* path, const char* why) {
  if (!begin_line(start)) return;
  trace_append_text(&line, what);
  trace_append_text(&line, " ");
  append_quoted(path);
  if (why != nullptr) {
    trace_append_text(&line, ": ");
    trace_append_text(&line, why);
  }
  write_line();
}

}  // namespace

void trace_clean_up(const char* what, const Utf16* path, const char* why) {
  trace_folder_line("clean-up: ", what, path, why);
}

void trace_update(const char* what, const Utf16* path, const char* why) {
  trace_folder_line("update: ", what, path, why);
}

void trace_built_aside(const char* what, const Utf16* path, const char* why) {
  trace_folder_line("extract: ", what, path, why);
}

void trace_child_command_line(const Utf16* program, const Utf16* command_line) {
  if (!begin_line("child: ")) return;
  append_quoted(program);
  trace_append_text(&line, " with command line ");
  trace_append_utf16(&line, command_line);
  write_line();
}

void trace_child_exit(uint32_t code) {
  if (!begin_line("child: exit code ")) return;
  trace_append_decimal(&line, code);
  trace_append_text(&line, " (");
  trace_append_hex(&line, code);
  trace_append_text(&line, ")");
  write_line();
}

void trace_heal(const char* what) {
  if (!begin_line("heal: ")) return;
  trace_append_text(&line, what);
  write_line();
}

void trace_heal_code(const char* what, uint32_t code) {
  if (!begin_line("heal: ")) return;
  trace_append_text(&line, what);
  trace_append_text(&line, " (");
  trace_append_hex(&line, code);
  trace_append_text(&line, ")");
  write_line();
}

void trace_heal_count(const char* what, uint64_t count) {
  if (!begin_line("heal: ")) return;
  trace_append_text(&line, what);
  trace_append_text(&line, " ");
  trace_append_decimal(&line, count);
  write_line();
}

void trace_progress_window(bool waited_for_child_window) {
  if (!begin_line("progress window: shown, closed once the child was up")) return;
  if (!waited_for_child_window)
    trace_append_text(&line, " (a console program: no window to wait for)");
  write_line();
}

void trace_phase_end(TracePhase phase) {
  if (!tracing) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  begin_line("phase ");
  trace_append_text(&line, phase_name(phase));
  trace_append_text(&line, ": ");
  trace_append_milliseconds(&line, microseconds_between(phase_started, now));
  write_line();
  phase_started = now;
}
