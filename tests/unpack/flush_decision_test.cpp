#include "unpack/flush_decision.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t SECOND = 10000000;
constexpr uint64_t BOOT = 134000000000000000ull;
constexpr uint64_t WRITTEN = BOOT + 3600 * SECOND;

TEST(FlushDecision, BeforeTheProbeTheMarkSaysWhetherEveryFileIsChecked) {
  struct Case {
    const char* what;
    bool path_fits;
    MarkReading reading;
    FlushMarker marker;
    uint64_t boot;
    uint64_t now;
    MarkBeforeProbe decision;
  };
  const FlushMarker marker = {BOOT, WRITTEN};
  const FlushMarker none = {0, 0};
  const Case cases[] = {
      {"no mark", true, MarkReading::absent, none, BOOT, WRITTEN, MarkBeforeProbe::nothing},
      {"a path too long for the mark", false, MarkReading::cannot_open, none, BOOT, WRITTEN,
       MarkBeforeProbe::nothing},
      {"a folder under the mark's name", true, MarkReading::cannot_open, none, BOOT, WRITTEN,
       MarkBeforeProbe::check_unreadable},
      {"a mark held open without sharing", true, MarkReading::cannot_open, none, BOOT, WRITTEN,
       MarkBeforeProbe::check_unreadable},
      {"a mark cut short", true, MarkReading::damaged, none, BOOT, WRITTEN,
       MarkBeforeProbe::check_damaged},
      {"written just now", true, MarkReading::whole, marker, BOOT, WRITTEN + SECOND,
       MarkBeforeProbe::hold},
      {"written a minute ago", true, MarkReading::whole, marker, BOOT, WRITTEN + 60 * SECOND,
       MarkBeforeProbe::remove},
      {"written in an earlier boot", true, MarkReading::whole, marker, BOOT + 7200 * SECOND,
       WRITTEN + 7300 * SECOND, MarkBeforeProbe::check_earlier_boot},
      {"a clock set back since the writing", true, MarkReading::whole, marker, BOOT,
       WRITTEN - 60 * SECOND, MarkBeforeProbe::hold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MarkBeforeProbe decision =
        flush_mark_before_probe(c.path_fits, c.reading, c.marker, c.boot, c.now);
    EXPECT_EQ(decision, c.decision);
    bool check = c.decision == MarkBeforeProbe::check_unreadable ||
                 c.decision == MarkBeforeProbe::check_damaged ||
                 c.decision == MarkBeforeProbe::check_earlier_boot;
    EXPECT_EQ(mark_asks_full_check(decision), check);
  }
}

TEST(FlushDecision, AfterTheUnpackAMarkIsLeftWhereFilesWereWritten) {
  struct Case {
    const char* what;
    bool cache_hit;
    bool checked_every_file;
    MarkAfterUnpack decision;
  };
  const Case cases[] = {
      {"a warm start", true, false, MarkAfterUnpack::untouched},
      {"a full check that found every file right", true, true, MarkAfterUnpack::remove},
      {"files written", false, false, MarkAfterUnpack::leave},
      {"files rewritten by a full check", false, true, MarkAfterUnpack::leave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flush_mark_after_unpack(c.cache_hit, c.checked_every_file), c.decision);
  }
}

TEST(FlushDecision, AtTheEndOnlyAStandingMarkThatSettledGoes) {
  struct Case {
    const char* what;
    bool standing;
    uint64_t boot;
    uint64_t now;
    bool goes;
  };
  const Case cases[] = {
      {"a child that ran a minute", true, BOOT, WRITTEN + 60 * SECOND, true},
      {"a child that ended at once", true, BOOT, WRITTEN + 2 * SECOND, false},
      {"no mark left or found", false, BOOT, WRITTEN + 600 * SECOND, false},
      {"the boot time read as another boot's", true, BOOT + 60 * SECOND, WRITTEN + 60 * SECOND,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flush_mark_goes_at_exit(c.standing, {BOOT, WRITTEN}, c.boot, c.now), c.goes);
  }
}

}  // namespace
