// A message that may have reached no one. The GUI stub shows it in a message box titled with
// the application's name when neither its own stream nor standard error is a usable handle (a
// program started from the desktop has none); everything else leaves it to the streams.
#pragma once

#include <cstddef>

#include "text/utf16.h"

// `stream` is the standard handle number the message went to; `text` is the message without its
// final line break. Returns once the box, if any, is closed.
void show_if_unseen(unsigned long stream, const Utf16* text, size_t length);
