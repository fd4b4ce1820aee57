// The console stub's first start: the unpack as it always ran and, when it runs long and
// standard error is a console, one line there that says how far it has come. The line is
// rewritten in place and erased once the unpack ends, or before a failure's message is
// written, so that what follows starts on a clean line. A redirected standard error gets
// nothing: a log or a pipe wants no carriage returns.
#include <windows.h>

#include "diag/diag.h"
#include "diag/report_screen.h"
#include "image/settings.h"
#include "ui/progress_display.h"
#include "ui/progress_math.h"
#include "ui/progress_window.h"
#include "unpack/payload.h"
#include "unpack/unpack_progress.h"

namespace {

constexpr DWORD LINE_UPDATE_MS = 250;

void write_units(const ProgressLine& l, const Utf16* units, DWORD count) {
  DWORD written = 0;
  if (count > 0) WriteConsoleW(l.console, units, count, &written, nullptr);
}

// From the start of the line: `count` units of `units`, then blanks over what is left of the
// line before.
void rewrite_line(ProgressLine& l, const Utf16* units, DWORD count) {
  write_units(l, U16("\r"), 1);
  write_units(l, units, count);
  if (l.units > count) {
    write_units(l, l.blank, l.units - count);
    write_units(l, U16("\r"), 1);
    write_units(l, units, count);
  }
  l.units = count;
}

void show_percent(ProgressLine& l, uint32_t percent) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  size_t columns = GetConsoleScreenBufferInfo(l.console, &screen) && screen.dwSize.X > 0
                       ? static_cast<size_t>(screen.dwSize.X)
                       : 80;
  size_t count = progress_console_line(embedded_descriptor().progress_text, percent, columns,
                                       l.line, sizeof l.line / sizeof l.line[0]);
  rewrite_line(l, l.line, static_cast<DWORD>(count));
}

// `parameter`: the line's object, which the thread has for its life.
DWORD WINAPI line_thread_main(void* parameter) {
  ProgressLine& l = *static_cast<ProgressLine*>(parameter);
  if (WaitForSingleObject(l.line_over, PROGRESS_SHOW_AFTER_MS) != WAIT_TIMEOUT) return 0;
  if (!progress_window_due(unpack_bytes_done(*l.progress), unpack_bytes_total(*l.progress))) {
    return 0;
  }
  for (size_t i = 0; i < sizeof l.blank / sizeof l.blank[0]; ++i) l.blank[i] = U16(' ');
  uint32_t shown = UINT32_MAX;
  do {
    uint32_t percent =
        progress_bar_position(unpack_bytes_done(*l.progress), unpack_bytes_total(*l.progress)) /
        (PROGRESS_BAR_RANGE / 100);
    if (percent != shown) show_percent(l, percent);
    shown = percent;
  } while (WaitForSingleObject(l.line_over, LINE_UPDATE_MS) == WAIT_TIMEOUT);
  rewrite_line(l, U16(""), 0);
  return 0;
}

void start_line_thread(ProgressLine& l) {
  l.console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (l.console == nullptr || l.console == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(l.console, &mode)) {
    return;
  }
  l.line_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (l.line_over != nullptr) {
    l.thread = CreateThread(nullptr, 0, line_thread_main, &l, 0, &l.thread_id);
  }
}

// The line is erased once this returns.
void end_line_thread(ProgressLine& l) {
  if (l.thread == nullptr || GetCurrentThreadId() == l.thread_id) return;
  SetEvent(l.line_over);
  WaitForSingleObject(l.thread, INFINITE);
  CloseHandle(l.thread);
  l.thread = nullptr;
}

void end_line_for_report(void* display) {
  end_line_thread(static_cast<ProgressDisplay*>(display)->line);
}

}  // namespace

Failure unpack_with_progress(ProgressDisplay& display, Payload& payload) {
  unpack_progress_begin(&payload.progress, table_content_bytes(payload.header));
  display.line.progress = &payload.progress;
  if (!(embedded_descriptor().options & DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW)) {
    start_line_thread(display.line);
  }
  // A failure is reported with the line still there: the report erases it first.
  Failure failure = extract_payload(payload);
  if (failed(failure)) return failure;
  bool complete = finish_unpack(&payload.progress);
  end_line_thread(display.line);
  if (!complete) return failure_of(FailureKind::cancelled);
  return NO_FAILURE;
}

void hand_over_to_child(ProgressDisplay&, void*, uint32_t, const Utf16*) {}

ReportScreen report_screen_of(ProgressDisplay& display) { return {end_line_for_report, &display}; }
