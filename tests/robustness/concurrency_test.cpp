// Several launchers started at once on an empty target directory: each unpacks through its own
// temporary names, and a move that loses the race accepts the identical file already in place.
// Every launcher must run the child, and the files must come out complete, stamped and alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "robustness/robust_support.h"

namespace {

// A start gate holds the threads back until all of them are running, so the launches overlap as
// closely as the scheduler allows. Each round ends by removing the target, which makes the next
// one cold again.
TEST(ConcurrentColdLaunch, EveryLauncherRunsTheChildAndEveryFileIsRight) {
  const Payload& payload = realistic_payload();
  if (payload.files.empty()) GTEST_SKIP() << payload.missing;
  const RobustSettings& settings = robust_settings();
  WorkFolder work;
  std::wstring target = work / L"target";
  std::wstring exe = work / L"app.exe";
  pack_for_target(exe, target, payload.image);

  uint32_t launches = 0;
  uint32_t failed_rounds = 0;
  for (uint32_t round = 0; round < settings.concurrent_rounds; ++round) {
    // Taken before the launches, so that comparing it after the checks tells whether this round
    // added failures, however many.
    int failures_before = failures_recorded();
    // Sized before the threads start and not resized while they run: each thread writes just its
    // own slot, so no lock is needed.
    std::vector<ProcessResult> results(settings.launchers);
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < settings.launchers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go) std::this_thread::yield();
        results[i] = run_launcher(exe);
      });
    }
    while (ready < settings.launchers) std::this_thread::yield();
    // Released only after every thread has counted itself in; an earlier release could let the
    // first launchers finish while others were still being created.
    go = true;
    for (std::thread& thread : threads) thread.join();
    launches += settings.launchers;

    for (uint32_t i = 0; i < settings.launchers; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", launcher " + std::to_string(i));
      EXPECT_EQ(results[i].exit_code, CHILD_EXIT_CODE) << results[i].out << results[i].err;
      EXPECT_EQ(report_value(results[i].out, "module"), wide_to_utf8(target + L"\\app.exe"));
    }
    // The launchers have all been joined by now, so none is still writing and a temporary name can
    // only be a leftover.
    TargetReport report = inspect_target(target, payload);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + describe(report));
    EXPECT_TRUE(complete_and_stamped(report, payload));
    EXPECT_TRUE(report.temporary.empty()) << "a launcher that ended left a temporary file";
    EXPECT_TRUE(report.renamed.empty() && report.other.empty());
    if (failures_recorded() != failures_before) ++failed_rounds;
    remove_tree(target);
  }
  // Shifting by 20 turns bytes into whole MiB, rounded down. With the defaults of 2 rounds and 6
  // launchers, launches comes to 12.
  print_figures("concurrent", "payload=" + std::to_string(payload.files.size()) + "files/" +
                                  std::to_string(payload.bytes >> 20) +
                                  "MiB rounds=" + std::to_string(settings.concurrent_rounds) +
                                  " launchers_per_round=" + std::to_string(settings.launchers) +
                                  " launches=" + std::to_string(launches) +
                                  " failed_rounds=" + std::to_string(failed_rounds));
}

}  // namespace
