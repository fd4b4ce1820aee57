// The console stub shows no window: its unpack runs as it always did.
#include "payload/payload.h"
#include "ui/progress_window.h"

void unpack_with_progress() { extract_payload(); }

void hand_over_to_child(void*, uint32_t) {}
