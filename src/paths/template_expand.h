// Path templates: "{KEY}" placeholders replaced by values of the platform, the build-time
// settings and per-run values. Free of Win32; the platform's answers come through
// template_platform.h.
#pragma once

#include <cstddef>

#include "text/utf16.h"

// Expands `template_text` into `output` (capacity in units, terminator included). False on a
// failure the caller reports; values that do not fit end the process.
bool expand_path_template(Utf16* output, const Utf16* template_text, size_t capacity);
// Appends the shell folder `csidl` to the text in `output`; false when the platform has none.
bool append_known_folder(Utf16* output, int csidl, size_t capacity);
