// The arithmetic of the progress window, apart from the window: when it is due, where its bar
// stands and where its parts go at a given DPI.
#pragma once

#include <cstdint>

// How long an unpack runs before a window is considered at all.
constexpr uint32_t PROGRESS_SHOW_AFTER_MS = 500;
// The bar's range: fine enough that a gigabyte moves it every few hundred kilobytes.
constexpr uint32_t PROGRESS_BAR_RANGE = 10000;

// Whether an unpack that has run PROGRESS_SHOW_AFTER_MS is still far enough from its end to be
// worth a window: under three quarters of its bytes handled. An empty one never is.
bool progress_window_due(uint64_t done, uint64_t total);

// The bar's position, 0 to PROGRESS_BAR_RANGE; a count beyond the total stands at the end.
uint32_t progress_bar_position(uint64_t done, uint64_t total);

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
