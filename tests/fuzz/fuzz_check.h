// Invariants of the fuzz targets. A broken one ends the run the way libFuzzer records a crash,
// with the condition and its place on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_invariant_broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_REQUIRE(condition)                                              \
  do {                                                                       \
    if (!(condition)) fuzz_invariant_broken(#condition, __FILE__, __LINE__); \
  } while (0)

// Every target: libFuzzer calls it directly; the replay program calls it for each corpus file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
