// Launchers terminated from outside while they check every file's content: the check that a
// start in a later boot makes (the mark of unflushed files says the files may not have reached
// the disk), and the one that follows a program that could not load. Whatever the moment, the
// next ordinary start must still find and mend the damage and run the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "robustness/robust_support.h"
#include "unpack/flush_marker.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t boot_time() { return now_filetime() - GetTickCount64() * 10000; }

enum class Cause { earlier_boot, program_cannot_load };

class KilledCheck : public ::testing::TestWithParam<Cause> {
 protected:
  void SetUp() override {
    if (payload_.files.empty()) GTEST_SKIP() << payload_.missing;
    target_ = work_ / L"target";
    exe_ = work_ / L"app.exe";
    pack_for_target(exe_, target_, payload_.image);
    ASSERT_EQ(run_launcher(exe_).exit_code, CHILD_EXIT_CODE);
    // The program itself where it must fail to load; otherwise the largest file of the second
    // half of the table, which the check reaches late.
    damaged_ = 0;
    if (GetParam() == Cause::earlier_boot) {
      for (size_t i = payload_.files.size() / 2; i < payload_.files.size(); ++i) {
        if (payload_.files[i].bytes.size() > payload_.files[damaged_].bytes.size()) damaged_ = i;
      }
    }
  }

  std::wstring path_of(size_t index) const { return target_ + L"\\" + payload_.files[index].name; }

  // New bytes behind the file's size and last-write time, as a power cut may leave them; with
  // the mark of a start in an earlier boot where that is the cause.
  void damage() {
    std::wstring path = path_of(damaged_);
    uint64_t stamp = last_write_time(path);
    write_file(path, std::string(payload_.files[damaged_].bytes.size(), '\0'));
    set_last_write_time(path, stamp);
    if (GetParam() == Cause::earlier_boot) {
      uint8_t bytes[FLUSH_MARKER_BYTES];
      const uint64_t day = 24ull * 3600 * 10000000;
      write_flush_marker_bytes({boot_time() - day, now_filetime() - day}, bytes);
      write_file(target_ + L"\\" FLUSH_MARKER_NAME_TEXT,
                 std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    }
  }

  const Payload& payload_ = realistic_payload();
  WorkFolder work_;
  std::wstring target_;
  std::wstring exe_;
  size_t damaged_ = 0;
};

TEST_P(KilledCheck, NextStartMendsTheDamageAndRunsTheChild) {
  const RobustSettings& settings = robust_settings();
  // One undisturbed start shows that the damage is mended, and about how long that takes, so
  // that the kills spread over all of it.
  damage();
  Clock::time_point started = Clock::now();
  ASSERT_EQ(run_launcher(exe_).exit_code, CHILD_EXIT_CODE);
  uint32_t mend_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  ASSERT_TRUE(complete_and_stamped(inspect_target(target_, payload_), payload_));

  std::mt19937_64 random(settings.seed);
  uint32_t killed_running = 0;
  const uint32_t rounds = std::max<uint32_t>(2, settings.kill_rounds / 2);
  for (uint32_t round = 0; round < rounds; ++round) {
    damage();
    RunningLauncher launcher = start_launcher(exe_);
    uint32_t delay_ms = static_cast<uint32_t>(random_below(random, mend_ms + 1));
    has_ended(launcher, delay_ms);
    if (kill_launcher(&launcher)) ++killed_running;
    end_stray_processes(exe_);

    ProcessResult next = run_launcher(exe_);
    TargetReport report = inspect_target(target_, payload_);
    SCOPED_TRACE("round " + std::to_string(round) + " after a kill at " + std::to_string(delay_ms) +
                 " ms: " + describe(report));
    EXPECT_EQ(next.exit_code, CHILD_EXIT_CODE) << next.out << next.err;
    EXPECT_TRUE(report.wrong.empty()) << "a damaged file was left as it was";
    EXPECT_TRUE(complete_and_stamped(report, payload_));
  }
  print_figures(GetParam() == Cause::earlier_boot ? "check-kill-boot" : "check-kill-load",
                "rounds=" + std::to_string(rounds) + " killed_running=" +
                    std::to_string(killed_running) + " mend_ms=" + std::to_string(mend_ms));
}

INSTANTIATE_TEST_SUITE_P(Causes, KilledCheck,
                         ::testing::Values(Cause::earlier_boot, Cause::program_cannot_load),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                           return std::string(info.param == Cause::earlier_boot
                                                  ? "MarkFromAnEarlierBoot"
                                                  : "ProgramThatCannotLoad");
                         });

}  // namespace
