// Progress of a long pass on standard error, shown only to someone watching a terminal.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pack {

inline bool stderr_is_terminal() {
#if defined(_WIN32)
  return _isatty(2) != 0;
#else
  return isatty(2) != 0;
#endif
}

struct Progress {
  const char* what;
  bool shown;
  uint64_t total;
  int last_percent = -1;

  void show(uint64_t done) {
    if (!shown || total == 0) return;
    int percent = static_cast<int>(done * 100 / total);
    if (percent == last_percent) return;
    last_percent = percent;
    std::fprintf(stderr, "\r%s: %3d%% of %llu bytes", what, percent,
                 static_cast<unsigned long long>(total));
  }
  void finish() {
    if (shown && last_percent >= 0) std::fprintf(stderr, "\n");
  }
};

}  // namespace pack
