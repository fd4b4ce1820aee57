// Fuzz target: quoting and joining the child's arguments.
//
// Input bytes become arguments: a 0 byte ends one, ASCII stays as is, 0x7F and a byte b repeat
// the previous unit b*b/4 times (long runs of backslashes and the length bound are reached
// that way), the upper half maps to units whose low byte or meaning is close to a quote, a
// backslash or a blank. Argument 0 is a fixed program path, since the splitter reads it by rules
// of its own. The joined line must split back, by an independent model of the platform's
// splitter, into exactly the arguments given; an argument with nothing to quote must appear
// unchanged; appending argument by argument must give the joined line; and the line must be
// exactly as long as the quoting rules say.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "launcher/argument_model.h"
#include "launcher/command_line.h"
#include "text/utf16.h"

namespace {

const Utf16 odd_units[] = {
    0x3000, 0x00A0, 0x2028, 0x0085, 0xFF02, 0xFF3C, 0x0122, 0x015C, 0x0120,
    0x0109, 0x010A, 0x010B, 0xD800, 0xDFFF, 0xFFFF, 0xFEFF, 0x200B, 0x007F,
};

constexpr uint8_t ARGUMENT_END = 0x00;
constexpr uint8_t REPEAT = 0x7F;

std::vector<Text> decode_arguments(const uint8_t* data, size_t size) {
  std::vector<Text> arguments{Text(U16("C:\\apps\\Tool.exe"))};
  if (size == 0) return arguments;
  Text current;
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = data[i];
    if (byte == ARGUMENT_END) {
      arguments.push_back(current);
      current.clear();
    } else if (byte == REPEAT) {
      // Short runs are common, runs of up to 16256 units possible.
      size_t factor = ++i < size ? data[i] : 0;
      size_t count = factor * factor / 4;
      Utf16 unit = current.empty() ? U16('a') : current.back();
      current.append(count, unit);
    } else if (byte < 0x80) {
      current += static_cast<Utf16>(byte);
    } else {
      current += odd_units[(byte - 0x80) % (sizeof odd_units / sizeof odd_units[0])];
    }
  }
  arguments.push_back(current);
  return arguments;
}

bool is_trigger(Utf16 unit) {
  return unit == U16(' ') || unit == U16('\t') || unit == U16('\n') || unit == U16('\v') ||
         unit == U16('"');
}

bool needs_quotes(const Text& argument) {
  if (argument.empty()) return true;
  for (Utf16 unit : argument) {
    if (is_trigger(unit)) return true;
  }
  return false;
}

// The quoted form's length: two quotes, the units, one backslash more for each quote and for
// each backslash of a run that a quote (its own or the closing one) follows.
size_t quoted_length(const Text& argument) {
  if (!needs_quotes(argument)) return argument.size();
  size_t length = 2 + argument.size();
  size_t run = 0;
  for (Utf16 unit : argument) {
    if (unit == U16('\\')) {
      ++run;
      continue;
    }
    if (unit == U16('"')) length += run + 1;
    run = 0;
  }
  return length + run;
}

// The text from `from` on; the terminator must lie within the buffer.
Text text_from(const CommandLineBuffer& buffer, size_t from) {
  size_t end = from;
  while (end < COMMAND_LINE_UNITS && buffer.units[end] != 0) ++end;
  FUZZ_REQUIRE(end < COMMAND_LINE_UNITS);
  return Text(buffer.units + from, end - from);
}

// Garbage after the terminator must not matter to either routine.
void make_dirty(CommandLineBuffer* buffer) {
  for (Utf16& unit : buffer->units) unit = U16('#');
}

// Static, so that no run pays for allocating them; a write past either is still caught.
CommandLineBuffer joined_buffer;
CommandLineBuffer built_buffer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Text> arguments = decode_arguments(data, size);
  size_t expected_length = arguments.size() - 1;
  for (const Text& argument : arguments) expected_length += quoted_length(argument);
  // Beyond the bound the process ends on purpose; that edge has tests of its own.
  if (expected_length > COMMAND_LINE_MAX_TEXT_UNITS) return 0;

  std::vector<const Utf16*> pointers;
  for (const Text& argument : arguments) pointers.push_back(argument.c_str());
  make_dirty(&joined_buffer);
  join_arguments(&joined_buffer, static_cast<int>(pointers.size()), pointers.data());
  Text joined = text_from(joined_buffer, 0);
  FUZZ_REQUIRE(joined.size() == expected_length);
  FUZZ_REQUIRE(split_command_line(joined) == arguments);

  // Argument by argument, each appended after the text already there.
  make_dirty(&built_buffer);
  built_buffer.units[0] = 0;
  size_t end = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) {
      built_buffer.units[end++] = U16(' ');
      built_buffer.units[end] = 0;
    }
    append_argument(&built_buffer, pointers[i]);
    Text written = text_from(built_buffer, end);
    if (needs_quotes(arguments[i])) {
      FUZZ_REQUIRE(written.size() >= 2 && written.front() == U16('"') &&
                   written.back() == U16('"'));
    } else {
      FUZZ_REQUIRE(written == arguments[i]);
    }
    end += written.size();
  }
  FUZZ_REQUIRE(text_from(built_buffer, 0) == joined);
  return 0;
}
