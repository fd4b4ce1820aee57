// Starting the child, waiting for it, and the console control handler (Win32 side).
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "launcher/command_line.h"
#include "paths/wide_path.h"

// Rebuilds the launcher's own arguments into `command_line`, with argument 0 replaced by the
// launcher's full module path.
void build_child_command_line(CommandLineBuffer* command_line);
// The child as started: its process handle (null when the system gave none) and its id.
struct StartedChild {
  void* process;
  uint32_t id;
};
// Starts the program with the command line; a failure comes back with the system's error code.
Failure start_child(const WidePath& program, CommandLineBuffer* command_line, StartedChild* child);
// The same, but a failure is handed back with the system's error code.
bool try_start_child(const WidePath& program, CommandLineBuffer* command_line, StartedChild* child,
                     uint32_t* error);
// Waits for the started child to end and returns its exit status, 1 when it cannot be read,
// 0 when no process handle was obtained.
uint32_t wait_for_child();
// Both in one, for a whole run that stands in for the launcher's: a failure to start is
// reported and ends the process.
uint32_t run_child(const WidePath& program, CommandLineBuffer* command_line);

constexpr uint32_t CHILD_STOP_WAIT_MS = 5000;
// The status a child that outlives the grace after a console event is terminated with: the one
// a console program ends with when the system's own handler stops it.
constexpr uint32_t CHILD_STOP_EXIT_CODE = 0xC000013A;
// The system calls the handler on a thread of its own and hands it nothing but the event, so
// the child's handle it acts on is the one object of this module at file scope (see
// child_win32.cpp for how it is guarded).
int __stdcall console_event_handler(unsigned long event);
void stop_child();
// Whether a started child's process handle is held, that is whether a console event has a
// child to act on.
bool child_handle_held();
