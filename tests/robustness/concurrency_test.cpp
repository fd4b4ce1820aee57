// Several launchers started at once where the target directory does not exist yet: each builds
// it in a folder of its own beside it, one rename wins, and the others use the folder it
// published (or move their files in, accepting identical ones already in place). Every launcher
// must run the child, the files must come out complete, stamped and alone, and no folder built
// aside may be left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "robustness/robust_support.h"

namespace {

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
  std::vector<uint32_t> counts = {2, 8};
  if (std::find(counts.begin(), counts.end(), settings.launchers) == counts.end()) {
    counts.push_back(settings.launchers);
  }
  for (uint32_t round = 0; round < settings.concurrent_rounds * counts.size(); ++round) {
    const uint32_t launchers = counts[round % counts.size()];
    int failures_before = failures_recorded();
    std::vector<ProcessResult> results(launchers);
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < launchers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go) std::this_thread::yield();
        results[i] = run_launcher(exe);
      });
    }
    while (ready < launchers) std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads) thread.join();
    launches += launchers;

    for (uint32_t i = 0; i < launchers; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", launcher " + std::to_string(i) + " of " +
                   std::to_string(launchers));
      EXPECT_EQ(results[i].exit_code, CHILD_EXIT_CODE) << results[i].out << results[i].err;
      EXPECT_EQ(report_value(results[i].out, "module"), wide_to_utf8(target + L"\\app.exe"));
    }
    TargetReport report = inspect_target(target, payload);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(launchers) +
                 " launchers: " + describe(report));
    EXPECT_TRUE(complete_and_stamped(report, payload));
    EXPECT_TRUE(report.temporary.empty()) << "a launcher that ended left a temporary file";
    EXPECT_TRUE(report.renamed.empty() && report.other.empty());
    EXPECT_EQ(staging_folders_beside(target), std::vector<std::wstring>{});
    if (failures_recorded() != failures_before) ++failed_rounds;
    remove_tree(target);
  }
  print_figures("concurrent", "payload=" + std::to_string(payload.files.size()) + "files/" +
                                  std::to_string(payload.bytes >> 20) +
                                  "MiB rounds=" + std::to_string(settings.concurrent_rounds) +
                                  " launchers_per_round=2,8," + std::to_string(settings.launchers) +
                                  " launches=" + std::to_string(launches) +
                                  " failed_rounds=" + std::to_string(failed_rounds));
}

}  // namespace
