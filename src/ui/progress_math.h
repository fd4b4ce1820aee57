// The arithmetic of the progress window, apart from the window: when it is due, where its bar
// stands and where its parts go at a given DPI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

// How long an unpack runs before a window is considered at all.
constexpr uint32_t PROGRESS_SHOW_AFTER_MS = 500;
// A window that would stay up for less than this is not worth showing.
constexpr uint32_t PROGRESS_SHORTEST_SHOWN_MS = 1000;
// The bar's range: fine enough that a gigabyte moves it every few hundred kilobytes.
constexpr uint32_t PROGRESS_BAR_RANGE = 10000;

// Whether an unpack that has run PROGRESS_SHOW_AFTER_MS is still far enough from its end to be
// worth a window: under three quarters of its bytes handled. An empty one never is.
bool progress_window_due(uint64_t done, uint64_t total);

// The same decision taken again once the window is ready to show, `elapsed_ms` after the
// unpack began: still due, and the rest of the unpack, at the pace it has kept so far, takes at
// least PROGRESS_SHORTEST_SHOWN_MS. An unpack with nothing done yet has set no pace and is
// shown.
bool progress_window_still_due(uint64_t done, uint64_t total, uint64_t elapsed_ms);

// The bar's position, 0 to PROGRESS_BAR_RANGE; a count beyond the total stands at the end.
uint32_t progress_bar_position(uint64_t done, uint64_t total);

// The console stub's line of progress: `text`, a space and the percentage ("... 42 %"), in at
// most `columns` - 1 units (a full line would wrap, and the next rewrite would start a line too
// low): the text is cut to make room. Written to `out` (`capacity` units, terminator included);
// returns the units written.
size_t progress_console_line(const Utf16* text, uint32_t percent, size_t columns, Utf16* out,
                             size_t capacity);

struct LayoutBox {
  int left, top, width, height;
};

// The window's parts in pixels of a monitor of `dpi` (96 is 100 %), for a name and a text line
// of the given measured heights, the text wrapped at `text_width`.
struct ProgressLayout {
  int client_width, client_height;
  LayoutBox icon, name, text, bar, button;
};
// The width the text line is wrapped at, before it is measured.
int progress_text_width(uint32_t dpi);
ProgressLayout progress_layout(uint32_t dpi, bool has_icon, int name_height, int text_height);
