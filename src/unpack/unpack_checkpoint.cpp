#include "unpack/unpack_progress.h"

bool unpack_may_go_on(const UnpackProgress& progress) { return !unpack_stop_requested(progress); }
