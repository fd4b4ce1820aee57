// Every program but the GUI stub leaves its messages to the streams. The GUI stub links the
// box of unseen_box_win32.cpp in its place.
#include "diag/unseen_message.h"

void show_if_unseen(unsigned long, const Utf16*, size_t) {}
