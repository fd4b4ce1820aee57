// The console stub's first start: the unpack as it always ran and, when it runs long and
// standard error is a console, one line there that says how far it has come. The line is
// rewritten in place and erased once the unpack ends, or before a failure's message is
// written, so that what follows starts on a clean line. A redirected standard error gets
// nothing: a log or a pipe wants no carriage returns.
#include <windows.h>

#include "diag/diag.h"
#include "diag/report_screen.h"
#include "image/settings.h"
#include "ui/progress_math.h"
#include "ui/progress_window.h"
#include "unpack/payload.h"
#include "unpack/unpack_progress.h"

namespace {

constexpr DWORD LINE_UPDATE_MS = 250;

HANDLE console = nullptr;
HANDLE line_over = nullptr;
HANDLE line_thread = nullptr;
DWORD line_thread_id = 0;
// Touched by the line's thread alone: the units now on the line, for the next rewrite to cover.
DWORD line_units = 0;
Utf16 line[TEXT_SETTING_UNITS + 16];
Utf16 blank[TEXT_SETTING_UNITS + 16];

void write_units(const Utf16* units, DWORD count) {
  DWORD written = 0;
  if (count > 0) WriteConsoleW(console, units, count, &written, nullptr);
}

// From the start of the line: `count` units of `units`, then blanks over what is left of the
// line before.
void rewrite_line(const Utf16* units, DWORD count) {
  write_units(U16("\r"), 1);
  write_units(units, count);
  if (line_units > count) {
    write_units(blank, line_units - count);
    write_units(U16("\r"), 1);
    write_units(units, count);
  }
  line_units = count;
}

void show_percent(uint32_t percent) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  size_t columns = GetConsoleScreenBufferInfo(console, &screen) && screen.dwSize.X > 0
                       ? static_cast<size_t>(screen.dwSize.X)
                       : 80;
  size_t count = progress_console_line(embedded_descriptor().progress_text, percent, columns, line,
                                       sizeof line / sizeof line[0]);
  rewrite_line(line, static_cast<DWORD>(count));
}

DWORD WINAPI line_thread_main(void*) {
  if (WaitForSingleObject(line_over, PROGRESS_SHOW_AFTER_MS) != WAIT_TIMEOUT) return 0;
  if (!progress_window_due(unpack_bytes_done(), unpack_bytes_total())) return 0;
  for (size_t i = 0; i < sizeof blank / sizeof blank[0]; ++i) blank[i] = U16(' ');
  uint32_t shown = UINT32_MAX;
  do {
    uint32_t percent = progress_bar_position(unpack_bytes_done(), unpack_bytes_total()) /
                       (PROGRESS_BAR_RANGE / 100);
    if (percent != shown) show_percent(percent);
    shown = percent;
  } while (WaitForSingleObject(line_over, LINE_UPDATE_MS) == WAIT_TIMEOUT);
  rewrite_line(U16(""), 0);
  return 0;
}

void start_line_thread() {
  console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    return;
  }
  line_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (line_over != nullptr) {
    line_thread = CreateThread(nullptr, 0, line_thread_main, nullptr, 0, &line_thread_id);
  }
}

// The line is erased once this returns.
void end_line_thread() {
  if (line_thread == nullptr || GetCurrentThreadId() == line_thread_id) return;
  SetEvent(line_over);
  WaitForSingleObject(line_thread, INFINITE);
  CloseHandle(line_thread);
  line_thread = nullptr;
}

}  // namespace

Failure unpack_with_progress(Payload& payload) {
  unpack_progress_begin(table_content_bytes(payload.header));
  if (!(embedded_descriptor().options & DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW)) {
    start_line_thread();
  }
  // A failure is reported with the line still there: the report erases it first.
  Failure failure = extract_payload(payload);
  if (failed(failure)) return failure;
  bool complete = finish_unpack();
  end_line_thread();
  if (!complete) return failure_of(FailureKind::cancelled);
  return NO_FAILURE;
}

void hand_over_to_child(void*, uint32_t, const Utf16*) {}

void clear_screen_for_report() { end_line_thread(); }

// The console stub's messages are left to its streams.
void show_if_unseen(unsigned long, const Utf16*, size_t) {}
