// Does what the launcher does at its hand-over, with the program named by its first argument:
// rebuilds its own command line for the child, starts the program and ends with its status.
#include <windows.h>

#include "launcher/child.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  static WidePath program;
  bounded_copy(program.units, WIDE_PATH_UNITS, argv[1], utf16_length(argv[1]));
  static CommandLineBuffer command_line;
  build_child_command_line(&command_line);
  return static_cast<int>(run_child(program, &command_line));
}
