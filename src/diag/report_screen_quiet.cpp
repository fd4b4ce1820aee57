// Every program but the stubs has nothing on the screen and leaves its messages to the streams.
#include "diag/report_screen.h"

void clear_screen_for_report() {}

void show_if_unseen(unsigned long, const Utf16*, size_t) {}
