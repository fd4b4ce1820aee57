#include "unpack/unpack_progress.h"

bool unpack_may_go_on() { return !unpack_stop_requested(); }
