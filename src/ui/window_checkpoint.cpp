// A file of its own, so that a test build of the stub can put one that holds in its place.
#include "ui/window_checkpoint.h"

void progress_window_checkpoint(WindowStage, void*) {}
