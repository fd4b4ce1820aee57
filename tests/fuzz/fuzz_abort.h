// The launcher's abort, as a fuzz target sees it: while `expected_abort` is set, the abort jumps
// there instead of ending the process, so that a target can check that the launcher ends where
// it must. Unexpected, it ends the run like any crash.
#pragma once

#include <csetjmp>

extern std::jmp_buf* expected_abort;
