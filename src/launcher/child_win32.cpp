#include <windows.h>

#include "diag/diag.h"
#include "launcher/child.h"

// Placeholder until the child module lands.
CommandLineBuffer child_command_line;

void build_child_command_line() { child_command_line.units[0] = 0; }

uint32_t run_child(const WidePath&, CommandLineBuffer*) {
  fatal_launch_child(ERROR_FILE_NOT_FOUND);
}

int __stdcall console_event_handler(unsigned long) { return FALSE; }
void stop_child() {}
