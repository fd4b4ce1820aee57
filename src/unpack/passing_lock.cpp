#include "unpack/passing_lock.h"

bool failure_may_pass(LockFailure failure, const PathFacts& target) {
  if (failure == LockFailure::sharing_violation) return true;
  if (failure != LockFailure::access_denied) return false;
  return target.kind == PathKind::file || target.kind == PathKind::unreadable;
}

bool folder_failure_may_pass(LockFailure failure) { return failure != LockFailure::other; }
