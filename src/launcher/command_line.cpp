#include "launcher/command_line.h"

#include "diag/abort.h"

namespace {

// Appends unit by unit from a known end. The unit that would pass the limit ends the process:
// nothing is cut and no child is started.
struct Appender {
  CommandLineBuffer* buffer;
  size_t end;

  void unit(Utf16 value) {
    if (end >= COMMAND_LINE_MAX_TEXT_UNITS) process_abort();
    buffer->units[end++] = value;
    buffer->units[end] = 0;
  }
  void repeat(Utf16 value, size_t count) {
    for (size_t i = 0; i < count; ++i) unit(value);
  }
};

Appender appender_at_end(CommandLineBuffer* buffer) {
  size_t end = 0;
  while (buffer->units[end] != 0) {
    if (++end == COMMAND_LINE_UNITS) process_abort();
  }
  return Appender{buffer, end};
}

// Space and tab separate arguments. Line feed and vertical tab do not for the platform's
// splitter, but splitters that take any white space do, so they are quoted too. Carriage return
// is not a trigger.
bool is_quote_trigger(Utf16 unit) {
  return unit == U16(' ') || unit == U16('\t') || unit == U16('\n') || unit == U16('\v') ||
         unit == U16('"');
}

bool needs_quotes(const Utf16* argument) {
  // An empty argument is written as "" so that the child still receives it in its place.
  if (*argument == 0) return true;
  for (; *argument != 0; ++argument) {
    if (is_quote_trigger(*argument)) return true;
  }
  return false;
}

void append_quoted(Appender* out, const Utf16* argument) {
  if (!needs_quotes(argument)) {
    for (; *argument != 0; ++argument) out->unit(*argument);
    return;
  }
  // Backslashes are literal unless a double quote follows them; the closing quote counts.
  out->unit(U16('"'));
  const Utf16* position = argument;
  for (;;) {
    size_t backslashes = 0;
    while (position[backslashes] == U16('\\')) ++backslashes;
    position += backslashes;
    if (*position == 0) {
      out->repeat(U16('\\'), 2 * backslashes);
      out->unit(U16('"'));
      return;
    }
    if (*position == U16('"')) {
      out->repeat(U16('\\'), 2 * backslashes + 1);
    } else {
      out->repeat(U16('\\'), backslashes);
    }
    out->unit(*position++);
  }
}

}  // namespace

void append_argument(CommandLineBuffer* buffer, const Utf16* argument) {
  Appender out = appender_at_end(buffer);
  append_quoted(&out, argument);
}

void join_arguments(CommandLineBuffer* buffer, int count, const Utf16* const* arguments) {
  buffer->units[0] = 0;
  Appender out{buffer, 0};
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.unit(U16(' '));
    append_quoted(&out, arguments[i]);
  }
}
