// Whether a failed create, move or delete may be a passing lock worth waiting out
// (unpack/transient_lock.h), from the failure and the facts of what stands at its path. Pure,
// so that the host tests try every kind of thing in the way.
#pragma once

#include <cstdint>

#include "fs/path_facts.h"

enum class LockFailure : uint8_t {
  sharing_violation,  // another process holds the file open
  access_denied,      // held open for deleting, or not ours to write
  other,
};

// For a file at `target`: access denied passes only where an ordinary file stands (or one whose
// facts cannot be read); a folder or a link in the way, or nothing at all, stays as it is.
bool failure_may_pass(LockFailure failure, const PathFacts& target);
// For a rename of a folder of our own: access denied there comes from a file inside that
// another process holds open for a moment.
bool folder_failure_may_pass(LockFailure failure);
