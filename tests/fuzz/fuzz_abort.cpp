#include "fuzz/fuzz_abort.h"

#include <cstdlib>

#include "diag/abort.h"

std::jmp_buf* expected_abort = nullptr;

// The code between the expectation and the abort holds nothing that needs destroying.
void process_abort() {
  if (expected_abort != nullptr) std::longjmp(*expected_abort, 1);
  std::abort();
}
