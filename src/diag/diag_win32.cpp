#include <windows.h>

#include <cstdlib>

#include "diag/abort.h"
#include "diag/decimal_digits.h"
#include "diag/diag.h"
#include "diag/failure.h"
#include "diag/report_screen.h"
#include "diag/system_text.h"
#include "diag/utf8_text.h"

namespace {

// The message being written: gathered as UTF-16 and handed to the stream whenever the buffer
// fills and at the end of the line. A console takes the UTF-16 as it is, so that it shows every
// character; a file or pipe gets UTF-8. A line feed goes out as CR LF, as the runtime's text
// mode wrote it, so that messages in plain ASCII come out as they always did. A missing or
// broken stream drops the message; the process still ends as it would.
struct MessageLine {
  DWORD which;
  HANDLE stream;
  bool console;
  size_t used;
  Utf16 units[512];
  // The whole message as composed, for a box where no stream reaches anyone: room for the
  // longest path and the words around it, and for any system text.
  size_t whole_used;
  Utf16 whole[8192];
};

void write_units(MessageLine& line, size_t count) {
  if (line.stream == nullptr || line.stream == INVALID_HANDLE_VALUE || count == 0) return;
  if (line.console) {
    DWORD written = 0;
    WriteConsoleW(line.stream, line.units, static_cast<DWORD>(count), &written, nullptr);
    return;
  }
  char bytes[sizeof line.units / sizeof line.units[0] * 3];
  size_t position = 0;
  while (position < count) {
    size_t length = encode_utf8(line.units, count, &position, bytes, sizeof bytes);
    const char* next = bytes;
    while (length > 0) {
      DWORD written = 0;
      if (!WriteFile(line.stream, next, static_cast<DWORD>(length), &written, nullptr) ||
          written == 0) {
        return;
      }
      next += written;
      length -= written;
    }
  }
}

// Writes out what the buffer holds; a high surrogate at its end waits for its other half.
void flush_line(MessageLine& line, bool whole) {
  size_t count = line.used;
  if (!whole && count > 0 && line.units[count - 1] >= 0xD800 && line.units[count - 1] <= 0xDBFF) {
    --count;
  }
  write_units(line, count);
  for (size_t i = count; i < line.used; ++i) line.units[i - count] = line.units[i];
  line.used -= count;
}

void emit_unit(MessageLine& line, Utf16 unit) {
  if (line.used == sizeof line.units / sizeof line.units[0]) flush_line(line, false);
  line.units[line.used++] = unit;
}

void put_unit(MessageLine& line, Utf16 unit) {
  if (line.whole_used < sizeof line.whole / sizeof line.whole[0]) {
    line.whole[line.whole_used++] = unit;
  }
  if (unit == U16('\n')) emit_unit(line, U16('\r'));
  emit_unit(line, unit);
}

void start_line(MessageLine& line, DWORD which, const ReportScreen& screen) {
  clear_screen_for_report(screen);
  line.which = which;
  line.whole_used = 0;
  line.stream = GetStdHandle(which);
  DWORD mode = 0;
  line.console = line.stream != nullptr && line.stream != INVALID_HANDLE_VALUE &&
                 GetConsoleMode(line.stream, &mode);
  line.used = 0;
}

void put_ascii(MessageLine& line, const char* text) {
  for (; *text != 0; ++text) put_unit(line, static_cast<Utf16>(static_cast<unsigned char>(*text)));
}

void put_text(MessageLine& line, const Utf16* text, size_t length) {
  for (size_t i = 0; i < length; ++i) put_unit(line, text[i]);
}

// A system text with `insert` in place of its first argument's inserts; without an insert the
// text stays as the system wrote it.
void put_system_text(MessageLine& line, const Utf16* text, size_t length, const Utf16* insert) {
  for (size_t i = 0; i < length;) {
    size_t units = insert != nullptr ? first_insert_units(text, length, i) : 0;
    if (units == 0) {
      put_unit(line, text[i++]);
      continue;
    }
    put_text(line, insert, utf16_length(insert));
    i += units;
  }
}

void put_decimal(MessageLine& line, uint32_t value) {
  char digits[DECIMAL_DIGITS_MAX];
  size_t count = decimal_digits(value, digits);
  for (size_t i = 0; i < count; ++i) put_unit(line, static_cast<Utf16>(digits[i]));
}

void end_line(MessageLine& line) {
  emit_unit(line, U16('\r'));
  emit_unit(line, U16('\n'));
  flush_line(line, true);
  show_if_unseen(line.which, line.whole, line.whole_used);
}

// Each report with the screen it clears first.

[[noreturn]] void report_plain(const ReportScreen& screen, const char* message) {
  // One message is written, and the process ends right after it.
  MessageLine line;
  start_line(line, STD_OUTPUT_HANDLE, screen);
  put_ascii(line, message);
  end_line(line);
  std::exit(2);
}

void report_system_error(const ReportScreen& screen, const char* message, uint32_t code,
                         const Utf16* insert) {
  // One message is written, and the process ends right after it.
  MessageLine line;
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  start_line(line, STD_ERROR_HANDLE, screen);
  put_ascii(line, message);
  put_ascii(line, " ([Error ");
  put_decimal(line, code);
  put_ascii(line, "] ");
  // The buffer belongs to the system and is not released: the process ends right after.
  if (length == 0 || text == nullptr) {
    put_ascii(line, "<unknown>");
  } else {
    put_system_text(line, text, trimmed_system_text_length(text, length), insert);
  }
  put_ascii(line, ")");
  end_line(line);
}

[[noreturn]] void report_system_error_and_end(const ReportScreen& screen, const char* message,
                                              uint32_t code, const Utf16* insert = nullptr) {
  report_system_error(screen, message, code, insert);
  std::exit(2);
}

[[noreturn]] void report_open_for_writing(const ReportScreen& screen, const Utf16* path) {
  // One message is written, and the process ends right after it.
  MessageLine line;
  start_line(line, STD_ERROR_HANDLE, screen);
  put_ascii(line, "Error, failed to open '");
  put_text(line, path, utf16_length(path));
  put_ascii(line, "' for writing.");
  end_line(line);
  std::exit(2);
}

[[noreturn]] void report_expand_spec(const ReportScreen& screen, const Utf16* template_text) {
  // One message is written, and the process ends right after it.
  MessageLine line;
  start_line(line, STD_ERROR_HANDLE, screen);
  put_ascii(line, "Error, couldn't runtime expand spec '");
  put_text(line, template_text, utf16_length(template_text));
  put_ascii(line, "'.");
  end_line(line);
  process_abort();
}

constexpr const char* DECODE_MESSAGE = "Error, couldn't decode attached data.";
constexpr const char* NO_HEADER_MESSAGE = "Error, couldn't find attached data header.";
constexpr const char* OUT_OF_MEMORY_MESSAGE = "Error, couldn't allocate memory.";
constexpr const char* UNPACK_FILE_MESSAGE = "Error, couldn't unpack file to target path.";
constexpr const char* LAUNCH_CHILD_MESSAGE = "Error, couldn't launch child";

[[noreturn]] void report_cancelled(const ReportScreen& screen) {
  clear_screen_for_report(screen);
  std::exit(static_cast<int>(CANCELLED_STATUS));
}

}  // namespace

// The routines called outside the launch's one exit have no screen of the launch to clear.

void fatal_plain(const char* message) { report_plain(NO_REPORT_SCREEN, message); }

void print_system_error(const char* message, uint32_t code, const Utf16* insert) {
  report_system_error(NO_REPORT_SCREEN, message, code, insert);
}

void fatal_system_error(const char* message, uint32_t code, const Utf16* insert) {
  report_system_error_and_end(NO_REPORT_SCREEN, message, code, insert);
}

void fatal_open_for_writing(const Utf16* path) { report_open_for_writing(NO_REPORT_SCREEN, path); }

void fatal_expand_spec(const Utf16* template_text) {
  report_expand_spec(NO_REPORT_SCREEN, template_text);
}

void fatal_unpack_file() {
  DWORD code = GetLastError();
  fatal_system_error(UNPACK_FILE_MESSAGE, code);
}

void fatal_decode() { fatal_plain(DECODE_MESSAGE); }

void fatal_no_header() { fatal_plain(NO_HEADER_MESSAGE); }

void fatal_out_of_memory() { fatal_plain(OUT_OF_MEMORY_MESSAGE); }

void fatal_launch_child(uint32_t code, const Utf16* program) {
  fatal_system_error(LAUNCH_CHILD_MESSAGE, code, program);
}

void end_cancelled() { report_cancelled(NO_REPORT_SCREEN); }

void end_with_failure(const Failure& failure, const ReportScreen& screen) {
  switch (failure.kind) {
    case FailureKind::none:
      break;
    case FailureKind::signal_handler:
      report_plain(screen, "Error, failed to register signal handler.");
    case FailureKind::expand_spec:
      report_expand_spec(screen, failure.text);
    case FailureKind::no_header:
      report_plain(screen, NO_HEADER_MESSAGE);
    case FailureKind::decode:
      report_plain(screen, DECODE_MESSAGE);
    case FailureKind::out_of_memory:
      report_plain(screen, OUT_OF_MEMORY_MESSAGE);
    case FailureKind::open_for_writing:
      report_open_for_writing(screen, failure.text);
    case FailureKind::unpack_file:
      report_system_error_and_end(screen, UNPACK_FILE_MESSAGE, failure.code);
    case FailureKind::launch_child:
      report_system_error_and_end(screen, LAUNCH_CHILD_MESSAGE, failure.code, failure.text);
    case FailureKind::cancelled:
      report_cancelled(screen);
  }
  process_abort();
}
