// When the progress window is due, where its bar stands, that its parts fit at any DPI, and the
// console stub's line of progress.
#include "ui/progress_math.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgressMath, DueOnlyWhenFarFromTheEndAndTheBarStaysInRange) {
  constexpr uint64_t huge = UINT64_MAX;
  const struct {
    uint64_t done, total;
    bool due;
    uint32_t position;
  } cases[] = {
      {0, 0, false, PROGRESS_BAR_RANGE},  // nothing to unpack
      {0, 100, true, 0},
      {74, 100, true, 7400},
      {75, 100, false, 7500},  // three quarters: nearly done
      {100, 100, false, PROGRESS_BAR_RANGE},
      {150, 100, false, PROGRESS_BAR_RANGE},  // more counted than announced
      {huge / 2, huge, true, PROGRESS_BAR_RANGE / 2 - 1},
      {huge - 1, huge, false, PROGRESS_BAR_RANGE - 1},  // no overflow near the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    EXPECT_EQ(progress_window_due(c.done, c.total), c.due);
    EXPECT_EQ(progress_bar_position(c.done, c.total), c.position);
  }
}

// Taken again once the window is ready: an unpack whose rest, at its pace so far, would take
// less than the shortest worthwhile showing is not shown.
TEST(ProgressMath, StillDueOnlyWhenTheRestTakesLongEnough) {
  const uint64_t shortest = PROGRESS_SHORTEST_SHOWN_MS;
  const struct {
    uint64_t done, total, elapsed_ms;
    bool due;
  } cases[] = {
      {0, 100, 5000, true},               // no pace yet
      {50, 100, shortest, true},          // the rest takes as long as the part done
      {50, 100, shortest - 1, false},     // just under
      {10, 100, 700, true},               // 6.3 s to go
      {70, 100, 1400, false},             // 0.6 s to go
      {75, 100, 60000, false},            // nearly done, however slow
      {0, 0, 0, false},                   // nothing to unpack
      {1, UINT64_MAX, UINT64_MAX, true},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total) + " after " +
                 std::to_string(c.elapsed_ms) + " ms");
    EXPECT_EQ(progress_window_still_due(c.done, c.total, c.elapsed_ms), c.due);
  }
}

std::u16string console_line(const std::u16string& text, uint32_t percent, size_t columns,
                            size_t capacity = 64) {
  std::u16string out(capacity, u'#');
  size_t units = progress_console_line(text.c_str(), percent, columns, out.data(), capacity);
  EXPECT_EQ(out[units], u'\0');
  return out.substr(0, units);
}

TEST(ProgressMath, ConsoleLineFitsOneLineLessOneColumn) {
  const struct {
    std::u16string text;
    uint32_t percent;
    size_t columns;
    std::u16string line;
  } cases[] = {
      {u"Preparing Lumen", 0, 80, u"Preparing Lumen 0 %"},
      {u"Preparing Lumen", 42, 80, u"Preparing Lumen 42 %"},
      {u"Preparing Lumen", 100, 80, u"Preparing Lumen 100 %"},
      {u"Preparing Lumen", 250, 80, u"Preparing Lumen 100 %"},  // never past the whole
      {u"Preparing Lumen", 42, 21, u"Preparing Lumen 42 %"},    // exactly fits
      {u"Preparing Lumen", 42, 20, u"Preparing Lume 42 %"},     // cut by one
      {u"Preparing Lumen", 42, 6, u" 42 %"},                    // the percentage alone
      {u"Preparing Lumen", 42, 5, u""},                         // not even that
      {u"Preparing Lumen", 42, 0, u""},
      {u"ab\xD83D\xDE00", 7, 8, u"ab 7 %"},  // never half of a pair at the cut
      {u"ab\xD83D\xDE00", 7, 9, u"ab\xD83D\xDE00 7 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% in " + std::to_string(c.columns) + " columns");
    EXPECT_EQ(console_line(c.text, c.percent, c.columns), c.line);
  }
  // A buffer shorter than the line cuts it as a narrow console would.
  EXPECT_EQ(console_line(u"Preparing Lumen", 42, 80, 8), u"Pr 42 %");
}

bool inside(const LayoutBox& box, int width, int height) {
  return box.left >= 0 && box.top >= 0 && box.left + box.width <= width &&
         box.top + box.height <= height;
}

bool apart(const LayoutBox& a, const LayoutBox& b) {
  return a.left + a.width <= b.left || b.left + b.width <= a.left || a.top + a.height <= b.top ||
         b.top + b.height <= a.top;
}

TEST(ProgressMath, PartsFitApartAndGrowWithTheDpi) {
  int previous_width = 0;
  for (uint32_t dpi : {96u, 120u, 144u, 192u, 288u}) {
    for (bool icon : {true, false}) {
      SCOPED_TRACE(std::to_string(dpi) + (icon ? " with icon" : " without icon"));
      // A name of one line and a text of three, as measured at that DPI.
      int line = static_cast<int>(16 * dpi / 96);
      ProgressLayout layout = progress_layout(dpi, icon, line, 3 * line);
      const LayoutBox* parts[] = {&layout.name, &layout.text, &layout.bar, &layout.button};
      for (const LayoutBox* part : parts) {
        EXPECT_TRUE(inside(*part, layout.client_width, layout.client_height));
      }
      for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
          EXPECT_TRUE(apart(*parts[i], *parts[j])) << i << j;
        }
        if (icon) {
          EXPECT_TRUE(apart(layout.icon, *parts[i])) << i;
        }
      }
      if (icon) {
        EXPECT_TRUE(inside(layout.icon, layout.client_width, layout.client_height));
        EXPECT_GT(layout.client_width, previous_width);
        previous_width = layout.client_width;
      }
    }
  }
}

}  // namespace
