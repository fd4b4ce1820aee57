// The launch trace. With ZORBIK_ONEFILE_TRACE set, the launcher says what it did and why, one
// line per step: to standard error when the value is "1", otherwise appended to the file the
// value names. Unset, starting the trace is one variable lookup and every other call returns
// at once. A trace that cannot be written is dropped; it never changes how the launch ends.
// Lines may come from the clean-up thread while the main thread writes its own; each line is
// written whole.
#pragma once

#include <cstdint>

#include "text/utf16.h"

enum class TracePhase { start_up, probe, extraction, child };

void start_trace();

void trace_target_directory(const Utf16* directory);
void trace_probe_hit(uint64_t files);
// "probe: miss at '<path>': <why>"; `path` is null when the miss is about the table, not a file.
void trace_probe_miss(const Utf16* path, const char* why);
// What the extraction decodes: `decoded` of the stream's `frames` indexed frames on `threads`
// threads; or, with `frames` 0, the stream in order; nothing when `decoded` is 0 as well.
void trace_decoding(uint32_t decoded, uint32_t frames, uint32_t threads);
// Why the stream's index is not used (then the stream is read in order): `entry` is the
// entry at fault, or 0xFFFFFFFF when the index as a whole is.
void trace_index_not_used(const char* why, uint32_t entry);
// A file the extraction wrote, or kept because its content already matched.
void trace_extracted(const Utf16* path, bool written, uint64_t size);
// Whether a first start built the target folder aside and published it, or why not:
// "extract: <what> '<path>'", and ": <why>" when given.
void trace_built_aside(const char* what, const Utf16* path, const char* why);
// What the clean-up of other builds and stale temporary files did with a path, and why.
void trace_clean_up(const char* what, const Utf16* path, const char* why);
// "update: <what> '<path>'", and ": <why>" when given.
void trace_update(const char* what, const Utf16* path, const char* why);
void trace_child_command_line(const Utf16* program, const Utf16* command_line);
void trace_child_exit(uint32_t code);
// "heal: <what>", with the code in hexadecimal or the count in decimal after it.
void trace_heal(const char* what);
void trace_heal_code(const char* what, uint32_t code);
void trace_heal_count(const char* what, uint64_t count);
// The progress window of a long unpack was shown, and has closed now that the child is up:
// once the child's first window was ready, or at once for a console program, which has none.
void trace_progress_window(bool waited_for_child_window);
// The time since the previous phase ended (or since the trace began).
void trace_phase_end(TracePhase phase);
