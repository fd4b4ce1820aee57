// A damaged unpack heals itself: after a power cut (a mark of unflushed files from an earlier
// boot) and when the child cannot even load. Both make the full check, which rewrites every
// file whose content is not the table's; a child that could not load is started once more,
// and only when the check rewrote something.
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "launcher/child.h"
#include "launcher/launch.h"

// Before the probe: true when the probe and the extraction must check every file's content.
bool check_every_file_first(Launch& launch);
// After the unpack: the mark of unflushed files, left where files were written, removed where a
// full check found every file right.
void mark_unflushed_files(Launch& launch, bool cache_hit, bool checked_every_file);
// Starts the child; where the system refuses its image, heals the unpack and tries once more.
// A failure comes back as start_child's does.
Failure start_child_healing(Launch& launch, StartedChild* child);
// Waits for the child and gives its exit status; where it ended at once because a module could
// not load, heals the unpack and, where that rewrote a file, starts it once more and waits for
// that one.
Failure wait_for_child_healing(Launch& launch, uint32_t* exit_code);
// At the end: the mark goes once the writing is a minute old.
void settle_unflushed_files(Launch& launch);
