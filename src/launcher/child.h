// Starting the child, waiting for it, and the console control handler (Win32 side).
#pragma once

#include <cstdint>

#include "launcher/command_line.h"
#include "paths/wide_path.h"

extern CommandLineBuffer child_command_line;

void build_child_command_line();
// Starts the program with the command line and returns its exit status once it has ended.
uint32_t run_child(const WidePath& program, CommandLineBuffer* command_line);

constexpr uint32_t CHILD_STOP_WAIT_MS = 5000;
int __stdcall console_event_handler(unsigned long event);
void stop_child();
