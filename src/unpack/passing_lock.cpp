#include "unpack/passing_lock.h"

bool failure_may_pass(FailureKind failure, const PathFacts& target) {
  if (failure == FailureKind::sharing_violation) return true;
  if (failure != FailureKind::access_denied) return false;
  return target.kind == PathKind::file || target.kind == PathKind::unreadable;
}

bool folder_failure_may_pass(FailureKind failure) { return failure != FailureKind::other; }
