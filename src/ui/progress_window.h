// The first start as a user sees it. In the GUI stub a long unpack shows a window with the
// application's icon and name, a line of text, a bar and Cancel; the console stub writes a line
// of progress to a console instead. Either goes before a failure's message is written (the
// report clears the ReportScreen that report_screen_of gives), so the message is the one thing
// left.
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "diag/report_screen.h"
#include "text/utf16.h"
#include "ui/progress_display.h"
#include "unpack/payload.h"

// Unpacks the payload (extract_payload). When the unpack runs long, it shows how far it has
// come; Cancel in the window fails the unpack as cancelled (the process then ends with
// CANCELLED_STATUS, before any child starts), with the files completed so far in place. A
// failure comes back with the window or the line still shown: its report ends them.
Failure unpack_with_progress(ProgressDisplay& display, Payload& payload);

// Right after the child (`program`) has started: while the window is up, lets the child take
// the foreground, waits (bounded) until its first window is ready for input, unless it is a
// console program, and closes ours.
void hand_over_to_child(ProgressDisplay& display, void* child_process, uint32_t child_id,
                        const Utf16* program);

// For the report of a failure: ends what `display` shows before the message.
ReportScreen report_screen_of(ProgressDisplay& display);
