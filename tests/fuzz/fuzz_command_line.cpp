// Fuzz target: quoting and joining the child's arguments.
//
// Input bytes become arguments: a 0 byte ends one, ASCII stays as is, 0x7F and a byte b repeat
// the previous unit b*b/4 times (long runs of backslashes and the length bound are reached
// that way), the upper half maps to units whose low byte or meaning is close to a quote, a
// backslash or a blank. Argument 0 is a fixed program path, since the splitter reads it by rules
// of its own. Each argument's written form comes from the quoting itself: an argument with
// nothing to quote appears unchanged, any other between double quotes, and no form is longer
// than twice its argument and the quotes. The joined line is those forms separated by single
// spaces, also when appended one by one after the text already there; a line past the bound
// ends the process, any other must not. Where the platform's splitter is at hand (the replay
// under Wine), it must read every form and the whole line back as exactly the arguments given.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_abort.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/platform_splitter.h"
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

// Units that make the quoting put an argument between double quotes; so does emptiness.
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

// Static, so that no run pays for allocating them; a write past any is still caught.
CommandLineBuffer single_buffer;
CommandLineBuffer joined_buffer;
CommandLineBuffer built_buffer;

// The launcher ends the process when a line would pass the bound; here that is an outcome.
bool append_or_abort(CommandLineBuffer* buffer, const Utf16* argument) {
  std::jmp_buf landing;
  if (setjmp(landing) != 0) {
    expected_abort = nullptr;
    return false;
  }
  expected_abort = &landing;
  append_argument(buffer, argument);
  expected_abort = nullptr;
  return true;
}

bool join_or_abort(CommandLineBuffer* buffer, const std::vector<const Utf16*>& pointers) {
  std::jmp_buf landing;
  if (setjmp(landing) != 0) {
    expected_abort = nullptr;
    return false;
  }
  expected_abort = &landing;
  join_arguments(buffer, static_cast<int>(pointers.size()), pointers.data());
  expected_abort = nullptr;
  return true;
}

void check_split(const Text& line, const std::vector<Text>& arguments) {
  std::vector<Text> split;
  if (platform_split(line, &split)) FUZZ_REQUIRE(split == arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Text> arguments = decode_arguments(data, size);
  const Text& program = arguments[0];

  // Each argument alone: its written form, and the length the joined line must have.
  std::vector<Text> written;
  size_t expected_length = arguments.size() - 1;
  bool fits = true;
  for (const Text& argument : arguments) {
    single_buffer.units[0] = 0;
    if (!append_or_abort(&single_buffer, argument.c_str())) {
      FUZZ_REQUIRE(2 * argument.size() + 2 > COMMAND_LINE_MAX_TEXT_UNITS);
      fits = false;
      break;
    }
    Text form = text_from(single_buffer, 0);
    FUZZ_REQUIRE(form.size() >= argument.size() && form.size() <= 2 * argument.size() + 2);
    if (needs_quotes(argument)) {
      FUZZ_REQUIRE(form.size() >= 2 && form.front() == U16('"') && form.back() == U16('"'));
    } else {
      FUZZ_REQUIRE(form == argument);
    }
    if (&argument != &program) check_split(program + U16(' ') + form, {program, argument});
    expected_length += form.size();
    written.push_back(form);
  }
  fits = fits && expected_length <= COMMAND_LINE_MAX_TEXT_UNITS;

  std::vector<const Utf16*> pointers;
  for (const Text& argument : arguments) pointers.push_back(argument.c_str());
  make_dirty(&joined_buffer);
  FUZZ_REQUIRE(join_or_abort(&joined_buffer, pointers) == fits);
  if (!fits) return 0;
  Text joined = text_from(joined_buffer, 0);
  Text expected = written[0];
  for (size_t i = 1; i < written.size(); ++i) expected += U16(' ') + written[i];
  FUZZ_REQUIRE(joined == expected && joined.size() == expected_length);
  check_split(joined, arguments);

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
    end += written[i].size();
  }
  FUZZ_REQUIRE(text_from(built_buffer, 0) == joined);
  return 0;
}
