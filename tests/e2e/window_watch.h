// Watching a launcher's windows from outside, as a user would see them: finding a process's
// windows, asking them what they show, the message box of a failure, and a launcher that runs
// on a thread of its own while the test looks on, its unpack and its progress window's thread
// held at chosen points by the paced test build of the stub.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

constexpr uint64_t PACED_PIECE = 32768;
const wchar_t PROGRESS_WINDOW_CLASS[] = L"onefile progress";
const wchar_t MESSAGE_BOX_CLASS[] = L"#32770";

// Checks `done` every few milliseconds until it holds; false if it still does not after two
// minutes, a bound that only keeps a broken launcher from holding the run up.
bool wait_until(const std::function<bool()>& done);

// The first top-level window of the class that the process owns, or null.
HWND top_window(DWORD process, const wchar_t* window_class);
// Asked of the window's own thread, which the system does across processes.
LRESULT ask(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
std::wstring text_of(HWND window);
// The first process that `parent` has started, or 0.
DWORD child_of(DWORD parent);

// A message box as shown: its title, its message (its one static text that is not empty), and
// whether it is drawn on the screen at all (not one flat colour, as a box whose text never
// came out is).
struct ShownBox {
  std::wstring title;
  std::wstring message;
  bool drawn = false;
};
ShownBox read_box(HWND box);

// The points where the paced stub holds its progress window's thread (ui/window_checkpoint.h).
enum class HeldStage : uint32_t { deciding = 1, made = 2 };

// A launcher running on a thread of its own while the test looks at its windows. With the
// paced stub it handles a piece of a file only when `release` lets it, and its window's thread
// stops at each of `held` until `let_window_on` (or until the window is ended).
class Launch {
 public:
  Launch(const std::wstring& exe, ProcessOptions options, std::vector<HeldStage> held = {});
  ~Launch();
  DWORD id() const { return id_.load(); }
  bool ended() const { return ended_.load(); }
  void release(uint64_t pieces) { ReleaseSemaphore(pace_, static_cast<LONG>(pieces), nullptr); }
  // Whether the window's thread has come to the held stage (waits for it, bounded).
  bool window_reached(HeldStage stage);
  void let_window_on(HeldStage stage);
  // Lets the unpack run to its end and waits for the launcher.
  ProcessResult finish();

 private:
  std::atomic<DWORD> id_{0};
  std::atomic<bool> ended_{false};
  HANDLE pace_ = nullptr;
  std::vector<HeldStage> held_;
  HANDLE reached_[3] = {};
  HANDLE go_[3] = {};
  std::thread runner_;
  ProcessResult result_;
  std::string failure_;
};

// The launcher's progress window once it is visible; null if the launcher ended first.
HWND shown_progress_window(const Launch& launch);
// The launcher's message box once it is visible; null if the launcher ended first.
HWND shown_message_box(const Launch& launch);
