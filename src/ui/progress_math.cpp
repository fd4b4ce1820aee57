/*
 * Turns byte counts, elapsed time and DPI into decisions, positions and sizes, using its arguments
 * alone and keeping no state. Products of 64-bit counts are widened to 128 bits so that they
 * cannot overflow. Layout takes two steps: the caller measures its text at the width
 * progress_text_width gives, then passes the heights to progress_layout.
 */
#include "ui/progress_math.h"

namespace {

// Sizes in device-independent pixels, after the desktop's own dialogs.
constexpr int MARGIN = 16;
constexpr int ICON_SIZE = 32;
constexpr int ICON_GAP = 12;
constexpr int TEXT_WIDTH = 340;
constexpr int LINE_GAP = 4;
constexpr int SECTION_GAP = 14;
constexpr int BAR_HEIGHT = 16;
constexpr int BUTTON_WIDTH = 88;
constexpr int BUTTON_HEIGHT = 26;

// Adding 48, half of 96, rounds to the nearest pixel: 14 at 120 DPI is 1728 / 96 = 18.
int scaled(int dips, uint32_t dpi) {
  return static_cast<int>((static_cast<int64_t>(dips) * dpi + 48) / 96);
}

}  // namespace

bool progress_window_due(uint64_t done, uint64_t total) {
  if (total == 0) return false;
  return static_cast<unsigned __int128>(done) * 4 < static_cast<unsigned __int128>(total) * 3;
}

bool progress_window_still_due(uint64_t done, uint64_t total, uint64_t elapsed_ms) {
  // Passing this also means done < total, so the subtraction below cannot wrap.
  if (!progress_window_due(done, total)) return false;
  if (done == 0) return true;
  // remaining time = elapsed * (total - done) / done, compared without dividing.
  return static_cast<unsigned __int128>(elapsed_ms) * (total - done) >=
         static_cast<unsigned __int128>(PROGRESS_SHORTEST_SHOWN_MS) * done;
}

uint32_t progress_bar_position(uint64_t done, uint64_t total) {
  if (total == 0 || done >= total) return PROGRESS_BAR_RANGE;
  // Rounds down, so the bar is full only once done reaches total.
  return static_cast<uint32_t>(static_cast<unsigned __int128>(done) * PROGRESS_BAR_RANGE / total);
}

size_t progress_console_line(const Utf16* text, uint32_t percent, size_t columns, Utf16* out,
                             size_t capacity) {
  if (percent > 100) percent = 100;
  Utf16 tail[8];
  size_t tail_units = 0;
  tail[tail_units++] = U16(' ');
  if (percent >= 100) tail[tail_units++] = U16('1');
  // The second % 10 drops the hundreds, so 100 gives a 0 here.
  if (percent >= 10) tail[tail_units++] = static_cast<Utf16>(U16('0') + percent / 10 % 10);
  tail[tail_units++] = static_cast<Utf16>(U16('0') + percent % 10);
  tail[tail_units++] = U16(' ');
  tail[tail_units++] = U16('%');
  if (capacity == 0) return 0;
  size_t room = columns > 0 ? columns - 1 : 0;
  if (room > capacity - 1) room = capacity - 1;
  // A percentage that does not fit whole is left out entirely; this also keeps room - tail_units
  // from wrapping.
  if (room < tail_units) {
    out[0] = 0;
    return 0;
  }
  size_t used = 0;
  for (; text[used] != 0 && used < room - tail_units; ++used) out[used] = text[used];
  // Never half of a pair at the cut.
  if (text[used] != 0 && used > 0 && out[used - 1] >= 0xD800 && out[used - 1] <= 0xDBFF) --used;
  for (size_t i = 0; i < tail_units; ++i) out[used++] = tail[i];
  out[used] = 0;
  return used;
}

int progress_text_width(uint32_t dpi) { return scaled(TEXT_WIDTH, dpi); }

ProgressLayout progress_layout(uint32_t dpi, bool has_icon, int name_height, int text_height) {
  ProgressLayout layout{};
  int margin = scaled(MARGIN, dpi);
  int icon = has_icon ? scaled(ICON_SIZE, dpi) : 0;
  int text_left = margin + (has_icon ? icon + scaled(ICON_GAP, dpi) : 0);
  int text_width = progress_text_width(dpi);
  layout.icon = {margin, margin, icon, icon};
  layout.name = {text_left, margin, text_width, name_height};
  layout.text = {text_left, margin + name_height + scaled(LINE_GAP, dpi), text_width, text_height};
  int block_bottom = layout.text.top + text_height;
  // The bar goes below the lower of text and icon, so a short text cannot pull it over the icon.
  if (margin + icon > block_bottom) block_bottom = margin + icon;
  layout.bar = {text_left, block_bottom + scaled(SECTION_GAP, dpi), text_width,
                scaled(BAR_HEIGHT, dpi)};
  layout.client_width = text_left + text_width + margin;
  int button_width = scaled(BUTTON_WIDTH, dpi);
  // Right-aligned with the bar: at 96 DPI with an icon, 416 - 16 - 88 = 312, and both end at 400.
  layout.button = {layout.client_width - margin - button_width,
                   layout.bar.top + layout.bar.height + scaled(SECTION_GAP, dpi), button_width,
                   scaled(BUTTON_HEIGHT, dpi)};
  layout.client_height = layout.button.top + layout.button.height + margin;
  return layout;
}
