#include <windows.h>

#include "builds/build_folders.h"
#include "diag/diag.h"
#include "diag/trace.h"
#include "launcher/heal.h"
#include "launcher/load_failure.h"
#include "ui/progress_window.h"
#include "unpack/payload.h"
#include "unpack/unflushed_files.h"

namespace {

// The full check and the rewrite of what differs; true when a file was rewritten.
bool heal_unpack(Launch& launch) {
  Payload& payload = launch.payload;
  launch.healed = true;
  // A window of the first unpack that no child has taken over yet goes first.
  hand_over_to_child(nullptr, 0, payload.child_program.units);
  request_full_check(&payload);
  uint64_t before = unpack_files_written(payload);
  if (probe_cache(payload)) {
    trace_heal("every file is right");
    remove_flush_marker(payload);
    return false;
  }
  unpack_with_progress(payload);
  release_payload_stream(payload);
  settle_build_record(launch.builds, false);
  leave_flush_marker(payload);
  uint64_t rewritten = unpack_files_written(payload) - before;
  trace_heal_count("files rewritten:", rewritten);
  return rewritten > 0;
}

}  // namespace

bool check_every_file_first(Launch& launch) {
  bool check = settle_flush_marker_before_probe(launch.payload);
  if (check) request_full_check(&launch.payload);
  return check;
}

void mark_unflushed_files(Launch& launch, bool cache_hit, bool checked_every_file) {
  if (!cache_hit) {
    leave_flush_marker(launch.payload);
  } else if (checked_every_file) {
    remove_flush_marker(launch.payload);
  }
}

StartedChild start_child_healing(Launch& launch) {
  const WidePath& program = launch.payload.child_program;
  CommandLineBuffer* command_line = &launch.child_command_line;
  StartedChild child;
  uint32_t error = 0;
  if (!try_start_child(program, command_line, &child, &error)) {
    if (!start_error_is_bad_image(error)) fatal_launch_child(error, program.units);
    trace_heal_code("the system refused the program's image: checking every file", error);
    if (!heal_unpack(launch)) fatal_launch_child(error, program.units);
    trace_heal("starting the child again");
    child = start_child(program, command_line);
  }
  launch.child_started_at = GetTickCount64();
  return child;
}

uint32_t wait_for_child_healing(Launch& launch) {
  const WidePath& program = launch.payload.child_program;
  uint32_t status = wait_for_child();
  bool at_once = GetTickCount64() - launch.child_started_at < LOAD_FAILURE_WINDOW_MS;
  if (launch.healed || !at_once || !status_is_load_failure(status)) return status;
  trace_heal_code("the child could not load a module: checking every file", status);
  if (!heal_unpack(launch)) return status;
  trace_heal("starting the child again");
  StartedChild child = start_child(program, &launch.child_command_line);
  hand_over_to_child(child.process, child.id, program.units);
  return wait_for_child();
}

void settle_unflushed_files(Launch& launch) { settle_flush_marker_at_exit(launch.payload); }
