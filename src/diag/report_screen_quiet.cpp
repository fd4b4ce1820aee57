// Every program but the GUI stub leaves its messages to the streams.
#include "diag/report_screen.h"

void show_if_unseen(unsigned long, const Utf16*, size_t) {}
