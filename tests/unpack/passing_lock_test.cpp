#include "unpack/passing_lock.h"

#include <gtest/gtest.h>

namespace {

PathFacts facts_of(PathKind kind, uint32_t attributes = 0) {
  return {kind, attributes, 10, 133500000000000000ull, 1};
}

TEST(PassingLock, OnlyAFileHeldOpenIsWaitedOn) {
  struct Case {
    const char* what;
    LockFailure failure;
    PathFacts target;
    bool waited;
  };
  PathFacts behind_junction = facts_of(PathKind::file);
  behind_junction.through_link = true;
  const Case cases[] = {
      {"a sharing violation", LockFailure::sharing_violation, facts_of(PathKind::file), true},
      {"a sharing violation whatever stands there", LockFailure::sharing_violation,
       facts_of(PathKind::folder), true},
      {"a file held open for deleting", LockFailure::access_denied, facts_of(PathKind::file), true},
      {"a file behind a junction, held open", LockFailure::access_denied, behind_junction, true},
      // Denied for good, and waited on all the same.
      {"a read-only file", LockFailure::access_denied,
       facts_of(PathKind::file, PATH_ATTRIBUTE_READ_ONLY), true},
      {"something whose facts cannot be read", LockFailure::access_denied,
       facts_of(PathKind::unreadable), true},
      {"a folder in a file's place", LockFailure::access_denied, facts_of(PathKind::folder), false},
      {"a link in a file's place", LockFailure::access_denied, facts_of(PathKind::link), false},
      {"nothing there: a folder we may not write to", LockFailure::access_denied,
       facts_of(PathKind::absent), false},
      {"a file where a folder on the way should be", LockFailure::access_denied,
       facts_of(PathKind::parent_is_file), false},
      {"any other failure", LockFailure::other, facts_of(PathKind::file), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_may_pass(c.failure, c.target), c.waited);
  }
  EXPECT_TRUE(folder_failure_may_pass(LockFailure::sharing_violation));
  EXPECT_TRUE(folder_failure_may_pass(LockFailure::access_denied));
  EXPECT_FALSE(folder_failure_may_pass(LockFailure::other));
}

}  // namespace
