// Scanners and indexers open a freshly written file for a moment, and our create, move or
// delete of it then fails with a sharing violation, or access denied where the file is held
// open for deleting. Such a failure is tried again, with growing waits, for about two seconds
// in all before it counts. Access denied at a path that is not an ordinary file (a folder
// standing where a file must go, a folder we may not write to) does not go away by waiting.
#pragma once

#include <cstdint>

#include "fs/file_system.h"
#include "text/utf16.h"

// The wait before try number `attempt` + 2 (the first retry follows attempt 0): 16 ms, doubling,
// seven waits, 2032 ms in all; 0 once the bound is reached.
constexpr uint32_t TRANSIENT_LOCK_RETRIES = 7;
constexpr uint32_t transient_lock_wait_ms(uint32_t attempt) {
  return attempt < TRANSIENT_LOCK_RETRIES ? 16u << attempt : 0;
}

// Call right after a create, move or delete of `path` (for a move, its target) failed with
// `failure`, with a counter that starts at 0 for that operation. When the failure may be a
// passing lock and the bound is not reached, waits and returns true: try again.
bool wait_out_transient_lock(FileSystem& file_system, uint32_t* attempt, const Utf16* path,
                             FsStatus failure);

// The same after a failed rename of a folder of our own: access denied there comes from a file
// inside that another process holds open for a moment, and goes away as well.
bool wait_out_transient_lock_on_folder(FileSystem& file_system, uint32_t* attempt,
                                       FsStatus failure);

// A delete of the file by name with the same bounded retry: FS_OK once it is gone (or was never
// there), else the last failure.
FsStatus delete_with_retry(FileSystem& file_system, const Utf16* path);
