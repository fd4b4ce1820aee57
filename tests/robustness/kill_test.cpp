// Launchers terminated from outside at many moments of a cold unpack. Every file found at its
// final name must be complete, whatever the moment, and the next launch must finish the unpack,
// run the child, and clear away the folder a killed first start was building aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "robustness/robust_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct KillFigures {
  uint32_t kills = 0;
  uint32_t before_first_file = 0;  // while the first file was being written
  uint32_t mid_unpack = 0;         // some but not all files in place
  uint32_t after_unpack = 0;       // every file in place, or the launcher had ended
  uint32_t while_writing = 0;      // a temporary file was left behind
  uint32_t stray_unix_processes = 0;
};

class KilledUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (payload_.files.empty()) GTEST_SKIP() << payload_.missing;
    target_ = work_ / L"target";
    exe_ = work_ / L"app.exe";
    pack_for_target(exe_, target_, payload_.image);
  }

  // The files in the target and in the folders beside it where a first start builds it.
  std::vector<std::wstring> written_names() const {
    std::vector<std::wstring> names = list_files(target_);
    for (const std::wstring& folder : staging_folders_beside(target_)) {
      for (const std::wstring& name : list_files(work_ / folder)) names.push_back(folder + name);
    }
    return names;
  }

  // Waits until a name that was not in `before` appears in the target or beside it, that is,
  // until the launcher has begun to write, or until it has ended.
  void wait_for_first_write(const RunningLauncher& launcher,
                            const std::vector<std::wstring>& before) const {
    while (!has_ended(launcher, 1)) {
      for (const std::wstring& name : written_names()) {
        if (std::find(before.begin(), before.end(), name) == before.end()) return;
      }
    }
  }

  // Stops a launch once it has begun to write, `files_seen` names (final or temporary) exist
  // in the target and `delay_ms` more have passed; then checks what the kill left. Under Wine a
  // process terminated while it is still being created can stay behind as a Unix process that
  // never ends, so no kill comes before the launcher's first write.
  void kill_and_check(uint32_t round, size_t files_seen, uint32_t delay_ms,
                      std::vector<uint32_t>* killed_ids) {
    std::vector<std::wstring> before = written_names();
    RunningLauncher launcher = start_launcher(exe_);
    killed_ids->push_back(launcher.id);
    wait_for_first_write(launcher, before);
    while (!has_ended(launcher, 1) && written_names().size() < files_seen) {
    }
    has_ended(launcher, delay_ms);
    bool was_running = kill_launcher(&launcher);
    figures_.stray_unix_processes += end_stray_processes(exe_);
    ++figures_.kills;
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + describe(report));
    EXPECT_TRUE(report.wrong.empty()) << "a file at its final name is partial or wrong";
    EXPECT_TRUE(report.renamed.empty() && report.other.empty());
    if (!was_running || report.in_place == payload_.files.size()) {
      ++figures_.after_unpack;
    } else if (report.in_place == 0) {
      ++figures_.before_first_file;
    } else {
      ++figures_.mid_unpack;
    }
    if (!report.temporary.empty()) ++figures_.while_writing;
    std::printf("  kill in round %u, %zu files seen and %u ms: %s\n", round, files_seen, delay_ms,
                (was_running ? describe(report) : "had ended").c_str());
  }

  const Payload& payload_ = realistic_payload();
  WorkFolder work_;
  std::wstring target_;
  std::wstring exe_;
  KillFigures figures_;
};

TEST_F(KilledUnpack, NextLaunchCompletesAndNoFileInPlaceIsPartial) {
  const RobustSettings& settings = robust_settings();
  // One undisturbed cold launch shows that the payload unpacks, and about how long its
  // writing takes, so that kills by time spread over all of it.
  RunningLauncher cold = start_launcher(exe_);
  wait_for_first_write(cold, {});
  Clock::time_point first_write = Clock::now();
  while (!has_ended(cold, 1) && written_names().size() < payload_.files.size()) {
  }
  uint32_t unpack_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_write).count());
  ASSERT_EQ(finish_launcher(&cold), CHILD_EXIT_CODE);
  ASSERT_TRUE(complete_and_stamped(inspect_target(target_, payload_), payload_));
  remove_tree(target_);

  std::mt19937_64 random(settings.seed);
  uint32_t failures = 0;
  const size_t files = payload_.files.size();
  for (uint32_t round = 0; round < settings.kill_rounds; ++round) {
    std::vector<uint32_t> killed_ids;
    int failures_before = failures_recorded();
    // Even rounds stop at a point of progress spread over the table, or a few milliseconds
    // after it; odd rounds at a time after the first write.
    size_t progress_rounds = (settings.kill_rounds + 1) / 2;
    bool by_progress = round % 2 == 0;
    size_t files_seen = by_progress ? 1 + (round / 2) * files / progress_rounds : 0;
    uint64_t delay_range = by_progress ? 4 : unpack_ms + unpack_ms / 10 + 1;
    kill_and_check(round, files_seen, static_cast<uint32_t>(random_below(random, delay_range)),
                   &killed_ids);
    // Every third round is killed twice before the launch that must succeed.
    if (round % 3 == 2) {
      uint32_t again_ms = static_cast<uint32_t>(random_below(random, unpack_ms + 1));
      kill_and_check(round, 0, again_ms, &killed_ids);
    }

    // The next start's clean-up clears what a killed first start was building aside.
    HeldLaunch next(exe_, work_ / unique_name(L"trace"));
    EXPECT_TRUE(next.wait_for(CLEAN_UP_DONE_LINE)) << next.trace();
    const ProcessResult& ended = next.finish();
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE("round " + std::to_string(round) + " relaunch: " + describe(report));
    EXPECT_EQ(ended.exit_code, CHILD_EXIT_CODE) << ended.out << ended.err;
    EXPECT_TRUE(complete_and_stamped(report, payload_));
    EXPECT_EQ(staging_folders_beside(target_), std::vector<std::wstring>{}) << next.trace();
    // Only the killed launchers may have left temporary files; the one that finished leaves none.
    for (const std::wstring& name : report.temporary) {
      uint32_t owner = temporary_owner(name);
      EXPECT_NE(std::find(killed_ids.begin(), killed_ids.end(), owner), killed_ids.end())
          << wide_to_utf8(name);
    }
    if (failures_recorded() != failures_before) ++failures;
    remove_tree(target_);
  }
  print_figures(
      "kill", "payload=" + std::to_string(files) + "files/" + std::to_string(payload_.bytes >> 20) +
                  "MiB rounds=" + std::to_string(settings.kill_rounds) +
                  " kills=" + std::to_string(figures_.kills) +
                  " before_first_file=" + std::to_string(figures_.before_first_file) +
                  " mid_unpack=" + std::to_string(figures_.mid_unpack) +
                  " after_unpack=" + std::to_string(figures_.after_unpack) +
                  " temp_left_by_kill=" + std::to_string(figures_.while_writing) +
                  " wine_stray_processes=" + std::to_string(figures_.stray_unix_processes) +
                  " unpack_ms=" + std::to_string(unpack_ms) +
                  " failed_rounds=" + std::to_string(failures));
}

}  // namespace
