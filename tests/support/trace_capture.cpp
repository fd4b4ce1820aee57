#include "support/trace_capture.h"

#include <mutex>

#include "diag/trace.h"
#include "diag/trace_format.h"

namespace {

// The steps may trace from the clean-up's thread as well as the test's own.
struct Capture {
  std::mutex lock;
  std::vector<std::string> lines;
};

Capture& capture() {
  static Capture the_capture;
  return the_capture;
}

std::string utf8(const Utf16* text) {
  static thread_local TraceLine line;
  line.length = 0;
  line.full = false;
  trace_append_utf16(&line, text);
  return std::string(line.bytes, line.length);
}

void folder_line(const char* start, const char* what, const Utf16* path, const char* why) {
  std::string text = std::string(start) + what + " '" + utf8(path) + "'";
  if (why != nullptr) text += std::string(": ") + why;
  Capture& all = capture();
  std::lock_guard<std::mutex> held(all.lock);
  all.lines.push_back(text);
}

}  // namespace

std::vector<std::string> take_trace_lines() {
  Capture& all = capture();
  std::lock_guard<std::mutex> held(all.lock);
  std::vector<std::string> taken;
  taken.swap(all.lines);
  return taken;
}

void start_trace() {}
void trace_target_directory(const Utf16*) {}
void trace_probe_hit(uint64_t) {}
void trace_probe_miss(const Utf16*, const char*) {}
void trace_decoding(uint32_t, uint32_t, uint32_t) {}
void trace_index_not_used(const char*, uint32_t) {}
void trace_extracted(const Utf16*, bool, uint64_t) {}
void trace_built_aside(const char* what, const Utf16* path, const char* why) {
  folder_line("extract: ", what, path, why);
}
void trace_clean_up(const char* what, const Utf16* path, const char* why) {
  folder_line("clean-up: ", what, path, why);
}
void trace_update(const char* what, const Utf16* path, const char* why) {
  folder_line("update: ", what, path, why);
}
void trace_child_command_line(const Utf16*, const Utf16*) {}
void trace_child_exit(uint32_t) {}
void trace_heal(const char*) {}
void trace_heal_code(const char*, uint32_t) {}
void trace_heal_count(const char*, uint64_t) {}
void trace_progress_window(bool) {}
void trace_phase_end(TracePhase) {}
