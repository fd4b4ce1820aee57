// Points in the life of the progress window's thread where a test build of the stub holds it
// until the test lets it on, so that a test reaches each of them by a step of its own. The
// shipped stub passes straight through (window_checkpoint.cpp).
#pragma once

#include <cstdint>

enum class WindowStage : uint32_t {
  deciding = 1,  // the thread has started; nothing of the window is loaded
  made = 2,      // its libraries are loaded and the window is made, not shown yet
};

// `stop`: the event that ends the window; a hold gives way to it.
void progress_window_checkpoint(WindowStage stage, void* stop);
