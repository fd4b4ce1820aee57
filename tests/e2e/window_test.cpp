// What a user sees of the GUI stub's first start: on a long unpack a window with the
// application's name, its line of text and a bar that only grows, gone once the application's
// own window is up; Cancel by the button, the close box or Esc; nothing on a warm or short
// start, not even a module more; and a message box for a failure that no stream carries.
// The long unpacks come from a test build of the stub that waits before each piece until the
// test lets it on, so that every state is reached by a step of the test, not by timing.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "e2e/e2e_support.h"
#include "e2e/window_watch.h"
#include "image/stamp.h"
#include "integrity/checksum.h"

namespace {

constexpr uint32_t CANCELLED_STATUS = 1223;  // ERROR_CANCELLED
constexpr uint64_t PIECE = PACED_PIECE;
const wchar_t CHILD_CLASS[] = L"onefile test child";
constexpr int NAME_ID = 101;
constexpr int TEXT_ID = 102;
constexpr int BAR_ID = 103;
constexpr LRESULT BAR_RANGE = 10000;

uint64_t pieces_of(uint64_t size) { return (size + PIECE - 1) / PIECE; }

uint32_t checksum_of(const std::string& bytes) {
  return nonzero_checksum(buffer_checksum(bytes.data(), bytes.size()));
}

TEST(ProgressWindow, ShowsTheUnpackUntilTheApplicationsWindowIsUp) {
  WorkFolder work;
  std::wstring exe = work / L"lumen.exe";
  pack::Settings settings = settings_with_template(work / L"target");
  settings.product = "Lumen Viewer";
  std::vector<AppFile> files = {copy_of("lumen.exe", gui_test_child_path())};
  uint64_t total = read_file(gui_test_child_path()).size();
  uint64_t pieces = pieces_of(total);
  for (char part = 'a'; part < 'e'; ++part) {
    files.push_back(file_with(std::string("data\\") + part + ".bin", std::string(3 * PIECE, part)));
    total += 3 * PIECE;
    pieces += 3;
  }
  pack_launcher_into(paced_stub_path(), exe, files, settings);

  std::wstring child_may_end = L"onefile-test-child-end-" + std::to_wstring(GetCurrentProcessId());
  HANDLE child_end = CreateEventW(nullptr, TRUE, FALSE, child_may_end.c_str());
  std::wstring trace = work / L"trace.txt";
  ProcessOptions options;
  options.set_environment = {{L"ONEFILE_TEST_CHILD_WINDOW", L"1"},
                             {L"ONEFILE_TEST_CHILD_WAIT_EVENT", child_may_end},
                             {L"ONEFILE_TEST_CHILD_EXIT", L"0xC0DE1234"},
                             {L"ONEFILE_TEST_CHILD_PARENT_MODULES", L"1"},
                             {L"ZORBIK_ONEFILE_TRACE", trace}};
  Launch launch(exe, options);
  launch.release(1);
  HWND window = shown_progress_window(launch);
  ASSERT_NE(window, nullptr) << "no progress window";
  EXPECT_EQ(text_of(window), L"Lumen Viewer");
  EXPECT_EQ(text_of(GetDlgItem(window, NAME_ID)), L"Lumen Viewer");
  EXPECT_EQ(text_of(GetDlgItem(window, TEXT_ID)),
            L"Preparing Lumen Viewer for its first start\u2026");
  HWND bar = GetDlgItem(window, BAR_ID);
  HWND cancel = GetDlgItem(window, IDCANCEL);
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(IsWindowEnabled(cancel));

  // One piece at a time up to the last, which is held back: the bar never goes back, and it
  // comes to stand where every piece but the last puts it.
  std::vector<LRESULT> positions;
  for (uint64_t piece = 1; piece < pieces - 1; ++piece) {
    positions.push_back(ask(bar, PBM_GETPOS));
    launch.release(1);
  }
  LRESULT all_but_last = static_cast<LRESULT>((total - PIECE) * BAR_RANGE / total);
  EXPECT_TRUE(wait_until([&] { return ask(bar, PBM_GETPOS) == all_but_last; }))
      << ask(bar, PBM_GETPOS) << " instead of " << all_but_last;
  positions.push_back(ask(bar, PBM_GETPOS));
  for (size_t i = 1; i < positions.size(); ++i) {
    EXPECT_LE(positions[i - 1], positions[i]) << "the bar went back at sample " << i;
  }
  EXPECT_TRUE(IsWindowVisible(window));

  // The last piece: the child starts, and the window stays until the child's window is up.
  launch.release(1);
  ASSERT_TRUE(wait_until([&] { return !IsWindow(window); })) << "the window stayed";
  DWORD child = child_of(launch.id());
  ASSERT_NE(child, 0u);
  EXPECT_NE(top_window(child, CHILD_CLASS), nullptr)
      << "the window closed before the application's own was up";
  SetEvent(child_end);
  ProcessResult result = launch.finish();
  CloseHandle(child_end);
  EXPECT_EQ(result.exit_code, 0xC0DE1234u) << result.out << result.err;
  EXPECT_EQ(report_value(result.out, "window"), "1");
  // The window's libraries were loaded for it.
  EXPECT_NE(report_value(result.out, "parent_modules").find("comctl32.dll"), std::string::npos)
      << report_value(result.out, "parent_modules");
  EXPECT_NE(read_file(trace).find("progress window: shown"), std::string::npos);
}

TEST(ProgressWindow, NoneOnAWarmOrShortStartAndNoModuleMore) {
  // The console stub has no window and loads what the launcher always loaded: a GUI stub's
  // start without a window must load exactly that.
  struct Run {
    std::string modules;
    std::string trace;
  };
  auto cold_and_warm = [](bool console) {
    WorkFolder work;
    std::wstring exe = work / L"app.exe";
    pack_launcher(exe,
                  {copy_of("app.exe", test_child_path()), file_with("data\\small.txt", "small")},
                  settings_with_template(work / L"target"), console);
    std::wstring trace = work / L"trace.txt";
    ProcessOptions options;
    options.set_environment = {{L"ONEFILE_TEST_CHILD_PARENT_MODULES", L"1"},
                               {L"ZORBIK_ONEFILE_TRACE", trace}};
    std::vector<Run> runs;
    for (const char* start : {"cold", "warm"}) {
      SCOPED_TRACE(start);
      ProcessResult result = run_launcher(exe, {}, options);
      EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
      runs.push_back({report_value(result.out, "parent_modules"), read_file(trace)});
      DeleteFileW(trace.c_str());
    }
    return runs;
  };
  std::vector<Run> gui = cold_and_warm(false);
  std::vector<Run> console = cold_and_warm(true);
  const char* starts[] = {"cold", "warm"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(starts[i]);
    EXPECT_NE(gui[i].modules, "<absent>");
    EXPECT_EQ(gui[i].modules, console[i].modules);
    EXPECT_EQ(gui[i].trace.find("progress window"), std::string::npos) << gui[i].trace;
  }
  EXPECT_NE(gui[0].trace.find("extract: wrote"), std::string::npos) << "the first start unpacks";
  EXPECT_NE(gui[1].trace.find("probe: hit"), std::string::npos) << "the second one does not";
}

TEST(ProgressWindow, CancelStopsBeforeTheNextPieceAndStartsNothing) {
  const struct {
    const char* how;
    std::function<void(HWND window)> cancel;
  } ways[] = {
      {"the button", [](HWND window) { ask(GetDlgItem(window, IDCANCEL), BM_CLICK); }},
      {"the close box", [](HWND window) { PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Esc",
       [](HWND window) {
         PostMessageW(GetDlgItem(window, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 1);
         PostMessageW(GetDlgItem(window, IDCANCEL), WM_KEYUP, VK_ESCAPE, 0xC0000001);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    WorkFolder work;
    std::wstring exe = work / L"app.exe";
    std::wstring target = work / L"target";
    std::string a(2 * PIECE, 'a'), b(3 * PIECE, 'b'), c(2 * PIECE, 'c');
    pack_launcher_into(paced_stub_path(), exe,
                       {copy_of("app.exe", test_child_path()), file_with("a.bin", a),
                        file_with("b.bin", b), file_with("c.bin", c)},
                       settings_with_template(target));
    Launch launch(exe, {});
    launch.release(1);
    HWND window = shown_progress_window(launch);
    ASSERT_NE(window, nullptr) << "no progress window";
    // Up to the first piece of b.bin: a.bin is done, b.bin half written, in the folder that
    // this first start builds aside.
    launch.release(pieces_of(read_file(test_child_path()).size()) + 2);
    std::wstring temporary = target + L".tmp" + std::to_wstring(launch.id()) + L"\\b.bin";
    ASSERT_TRUE(wait_until([&] {
      WIN32_FILE_ATTRIBUTE_DATA data;
      return GetFileAttributesExW(temporary.c_str(), GetFileExInfoStandard, &data) &&
             data.nFileSizeLow == PIECE;
    }));
    way.cancel(window);
    ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); })) << "the window stayed";
    ProcessResult result = launch.finish();
    EXPECT_EQ(result.exit_code, CANCELLED_STATUS);
    EXPECT_EQ(result.out, "") << "no child";
    EXPECT_EQ(result.err, "");
    std::vector<std::wstring> left = list_files(target);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{L"a.bin", L"app.exe"}));
    EXPECT_EQ(GetFileAttributesW((target + L".tmp" + std::to_wstring(launch.id())).c_str()),
              INVALID_FILE_ATTRIBUTES)
        << "the folder built aside was left";
    EXPECT_EQ(read_file(target + L"\\a.bin"), a);
    EXPECT_TRUE(stamp_matches(last_write_time(target + L"\\a.bin"), checksum_of(a)));

    // The next start takes the completed files as they are and goes on from b.bin.
    std::wstring trace = work / L"trace.txt";
    ProcessOptions traced;
    traced.set_environment = {{L"ZORBIK_ONEFILE_TRACE", trace}};
    ProcessResult next = run_launcher(exe, {}, traced);
    EXPECT_EQ(next.exit_code, 0u) << next.out << next.err;
    std::string lines = read_file(trace);
    EXPECT_NE(lines.find("probe: miss at '" + wide_to_utf8(target) + "\\b.bin': missing"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("extract: kept '" + wide_to_utf8(target) + "\\a.bin'"), std::string::npos)
        << lines;
    EXPECT_EQ(read_file(target + L"\\c.bin"), c);
  }
}

// A console program has no window to wait for: the window goes as soon as it has started, not
// after the bounded wait for a first window.
TEST(ProgressWindow, GoesWithTheUnpackWhenTheChildIsAConsoleProgram) {
  WorkFolder work;
  std::wstring exe = work / L"app.exe";
  pack_launcher_into(
      paced_stub_path(), exe,
      {copy_of("app.exe", test_child_path()), file_with("data.bin", std::string(4 * PIECE, 'd'))},
      settings_with_template(work / L"target"));
  std::wstring may_end = L"onefile-test-child-end-" + std::to_wstring(GetCurrentProcessId());
  HANDLE child_end = CreateEventW(nullptr, TRUE, FALSE, may_end.c_str());
  std::wstring trace = work / L"trace.txt";
  ProcessOptions options;
  options.set_environment = {{L"ONEFILE_TEST_CHILD_WAIT_EVENT", may_end},
                             {L"ZORBIK_ONEFILE_TRACE", trace}};
  Launch launch(exe, options);
  launch.release(1);
  HWND window = shown_progress_window(launch);
  ASSERT_NE(window, nullptr) << "no progress window";
  launch.release(1000000);
  EXPECT_TRUE(wait_until([&] { return !IsWindow(window); })) << "the window stayed";
  EXPECT_FALSE(launch.ended()) << "the child should still be running";
  SetEvent(child_end);
  ProcessResult result = launch.finish();
  CloseHandle(child_end);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_NE(read_file(trace).find("progress window: shown, closed once the child was up (a "
                                  "console program: no window to wait for)"),
            std::string::npos)
      << read_file(trace);
}

// The message, as a user sees it, of a launcher that cannot put its files in place.
TEST(FailureBox, ShownOnlyWhereNoStreamCarriesTheMessage) {
  WorkFolder work;
  std::wstring blocked = work / L"blocked";
  write_file(blocked, "a file where a folder is needed");
  std::wstring unwritable = work / L"unwritable.exe";
  pack::Settings settings = settings_with_template(blocked + L"\\target");
  settings.product = "Lumen Viewer";
  pack_launcher(unwritable, {copy_of("app.exe", test_child_path())}, settings);
  std::wstring damaged = work / L"damaged.exe";
  embed_raw_image(damaged, std::vector<uint8_t>(8, 0xEE), settings);

  auto open_message = [&](DWORD id) {
    return L"Error, failed to open '" + blocked + L"\\target\\app.exe.tmp" + std::to_wstring(id) +
           L"' for writing.";
  };
  const struct {
    const char* name;
    std::wstring exe;
    bool no_handles;
    std::function<std::wstring(DWORD id)> box;  // empty: no box
    std::string out, err;
  } cases[] = {
      {"a path message, no handles", unwritable, true, open_message, "", ""},
      {"a payload message, no handles", damaged, true,
       [](DWORD) { return std::wstring(L"Error, couldn't find attached data header."); }, "", ""},
      {"a path message, redirected", unwritable, false, nullptr, "", "<open>"},
      {"a payload message, redirected", damaged, false, nullptr,
       "Error, couldn't find attached data header.\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.no_standard_handles = c.no_handles;
    options.timeout_ms = 60000;
    Launch launch(c.exe, options);
    if (c.box) {
      HWND box = shown_message_box(launch);
      ASSERT_NE(box, nullptr) << "no message box";
      ShownBox shown = read_box(box);
      EXPECT_EQ(shown.title, L"Lumen Viewer");
      EXPECT_EQ(shown.message, c.box(launch.id()));
      EXPECT_TRUE(shown.drawn) << "the box is not drawn";
      ask(GetDlgItem(box, IDOK), BM_CLICK);
    }
    ProcessResult result = launch.finish();
    EXPECT_FALSE(result.timed_out) << "a box waited where none belongs";
    EXPECT_EQ(result.exit_code, 2u);
    if (!c.no_handles) {
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err,
                c.err == "<open>" ? wide_to_utf8(open_message(launch.id())) + "\r\n" : c.err);
    }
  }
}

}  // namespace
