// The launcher's whole life: prepare the environment, find the target directory, check the
// attached payload, reuse or unpack it, and hand over to the child.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "builds/build_folders.h"
#include "diag/abort.h"
#include "diag/diag.h"
#include "diag/failure.h"
#include "diag/trace.h"
#include "env/env.h"
#include "fs/file_system_win32.h"
#include "launcher/child.h"
#include "launcher/heal.h"
#include "launcher/launch.h"
#include "launcher/launcher_main.h"
#include "paths/paths.h"
#include "ui/progress_window.h"
#include "unpack/payload.h"

namespace {

// The digits are ASCII, so each one widens by a plain cast. The loop runs to i <= length to carry
// the terminator too, which is why capacity must exceed length: 4294967295 has 10 digits and needs
// 11 units.
void format_decimal(unsigned long value, Utf16* output, size_t capacity) {
  char digits[24];
  int length = std::snprintf(digits, sizeof digits, "%lu", value);
  if (length <= 0 || static_cast<size_t>(length) >= capacity) process_abort();
  for (int i = 0; i <= length; ++i) output[i] = static_cast<Utf16>(digits[i]);
}

void publish_launcher_directory(OwnPath* own) {
  Utf16 launcher_directory[WIDE_PATH_UNITS + 1];
  const Utf16* own_path = own_executable_path(own);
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

namespace {

// The steps of a launch in order. The first failure comes back at once, with nothing done after
// it: launcher_main reports it.
Failure run_launch(Launch& launch, uint32_t* exit_code) {
  const Utf16* argument_zero = __wargv != nullptr ? __wargv[0] : L"";
  SetDllDirectoryW(L"");

  // Per-run values inherited from a parent launcher must not leak into this run's templates.
  env_unset("ZORBIK_ONEFILE_START");
  env_unset("ZORBIK_ONEFILE_TIME_US");
  env_unset("ZORBIK_ONEFILE_RANDOM");
  Utf16 process_id[16];
  format_decimal(GetCurrentProcessId(), process_id, 16);
  env_set("ZORBIK_ONEFILE_PARENT", process_id);
  start_trace();

  launch.settings = &embedded_descriptor();
  const PayloadDescriptor& descriptor = *launch.settings;
  Payload& payload = launch.payload;
  if (!expand_path_template(payload.target.units, descriptor.directory_template, WIDE_PATH_UNITS)) {
    return failure_of(FailureKind::expand_spec, 0, descriptor.directory_template);
  }
  normalise_target_directory(&payload.target);
  trace_target_directory(payload.target.units);

  if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) {
    return failure_of(FailureKind::signal_handler, GetLastError());
  }

  Failure failure = open_payload_image(&payload, embedded_image(), embedded_image_size());
  if (failed(failure)) return failure;
  build_child_command_line(&launch.child_command_line);
  hold_build_folder(&launch.builds, &launch.hold, descriptor, payload);
  bool checked_every_file = check_every_file_first(launch);
  trace_phase_end(TracePhase::start_up);
  bool cache_hit = probe_cache(payload);
  trace_phase_end(TracePhase::probe);
  if (!cache_hit) {
    failure = unpack_with_progress(launch.display, payload);
    if (failed(failure)) return failure;
    trace_phase_end(TracePhase::extraction);
  }
  release_payload_stream(payload);
  hold_published_build_folder(launch.builds, &launch.hold);
  settle_build_record(launch.builds, cache_hit);
  mark_unflushed_files(launch, cache_hit, checked_every_file);

  publish_launcher_directory(&launch.own_path);
  env_set("ZORBIK_ORIGINAL_ARGV0", argument_zero);

  trace_child_command_line(payload.child_program.units, launch.child_command_line.units);
  StartedChild child;
  failure = start_child_healing(launch, &child);
  if (failed(failure)) return failure;
  hand_over_to_child(launch.display, child.process, child.id, payload.child_program.units);
  start_build_clean_up(&launch.clean_up, launch.builds);
  failure = wait_for_child_healing(launch, exit_code);
  if (failed(failure)) return failure;
  settle_unflushed_files(launch);
  trace_child_exit(*exit_code);
  trace_phase_end(TracePhase::child);
  return NO_FAILURE;
}

}  // namespace

// The one place that reports a failure and ends the process for it.
int launcher_main() {
  // Megabytes with the folder listings and the paths: in zero-filled static storage, which the
  // loader provides before the first instruction runs and which cannot fail as an allocation
  // can, rather than on the stack. Only this function names it; every step is handed it.
  static_assert(std::is_trivially_default_constructible<Launch>::value,
                "zero is every part's state before its first step: no code runs to make it");
  static Launch launch;
  // Stateless; static so that it outlives every thread that may still call it at the exit.
  static Win32FileSystem file_system;
  launch.payload.file_system = &file_system;
  uint32_t exit_code = 0;
  Failure failure = run_launch(launch, &exit_code);
  if (failed(failure)) end_with_failure(failure, report_screen_of(launch.display));
  return static_cast<int>(exit_code);
}
