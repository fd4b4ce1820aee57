// The child's command line: arguments joined by single spaces, each quoted so that the
// platform's standard splitting gives it back unit for unit. Free of Win32.
#pragma once

#include <cstddef>

#include "text/utf16.h"

constexpr size_t COMMAND_LINE_UNITS = 32768;
// The platform takes at most 32767 units including the terminator; a longer line would be
// refused or silently cut, so the builder stops the launcher before that.
constexpr size_t COMMAND_LINE_MAX_TEXT_UNITS = COMMAND_LINE_UNITS - 2;

struct CommandLineBuffer {
  Utf16 units[COMMAND_LINE_UNITS];
};

void append_argument(CommandLineBuffer* buffer, const Utf16* argument);
// Empties the buffer and writes the arguments in order, separated by one space.
void join_arguments(CommandLineBuffer* buffer, int count, const Utf16* const* arguments);
