// What a reported failure asks of the screen. The launch hands its display to the report as a
// ReportScreen; every program but the stubs has none, and links the quiet show_if_unseen of
// report_screen_quiet.cpp, while the GUI stub links its own.
#pragma once

#include <cstddef>

#include "text/utf16.h"

// Before the message is written: whatever the first start shows goes for good (the progress
// window closed and its thread ended, the console's progress line erased), so that the message
// never shares the screen with it and no thread of it is left to hold the process up. `clear`
// is called with `display`; a report without a screen has `clear` null.
struct ReportScreen {
  void (*clear)(void* display);
  void* display;
};

constexpr ReportScreen NO_REPORT_SCREEN = {nullptr, nullptr};

inline void clear_screen_for_report(const ReportScreen& screen) {
  if (screen.clear != nullptr) screen.clear(screen.display);
}

// After: a message that may have reached no one. The GUI stub shows it in a message box titled
// with the application's name when neither its own stream nor standard error is a usable
// handle (a program started from the desktop has none). `stream` is the standard handle number
// the message went to; `text` is the message without its final line break. Returns once the
// box, if any, is closed.
void show_if_unseen(unsigned long stream, const Utf16* text, size_t length);
