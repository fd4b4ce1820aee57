#include "launcher/command_line.h"

#include "diag/abort.h"

// Placeholder until the command-line module lands.
void append_argument(CommandLineBuffer* buffer, const Utf16* argument) {
  size_t end = utf16_length(buffer->units);
  for (; *argument != 0; ++argument) {
    if (end + 2 > COMMAND_LINE_UNITS) process_abort();
    buffer->units[end++] = *argument;
    buffer->units[end] = 0;
  }
}

void join_arguments(CommandLineBuffer* buffer, int count, const Utf16* const* arguments) {
  buffer->units[0] = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) append_argument(buffer, U16(" "));
    append_argument(buffer, arguments[i]);
  }
}
