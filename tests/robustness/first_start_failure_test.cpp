// A failure during a first start as a user who double-clicked sees it (no standard streams, so
// the message comes in a box): a full disk, a read-only folder, a damaged stream and a main
// program that cannot start, each landing before the progress window, while it is being made
// and while it is up. In every case: exactly one box, with the exact message, drawn on the
// screen; no progress window by then; status 2 once OK is pressed; and the process ends. The
// paced test build of the stub holds the unpack before each piece and the window's thread at
// its stages, so every failure lands where its case says by a step of the test, not by timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "e2e/window_watch.h"
#include "robustness/hostile_targets.h"
#include "robustness/robust_support.h"

namespace {

constexpr uint64_t PIECE = PACED_PIECE;
const char PRODUCT[] = "Lumen Viewer";
const wchar_t PRODUCT_TITLE[] = L"Lumen Viewer";
// The last file, whose writing fails: long enough that the failure comes well after the first
// piece, which the window needs to be due.
constexpr uint64_t LAST_FILE_PIECES = 24;

enum class Moment { before_window, window_being_made, window_up };

const char* moment_name(Moment moment) {
  switch (moment) {
    case Moment::before_window:
      return "before the window";
    case Moment::window_being_made:
      return "while the window is being made";
    case Moment::window_up:
      return "while the window is up";
  }
  return "";
}

std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The application: the program, a small file and a long one in a folder of its own.
std::vector<AppFile> application(bool program_starts) {
  return {program_starts ? copy_of("app.exe", test_child_path())
                         : file_with("app.exe", "this is not a program\r\n"),
          file_with("a.bin", std::string(2 * PIECE, 'a')),
          file_with("data\\b.bin", random_bytes(LAST_FILE_PIECES * PIECE, 0xB0B))};
}

pack::Settings settings_for(const std::wstring& target) {
  pack::Settings settings = settings_with_template(target);
  settings.product = PRODUCT;
  return settings;
}

// One failure, arranged: the packed launcher, what keeps the target hostile while it runs, and
// the message it must show for the launcher with the given process id.
struct Arranged {
  std::wstring exe;
  std::shared_ptr<void> hostile;
  std::function<std::wstring(DWORD id)> message;
  std::string skipped;  // why it cannot be arranged here
};

Arranged full_disk(const WorkFolder& work) {
  Arranged arranged;
  auto disk = std::make_shared<SmallDisk>();
  std::vector<AppFile> files = application(true);
  uint64_t before_last = read_file(test_child_path()).size() + files[1].contents.size();
  // Room for the files before the last and a third of the last one.
  uint64_t size = (before_last + LAST_FILE_PIECES / 3 * PIECE + 4095) / 4096 * 4096;
  std::string why = disk->mount(size);
  if (!why.empty()) {
    arranged.skipped = "no small file system can be mounted here (" + why + ")";
    return arranged;
  }
  arranged.exe = work / L"full.exe";
  pack_launcher_into(paced_stub_path(), arranged.exe, files,
                     settings_for(disk->root() + L"\\target"));
  arranged.hostile = disk;
  arranged.message = [](DWORD) {
    return utf8_to_wide("Error, couldn't unpack file to target path. ([Error 112] " +
                        system_text(ERROR_DISK_FULL) + ")");
  };
  return arranged;
}

Arranged read_only_folder(const WorkFolder& work) {
  Arranged arranged;
  std::wstring target = work / L"target";
  std::wstring data = target + L"\\data";
  CreateDirectoryW(target.c_str(), nullptr);
  CreateDirectoryW(data.c_str(), nullptr);
  auto read_only = std::make_shared<ReadOnlyTree>();
  if (!read_only->make(data)) {
    arranged.skipped = "no means to make a folder read-only works here";
    return arranged;
  }
  arranged.exe = work / L"read-only.exe";
  pack_launcher_into(paced_stub_path(), arranged.exe, application(true), settings_for(target));
  arranged.hostile = read_only;
  arranged.message = [data](DWORD id) {
    return L"Error, failed to open '" + data + L"\\b.bin.tmp" + std::to_wstring(id) +
           L"' for writing.";
  };
  return arranged;
}

// The stream holds the last file's bytes as they are (they do not compress), so one of them is
// found and changed well after its first piece.
Arranged damaged_stream(const WorkFolder& work) {
  Arranged arranged;
  std::vector<AppFile> files = application(true);
  std::vector<uint8_t> image = image_of_files(files, test_compression());
  const std::string& last = files[2].contents;
  size_t at = static_cast<size_t>(LAST_FILE_PIECES * PIECE * 3 / 4);
  auto found = std::search(image.begin(), image.end(), last.begin() + at, last.begin() + at + 64,
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  if (found == image.end()) {
    arranged.skipped = "the last file's bytes are not in the stream as they are";
    return arranged;
  }
  *found ^= 0x5A;
  arranged.exe = work / L"damaged.exe";
  embed_raw_image(arranged.exe, image, settings_for(work / L"target"), paced_stub_path());
  arranged.message = [](DWORD) { return std::wstring(L"Error, couldn't decode attached data."); };
  return arranged;
}

Arranged program_that_cannot_start(const WorkFolder& work) {
  Arranged arranged;
  std::wstring target = work / L"target";
  arranged.exe = work / L"no-program.exe";
  pack_launcher_into(paced_stub_path(), arranged.exe, application(false), settings_for(target));
  arranged.message = [target](DWORD) {
    std::wstring text = utf8_to_wide(system_text(ERROR_BAD_EXE_FORMAT));
    size_t insert = text.find(L"%1");
    if (insert != std::wstring::npos) text.replace(insert, 2, target + L"\\app.exe");
    return L"Error, couldn't launch child ([Error 193] " + text + L")";
  };
  return arranged;
}

const struct {
  const char* name;
  Arranged (*arrange)(const WorkFolder& work);
} FAILURES[] = {
    {"a full disk", full_disk},
    {"a read-only folder", read_only_folder},
    {"a damaged stream", damaged_stream},
    {"a main program that cannot start", program_that_cannot_start},
};

size_t windows_of_class(DWORD process, const wchar_t* window_class) {
  struct Count {
    DWORD process;
    const wchar_t* window_class;
    size_t count;
  } count{process, window_class, 0};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        Count* count = reinterpret_cast<Count*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner == count->process && wcscmp(name, count->window_class) == 0 &&
            IsWindowVisible(window)) {
          ++count->count;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.count;
}

// Runs one case to its end; one that cannot be arranged here is skipped, and says why.
void run_case(Arranged (*arrange)(const WorkFolder& work), Moment moment) {
  SCOPED_TRACE(moment_name(moment));
  WorkFolder work;
  Arranged arranged = arrange(work);
  if (!arranged.skipped.empty()) GTEST_SKIP() << arranged.skipped;

  ProcessOptions options;
  options.no_standard_handles = true;
  options.timeout_ms = 120000;
  std::vector<HeldStage> held;
  if (moment == Moment::before_window) held = {HeldStage::deciding};
  if (moment == Moment::window_being_made) held = {HeldStage::made};
  Launch launch(arranged.exe, options, held);

  switch (moment) {
    case Moment::before_window:
      ASSERT_TRUE(launch.window_reached(HeldStage::deciding));
      break;
    case Moment::window_being_made:
      launch.release(1);
      ASSERT_TRUE(launch.window_reached(HeldStage::made)) << "the window was not made";
      break;
    case Moment::window_up:
      launch.release(1);
      ASSERT_NE(shown_progress_window(launch), nullptr) << "no progress window";
      break;
  }
  // Every piece the unpack still has: the failure lands now.
  launch.release(1000000);

  HWND box = shown_message_box(launch);
  ASSERT_NE(box, nullptr) << "no message box";
  EXPECT_EQ(top_window(launch.id(), PROGRESS_WINDOW_CLASS), nullptr)
      << "the progress window is still there";
  EXPECT_EQ(windows_of_class(launch.id(), MESSAGE_BOX_CLASS), 1u);
  ShownBox shown = read_box(box);
  EXPECT_EQ(shown.title, PRODUCT_TITLE);
  EXPECT_EQ(shown.message, arranged.message(launch.id()));
  EXPECT_TRUE(shown.drawn) << "the box is not drawn";
  ask(GetDlgItem(box, IDOK), BM_CLICK);
  ProcessResult result = launch.finish();
  EXPECT_FALSE(result.timed_out) << "the process did not end";
  EXPECT_EQ(result.exit_code, 2u);
}

void PrintTo(Moment moment, std::ostream* out) { *out << moment_name(moment); }

class FirstStartFailure : public ::testing::TestWithParam<Moment> {};

TEST_P(FirstStartFailure, OneReadableBoxAloneThenStatus2) {
  for (const auto& failure : FAILURES) {
    SCOPED_TRACE(failure.name);
    run_case(failure.arrange, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, FirstStartFailure,
                         ::testing::Values(Moment::before_window, Moment::window_being_made,
                                           Moment::window_up),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           switch (info.param) {
                             case Moment::before_window:
                               return std::string("BeforeTheWindow");
                             case Moment::window_being_made:
                               return std::string("WhileTheWindowIsMade");
                             case Moment::window_up:
                               return std::string("WhileTheWindowIsUp");
                           }
                           return std::string();
                         });

// The row that once hung: a full disk while the window's thread has loaded its libraries and
// made its window, over and over. The short form runs it once (above); the long form repeats it.
TEST(FirstStartFailureRepeated, FullDiskWhileTheWindowIsMade) {
  uint32_t rounds = robust_settings().window_rounds;
  for (uint32_t round = 0; round < rounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    run_case(full_disk, Moment::window_being_made);
  }
  print_figures("first-start", std::to_string(rounds) +
                                   " rounds of a full disk while the window "
                                   "is made");
}

}  // namespace
