// A failure on its way to launcher_main, which alone reports it and ends the process: what
// failed, the system's error code where there is one, and the path or text the message names.
// The steps return one of these instead of ending the process themselves, so that each can be
// tried and composed without a process of its own.
#pragma once

#include <cstdint>

#include "diag/report_screen.h"
#include "text/utf16.h"

enum class FailureKind : uint8_t {
  none,
  signal_handler,    // the console control handler could not be registered
  expand_spec,       // `text`: the template that could not be expanded
  no_header,         // the attached data's header or table
  decode,            // the attached data does not decode to the table's files
  out_of_memory,     //
  open_for_writing,  // `text`: the path that could not be opened (`code` says why)
  unpack_file,       // a write failed with `code`
  launch_child,      // `text`: the program that did not start with `code`
  cancelled,         // the user cancelled the first start's unpack
};

struct Failure {
  FailureKind kind;
  uint32_t code;
  const Utf16* text;
};

constexpr Failure NO_FAILURE = {FailureKind::none, 0, nullptr};

inline Failure failure_of(FailureKind kind, uint32_t code = 0, const Utf16* text = nullptr) {
  return {kind, code, text};
}

inline bool failed(const Failure& failure) { return failure.kind != FailureKind::none; }

// Reports the failure with its message (none for a Cancel) and ends the process with the
// status that goes with it, once `screen` is cleared. For launcher_main, which hands over its
// display, and for whole runs that stand in for it, which have none.
[[noreturn]] void end_with_failure(const Failure& failure,
                                   const ReportScreen& screen = NO_REPORT_SCREEN);
