#include "diag/abort.h"

namespace {
// The fail-fast code that the system reports for a fatal application exit.
constexpr unsigned FAST_FAIL_FATAL_APP_EXIT = 7;
}  // namespace

void process_abort() {
  // The compiler intrinsic for a fail-fast is missing from our headers; it is this interrupt
  // with the code in ECX, which the system turns into status 0xC0000409.
  asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  __builtin_unreachable();
}
