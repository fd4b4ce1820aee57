// The launcher's whole life: prepare the environment, find the target directory, check the
// attached payload, reuse or unpack it, and hand over to the child.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "builds/build_folders.h"
#include "diag/abort.h"
#include "diag/diag.h"
#include "diag/trace.h"
#include "env/env.h"
#include "launcher/child.h"
#include "launcher/heal.h"
#include "launcher/launcher_main.h"
#include "paths/paths.h"
#include "ui/progress_window.h"
#include "unpack/payload.h"

namespace {

const Utf16* argument_zero = nullptr;
Utf16 launcher_directory[WIDE_PATH_UNITS + 1];

void format_decimal(unsigned long value, Utf16* output, size_t capacity) {
  char digits[24];
  int length = std::snprintf(digits, sizeof digits, "%lu", value);
  if (length <= 0 || static_cast<size_t>(length) >= capacity) process_abort();
  for (int i = 0; i <= length; ++i) output[i] = static_cast<Utf16>(digits[i]);
}

void publish_launcher_directory() {
  const Utf16* own_path = own_executable_path();
  size_t length = utf16_length(own_path);
  if (length > WIDE_PATH_UNITS) process_abort();
  bounded_copy(launcher_directory, WIDE_PATH_UNITS + 1, own_path, length);
  for (size_t i = length; i > 0; --i) {
    if (launcher_directory[i - 1] == U16('\\')) {
      launcher_directory[i - 1] = 0;
      break;
    }
  }
  env_set("ZORBIK_ONEFILE_DIRECTORY", launcher_directory);
}

}  // namespace

// The runtime must hand over arguments exactly as written, without wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

int launcher_main() {
  argument_zero = __wargv != nullptr ? __wargv[0] : L"";
  SetDllDirectoryW(L"");

  // Per-run values inherited from a parent launcher must not leak into this run's templates.
  env_unset("ZORBIK_ONEFILE_START");
  env_unset("ZORBIK_ONEFILE_TIME_US");
  env_unset("ZORBIK_ONEFILE_RANDOM");
  Utf16 process_id[16];
  format_decimal(GetCurrentProcessId(), process_id, 16);
  env_set("ZORBIK_ONEFILE_PARENT", process_id);
  start_trace();

  const PayloadDescriptor& descriptor = embedded_descriptor();
  if (!expand_path_template(target_directory.units, descriptor.directory_template,
                            WIDE_PATH_UNITS)) {
    fatal_expand_spec(descriptor.directory_template);
  }
  normalise_target_directory();
  trace_target_directory(target_directory.units);

  if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) {
    fatal_plain("Error, failed to register signal handler.");
  }

  open_payload_image(embedded_image(), embedded_image_size());
  hold_build_folder();
  bool checked_every_file = check_every_file_first();
  trace_phase_end(TracePhase::start_up);
  bool cache_hit = probe_cache();
  trace_phase_end(TracePhase::probe);
  if (!cache_hit) {
    unpack_with_progress();
    trace_phase_end(TracePhase::extraction);
  }
  release_payload_stream();
  hold_published_build_folder();
  settle_build_record(cache_hit);
  mark_unflushed_files(cache_hit, checked_every_file);

  publish_launcher_directory();
  env_set("ZORBIK_ORIGINAL_ARGV0", argument_zero);

  build_child_command_line();
  trace_child_command_line(child_program_path.units, child_command_line.units);
  StartedChild child = start_child_healing(child_program_path, &child_command_line);
  hand_over_to_child(child.process, child.id, child_program_path.units);
  start_build_clean_up();
  uint32_t exit_code = wait_for_child_healing(child_program_path, &child_command_line);
  settle_unflushed_files();
  trace_child_exit(exit_code);
  trace_phase_end(TracePhase::child);
  return static_cast<int>(exit_code);
}
