#include "env/env_name.h"

#include <cstdlib>

#include "diag/abort.h"

void widen_ascii(const char* text, Utf16* output, size_t capacity) {
  size_t length = 0;
  for (; text[length] != 0; ++length) {
    if (length + 1 >= capacity) process_abort();
    wchar_t unit = 0;
    // Converting one byte on its own: anything but one byte in, one unit out is refused.
    // Only the main sequence widens names (environment, templates); the launcher's other
    // threads write, decode, draw and clean up.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (std::mbtowc(&unit, &text[length], 1) != 1) process_abort();
    output[length] = static_cast<Utf16>(unit);
    if (static_cast<wchar_t>(output[length]) != unit) process_abort();
  }
  if (capacity == 0) process_abort();
  output[length] = 0;
}
