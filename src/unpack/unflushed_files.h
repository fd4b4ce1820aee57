// The mark of files not yet known to be on the disk (unpack/flush_marker.h), kept in the target
// folder for every template.
#pragma once

#include "unpack/payload.h"

// Before the probe: removes a mark that has settled; true when every file's content must be
// checked, because the mark comes from an earlier boot or cannot be read.
bool settle_flush_marker_before_probe(Payload& payload);
// After a start wrote files into the folder: the mark, with the time the writing ended; nothing
// where the unpack published its folder built aside with the mark already.
void leave_flush_marker(Payload& payload);
// Before the first file of an unpack is moved into a folder that stands: the mark, so that
// files placed by a start that then fails, is killed or loses the power carry it too. A mark
// found asking for every file to be checked stays as it is. The writer's thread calls it; the
// main thread reads the mark's state only once the writer has ended.
void mark_before_placing(Payload& payload);
// Where the mark was left or found this run, and still stands: removes it when the writing
// ended a minute or more ago in this boot. For the launcher's end, after a child that ran long.
void settle_flush_marker_at_exit(Payload& payload);
// Removes the mark after a full check that found every file right.
void remove_flush_marker(Payload& payload);
