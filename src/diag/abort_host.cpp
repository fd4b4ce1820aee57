/*
 * Ends the process through std::abort, which runs no exit handlers.
 */
#include <cstdlib>

#include "diag/abort.h"

void process_abort() { std::abort(); }
