// When the progress window is due, where its bar stands, and that its parts fit at any DPI.
#include "ui/progress_math.h"

#include <gtest/gtest.h>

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
