#include "unpack/unpack_progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A Cancel and the unpack's end, in the orders they can come: whichever comes first decides,
// and a repair's unpack after a complete one can be cancelled again.
TEST(UnpackProgress, TheFirstOfStopAndEndDecides) {
  enum class Step { stop, finish, begin };
  struct Call {
    Step step;
    bool result;  // of a stop or a finish
  };
  struct Case {
    const char* what;
    Call calls[4];
    size_t count;
    bool may_go_on;  // afterwards
  };
  const Case cases[] = {
      {"a stop before the end", {{Step::stop, true}, {Step::finish, false}}, 2, false},
      {"a stop after the end comes too late", {{Step::finish, true}, {Step::stop, false}}, 2, true},
      {"a second stop, from the close box after the button",
       {{Step::stop, true}, {Step::stop, true}, {Step::finish, false}},
       3,
       false},
      {"the end told twice", {{Step::finish, true}, {Step::finish, true}}, 2, true},
      {"a repair's unpack after a complete one",
       {{Step::finish, true}, {Step::begin, true}, {Step::stop, true}, {Step::finish, false}},
       4,
       false},
      {"nothing asked", {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnpackProgress progress{};
    unpack_progress_begin(&progress, 100);
    for (size_t i = 0; i < c.count; ++i) {
      const Call& call = c.calls[i];
      switch (call.step) {
        case Step::stop:
          EXPECT_EQ(request_unpack_stop(&progress), call.result) << "call " << i;
          break;
        case Step::finish:
          EXPECT_EQ(finish_unpack(&progress), call.result) << "call " << i;
          break;
        case Step::begin:
          unpack_progress_begin(&progress, 100);
          break;
      }
    }
    EXPECT_EQ(!unpack_stop_requested(progress), c.may_go_on);
  }
}

// The window's thread and the main thread at once: exactly one of the stop and the end wins,
// so a child never starts after a Cancel that was taken, nor is a complete unpack cancelled.
TEST(UnpackProgress, AStopAndTheEndAtOnceHaveOneWinner) {
  UnpackProgress progress{};
  for (int round = 0; round < 2000; ++round) {
    unpack_progress_begin(&progress, 1);
    bool stopped = false;
    std::thread window([&] { stopped = request_unpack_stop(&progress); });
    bool complete = finish_unpack(&progress);
    window.join();
    ASSERT_NE(stopped, complete) << "round " << round;
  }
}

TEST(UnpackProgress, EachUnpackCountsFromZeroTowardsItsOwnTotal) {
  UnpackProgress progress{};
  unpack_progress_begin(&progress, 10);
  unpack_progress_advance(&progress, 3);
  unpack_progress_advance(&progress, 7);
  EXPECT_EQ(unpack_bytes_done(progress), 10u);
  EXPECT_EQ(unpack_bytes_total(progress), 10u);
  unpack_progress_begin(&progress, 4);
  EXPECT_EQ(unpack_bytes_done(progress), 0u);
  EXPECT_EQ(unpack_bytes_total(progress), 4u);
}

}  // namespace
