#include <windows.h>

#include "builds/build_folders.h"
#include "diag/trace.h"
#include "launcher/heal.h"
#include "launcher/load_failure.h"
#include "ui/progress_window.h"
#include "unpack/flush_decision.h"
#include "unpack/payload.h"
#include "unpack/unflushed_files.h"

namespace {

// The full check and the rewrite of what differs; *rewrote tells whether a file was rewritten.
Failure heal_unpack(Launch& launch, bool* rewrote) {
  Payload& payload = launch.payload;
  *rewrote = false;
  launch.healed = true;
  // A window of the first unpack that no child has taken over yet goes first.
  hand_over_to_child(launch.display, nullptr, 0, payload.child_program.units);
  request_full_check(&payload);
  uint64_t before = unpack_files_written(payload);
  if (probe_cache(payload)) {
    trace_heal("every file is right");
    remove_flush_marker(payload);
    return NO_FAILURE;
  }
  Failure failure = unpack_with_progress(launch.display, payload);
  if (failed(failure)) return failure;
  release_payload_stream(payload);
  settle_build_record(launch.builds, false);
  leave_flush_marker(payload);
  uint64_t rewritten = unpack_files_written(payload) - before;
  trace_heal_count("files rewritten:", rewritten);
  *rewrote = rewritten > 0;
  return NO_FAILURE;
}

}  // namespace

bool check_every_file_first(Launch& launch) {
  bool check = settle_flush_marker_before_probe(launch.payload);
  if (check) request_full_check(&launch.payload);
  return check;
}

void mark_unflushed_files(Launch& launch, bool cache_hit, bool checked_every_file) {
  switch (flush_mark_after_unpack(cache_hit, checked_every_file)) {
    case MarkAfterUnpack::leave:
      leave_flush_marker(launch.payload);
      break;
    case MarkAfterUnpack::remove:
      remove_flush_marker(launch.payload);
      break;
    case MarkAfterUnpack::untouched:
      break;
  }
}

Failure start_child_healing(Launch& launch, StartedChild* child) {
  const WidePath& program = launch.payload.child_program;
  CommandLineBuffer* command_line = &launch.child_command_line;
  uint32_t error = 0;
  if (!try_start_child(program, command_line, child, &error)) {
    Failure refused = failure_of(FailureKind::launch_child, error, program.units);
    if (!start_error_is_bad_image(error)) return refused;
    trace_heal_code("the system refused the program's image: checking every file", error);
    bool rewrote = false;
    Failure failure = heal_unpack(launch, &rewrote);
    if (failed(failure)) return failure;
    if (!rewrote) return refused;
    trace_heal("starting the child again");
    failure = start_child(program, command_line, child);
    if (failed(failure)) return failure;
  }
  launch.child_started_at = GetTickCount64();
  return NO_FAILURE;
}

Failure wait_for_child_healing(Launch& launch, uint32_t* exit_code) {
  const WidePath& program = launch.payload.child_program;
  uint32_t status = wait_for_child();
  *exit_code = status;
  bool at_once = GetTickCount64() - launch.child_started_at < LOAD_FAILURE_WINDOW_MS;
  if (launch.healed || !at_once || !status_is_load_failure(status)) return NO_FAILURE;
  trace_heal_code("the child could not load a module: checking every file", status);
  bool rewrote = false;
  Failure failure = heal_unpack(launch, &rewrote);
  if (failed(failure)) return failure;
  if (!rewrote) return NO_FAILURE;
  trace_heal("starting the child again");
  StartedChild child;
  failure = start_child(program, &launch.child_command_line, &child);
  if (failed(failure)) return failure;
  hand_over_to_child(launch.display, child.process, child.id, program.units);
  *exit_code = wait_for_child();
  return NO_FAILURE;
}

void settle_unflushed_files(Launch& launch) { settle_flush_marker_at_exit(launch.payload); }
