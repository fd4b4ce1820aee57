#include "unpack/passing_lock.h"

#include <gtest/gtest.h>

namespace {

PathFacts facts_of(PathKind kind, uint32_t attributes = 0) {
  return {kind, attributes, 10, 133500000000000000ull, 1};
}

TEST(PassingLock, OnlyAFileHeldOpenIsWaitedOn) {
  struct Case {
    const char* what;
    FailureKind failure;
    PathFacts target;
    bool waited;
  };
  PathFacts behind_junction = facts_of(PathKind::file);
  behind_junction.through_link = true;
  const Case cases[] = {
      {"a sharing violation", FailureKind::sharing_violation, facts_of(PathKind::file), true},
      {"a sharing violation whatever stands there", FailureKind::sharing_violation,
       facts_of(PathKind::folder), true},
      {"a file held open for deleting", FailureKind::access_denied, facts_of(PathKind::file), true},
      {"a file behind a junction, held open", FailureKind::access_denied, behind_junction, true},
      // Denied for good, and waited on all the same.
      {"a read-only file", FailureKind::access_denied,
       facts_of(PathKind::file, PATH_ATTRIBUTE_READ_ONLY), true},
      {"something whose facts cannot be read", FailureKind::access_denied,
       facts_of(PathKind::unreadable), true},
      {"a folder in a file's place", FailureKind::access_denied, facts_of(PathKind::folder), false},
      {"a link in a file's place", FailureKind::access_denied, facts_of(PathKind::link), false},
      {"nothing there: a folder we may not write to", FailureKind::access_denied,
       facts_of(PathKind::absent), false},
      {"a file where a folder on the way should be", FailureKind::access_denied,
       facts_of(PathKind::parent_is_file), false},
      {"any other failure", FailureKind::other, facts_of(PathKind::file), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_may_pass(c.failure, c.target), c.waited);
  }
  EXPECT_TRUE(folder_failure_may_pass(FailureKind::sharing_violation));
  EXPECT_TRUE(folder_failure_may_pass(FailureKind::access_denied));
  EXPECT_FALSE(folder_failure_may_pass(FailureKind::other));
}

}  // namespace
