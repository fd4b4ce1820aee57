// Where the focus goes when the first start's window appears. The foreground is one for the
// whole display, so these cases run while no other test does: another test's window coming up
// at the same moment would take the front and make either answer look wrong.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "e2e/window_watch.h"

namespace {

constexpr uint64_t PIECE = PACED_PIECE;
const wchar_t CHILD_CLASS[] = L"onefile test child";

// Handles this thread's messages while it waits, so that its own window can come to the front.
bool wait_pumping_until(const std::function<bool()>& done) {
  return wait_until([&] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    return done();
  });
}

// The window never takes the focus from a window of another program, where the user may be
// typing. With its parent in front (the shell a user double-clicked in) it takes the focus, and
// even then Cancel does not hold it: Space or Enter, meant for something else, do not cancel.
TEST(ProgressWindowFocus, TakenOnlyFromTheLaunchersParent) {
  for (bool other_in_front : {true, false}) {
    SCOPED_TRACE(other_in_front ? "another program in front" : "its parent in front");
    WorkFolder work;
    std::wstring exe = work / L"app.exe";
    pack_launcher_into(
        paced_stub_path(), exe,
        {copy_of("app.exe", test_child_path()), file_with("data.bin", std::string(4 * PIECE, 'd'))},
        settings_with_template(work / L"target"));

    std::wstring may_end = L"onefile-test-front-end-" + std::to_wstring(GetCurrentProcessId());
    HANDLE front_end = CreateEventW(nullptr, TRUE, FALSE, may_end.c_str());
    std::thread front_program;
    HWND front = nullptr;
    if (other_in_front) {
      front_program = std::thread([&may_end] {
        ProcessOptions options;
        options.set_environment = {{L"ONEFILE_TEST_CHILD_WINDOW", L"1"},
                                   {L"ONEFILE_TEST_CHILD_WAIT_EVENT", may_end}};
        run_process(quote_argument(gui_test_child_path()), options);
      });
      ASSERT_TRUE(wait_until([&] {
        front = FindWindowW(CHILD_CLASS, nullptr);
        return front != nullptr && IsWindowVisible(front);
      }));
    } else {
      // The launcher's parent is this test: a window of its own in front stands for the shell.
      front = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                              100, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(front, nullptr);
    }
    SetForegroundWindow(front);
    ASSERT_TRUE(wait_pumping_until([&] { return GetForegroundWindow() == front; }));

    Launch launch(exe, {});
    launch.release(1);
    HWND window = shown_progress_window(launch);
    ASSERT_NE(window, nullptr) << "no progress window";
    // Once its thread answers, it is done showing the window.
    ask(window, WM_NULL);
    if (other_in_front) {
      EXPECT_EQ(GetForegroundWindow(), front) << "the window took the focus";
    } else {
      // The system may hand the front over a little after the window is shown.
      EXPECT_TRUE(wait_pumping_until([&] { return GetForegroundWindow() == window; }))
          << "the window did not take the focus";
      GUITHREADINFO thread{};
      thread.cbSize = sizeof thread;
      ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread));
      EXPECT_NE(thread.hwndFocus, GetDlgItem(window, IDCANCEL)) << "Cancel holds the focus";
    }
    ProcessResult result = launch.finish();
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    SetEvent(front_end);
    if (front_program.joinable()) front_program.join();
    CloseHandle(front_end);
    if (!other_in_front) DestroyWindow(front);
  }
}

}  // namespace
