// The console stub shows no window: its unpack runs as it always did.
#include "ui/progress_window.h"
#include "unpack/payload.h"

void unpack_with_progress() { extract_payload(); }

void hand_over_to_child(void*, uint32_t) {}
