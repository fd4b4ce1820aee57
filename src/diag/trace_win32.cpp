#include <windows.h>

#include "diag/trace.h"
#include "diag/trace_format.h"
#include "version.h"

namespace {

// Process-wide: the trace is called from every thread, through calls that take no object of
// ours. start_trace fills it in once, on the main thread before any other thread starts; after
// that it is only read, but for the line, which a caller holds under `line_lock` from begin_line
// to write_line, and the start of the phase, which the main thread alone moves.
struct TraceState {
  bool tracing;
  HANDLE output;
  LARGE_INTEGER counter_frequency;
  LARGE_INTEGER started;
  LARGE_INTEGER phase_started;
  SRWLOCK line_lock;
  TraceLine line;
};

// Statically initialised: not tracing until start_trace says so.
TraceState trace_state = {false, nullptr, {}, {}, {}, SRWLOCK_INIT, {}};

// The value names a file, so it is as long as a path may be.
constexpr DWORD TRACE_VALUE_UNITS = 4096;

uint64_t microseconds_between(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  const LARGE_INTEGER& counter_frequency = trace_state.counter_frequency;
  if (counter_frequency.QuadPart <= 0 || to.QuadPart < from.QuadPart) return 0;
  uint64_t ticks = static_cast<uint64_t>(to.QuadPart - from.QuadPart);
  uint64_t frequency = static_cast<uint64_t>(counter_frequency.QuadPart);
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// Starts a line when tracing and gives it to the caller, who appends and calls `write_line`;
// null when not tracing.
TraceLine* begin_line(const char* text) {
  if (!trace_state.tracing) return nullptr;
  AcquireSRWLockExclusive(&trace_state.line_lock);
  TraceLine* line = &trace_state.line;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  trace_line_start(line, microseconds_between(trace_state.started, now));
  trace_append_text(line, text);
  return line;
}

// A failed write drops the line; so does one that reports fewer bytes.
void write_line(TraceLine* line) {
  trace_line_end(line);
  DWORD written = 0;
  WriteFile(trace_state.output, line->bytes, static_cast<DWORD>(line->length), &written, nullptr);
  ReleaseSRWLockExclusive(&trace_state.line_lock);
}

void append_quoted(TraceLine* line, const Utf16* text) {
  trace_append_text(line, "'");
  trace_append_utf16(line, text);
  trace_append_text(line, "'");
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
  TraceState& t = trace_state;
  Utf16 value[TRACE_VALUE_UNITS + 1];
  DWORD length = GetEnvironmentVariableW(U16("ZORBIK_ONEFILE_TRACE"), value, TRACE_VALUE_UNITS + 1);
  if (length == 0 || length > TRACE_VALUE_UNITS) return;
  if (length == 1 && value[0] == U16('1')) {
    t.output = GetStdHandle(STD_ERROR_HANDLE);
  } else {
    // Not inheritable: the child must not hold the trace file open.
    t.output =
        CreateFileW(value, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (t.output == nullptr || t.output == INVALID_HANDLE_VALUE) return;
  QueryPerformanceFrequency(&t.counter_frequency);
  QueryPerformanceCounter(&t.started);
  t.phase_started = t.started;
  t.tracing = true;
  TraceLine* line = begin_line("trace: launcher " ONEFILE_VERSION ", process ");
  trace_append_decimal(line, GetCurrentProcessId());
  write_line(line);
}

void trace_target_directory(const Utf16* directory) {
  TraceLine* line = begin_line("target directory: ");
  if (line == nullptr) return;
  trace_append_utf16(line, directory);
  write_line(line);
}

void trace_probe_hit(uint64_t files) {
  TraceLine* line = begin_line("probe: hit, all ");
  if (line == nullptr) return;
  trace_append_decimal(line, files);
  trace_append_text(line, " files in place");
  write_line(line);
}

void trace_probe_miss(const Utf16* path, const char* why) {
  TraceLine* line = begin_line("probe: miss");
  if (line == nullptr) return;
  if (path != nullptr) {
    trace_append_text(line, " at ");
    append_quoted(line, path);
  }
  trace_append_text(line, ": ");
  trace_append_text(line, why);
  write_line(line);
}

void trace_decoding(uint32_t decoded, uint32_t frames, uint32_t threads) {
  TraceLine* line = begin_line("decode: ");
  if (line == nullptr) return;
  if (frames == 0) {
    trace_append_text(line, decoded == 0 ? "nothing" : "the stream in order");
  } else {
    trace_append_decimal(line, decoded);
    trace_append_text(line, " of ");
    trace_append_decimal(line, frames);
    trace_append_text(line, frames == 1 ? " frame on " : " frames on ");
    trace_append_decimal(line, threads);
    trace_append_text(line, threads == 1 ? " thread" : " threads");
  }
  write_line(line);
}

void trace_index_not_used(const char* why, uint32_t entry) {
  TraceLine* line = begin_line("decode: index not used: ");
  if (line == nullptr) return;
  trace_append_text(line, why);
  if (entry != 0xFFFFFFFF) {
    trace_append_text(line, " (entry ");
    trace_append_decimal(line, entry);
    trace_append_text(line, ")");
  }
  write_line(line);
}

void trace_extracted(const Utf16* path, bool written, uint64_t size) {
  TraceLine* line = begin_line(written ? "extract: wrote " : "extract: kept ");
  if (line == nullptr) return;
  append_quoted(line, path);
  if (written) {
    trace_append_text(line, " (");
    trace_append_decimal(line, size);
    trace_append_text(line, " bytes)");
  } else {
    trace_append_text(line, " (its content matches)");
  }
  write_line(line);
}

namespace {

void trace_folder_line(const char* start, const char* what, const Utf16* path, const char* why) {
  TraceLine* line = begin_line(start);
  if (line == nullptr) return;
  trace_append_text(line, what);
  trace_append_text(line, " ");
  append_quoted(line, path);
  if (why != nullptr) {
    trace_append_text(line, ": ");
    trace_append_text(line, why);
  }
  write_line(line);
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
  TraceLine* line = begin_line("child: ");
  if (line == nullptr) return;
  append_quoted(line, program);
  trace_append_text(line, " with command line ");
  trace_append_utf16(line, command_line);
  write_line(line);
}

void trace_child_exit(uint32_t code) {
  TraceLine* line = begin_line("child: exit code ");
  if (line == nullptr) return;
  trace_append_decimal(line, code);
  trace_append_text(line, " (");
  trace_append_hex(line, code);
  trace_append_text(line, ")");
  write_line(line);
}

void trace_heal(const char* what) {
  TraceLine* line = begin_line("heal: ");
  if (line == nullptr) return;
  trace_append_text(line, what);
  write_line(line);
}

void trace_heal_code(const char* what, uint32_t code) {
  TraceLine* line = begin_line("heal: ");
  if (line == nullptr) return;
  trace_append_text(line, what);
  trace_append_text(line, " (");
  trace_append_hex(line, code);
  trace_append_text(line, ")");
  write_line(line);
}

void trace_heal_count(const char* what, uint64_t count) {
  TraceLine* line = begin_line("heal: ");
  if (line == nullptr) return;
  trace_append_text(line, what);
  trace_append_text(line, " ");
  trace_append_decimal(line, count);
  write_line(line);
}

void trace_progress_window(bool waited_for_child_window) {
  TraceLine* line = begin_line("progress window: shown, closed once the child was up");
  if (line == nullptr) return;
  if (!waited_for_child_window)
    trace_append_text(line, " (a console program: no window to wait for)");
  write_line(line);
}

void trace_phase_end(TracePhase phase) {
  if (!trace_state.tracing) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  TraceLine* line = begin_line("phase ");
  trace_append_text(line, phase_name(phase));
  trace_append_text(line, ": ");
  trace_append_milliseconds(line, microseconds_between(trace_state.phase_started, now));
  write_line(line);
  trace_state.phase_started = now;
}
