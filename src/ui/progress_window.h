// The first start as a user sees it. In the GUI stub a long unpack shows a window with the
// application's icon and name, a line of text, a bar and Cancel; the console stub links the
// version without a window, which only unpacks.
#pragma once

#include <cstdint>

// Unpacks the payload (extract_payload). When the unpack runs long, a window shows how far it
// has come; Cancel there ends the process with CANCELLED_STATUS, before any child starts, with
// the files completed so far in place.
void unpack_with_progress();

// Right after the child has started: while the window is up, lets the child take the
// foreground, waits (bounded) until its first window is ready for input, and closes ours.
void hand_over_to_child(void* child_process, uint32_t child_id);
