#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "diag/abort.h"
#include "diag/diag.h"
#include "launcher/child.h"

namespace {

// The only state shared with the console handler threads, and at file scope because the
// system's callback is handed no pointer of ours. Only the main thread stores and closes the
// handle; a handler holds the lock for the whole of its bounded wait, so the handle cannot be
// closed under it. Statically initialised: a handler may run before any code here.
SRWLOCK child_lock = SRWLOCK_INIT;
HANDLE child_process_handle = nullptr;

// The system starts no program by a path of MAX_PATH units or more, whatever the file system
// allows. Such a program is started by its short form where the volume keeps short names.
struct StartablePath {
  WidePath long_form;
  WidePath short_form;
};

const Utf16* startable_path(const WidePath& program, StartablePath& forms) {
  WidePath& long_form = forms.long_form;
  WidePath& short_form = forms.short_form;
  size_t length = utf16_length(program.units);
  if (length < MAX_PATH) return program.units;
  const Utf16 prefix[] = U16("\\\\?\\");
  size_t prefix_units = sizeof prefix / sizeof prefix[0] - 1;
  if (length + prefix_units >= WIDE_PATH_UNITS) return program.units;
  bounded_copy(long_form.units, WIDE_PATH_UNITS, prefix, prefix_units);
  bounded_copy(long_form.units + prefix_units, WIDE_PATH_UNITS - prefix_units, program.units,
               length);
  DWORD written = GetShortPathNameW(long_form.units, short_form.units, WIDE_PATH_UNITS);
  if (written == 0 || written >= WIDE_PATH_UNITS) return program.units;
  const Utf16* shortened = short_form.units;
  if (written > prefix_units && utf16_length(shortened) > prefix_units &&
      shortened[0] == U16('\\') && shortened[1] == U16('\\') && shortened[2] == U16('?') &&
      shortened[3] == U16('\\')) {
    shortened += prefix_units;
  }
  return utf16_length(shortened) < MAX_PATH ? shortened : program.units;
}

const Utf16* module_path(WidePath* path) {
  DWORD length = GetModuleFileNameW(nullptr, path->units, WIDE_PATH_UNITS);
  // A full buffer means the path was cut short; a cut argument 0 would mislead the child.
  if (length == 0 || length >= WIDE_PATH_UNITS) process_abort();
  return path->units;
}

}  // namespace

void build_child_command_line(CommandLineBuffer* command_line) {
  command_line->units[0] = 0;
  int count = 0;
  // The vector stays allocated until the process ends.
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 1) process_abort();
  WidePath module;
  arguments[0] = const_cast<wchar_t*>(module_path(&module));
  join_arguments(command_line, count, arguments);
}

Failure start_child(const WidePath& program, CommandLineBuffer* command_line, StartedChild* child) {
  uint32_t error = 0;
  if (!try_start_child(program, command_line, child, &error)) {
    return failure_of(FailureKind::launch_child, error, program.units);
  }
  return NO_FAILURE;
}

bool try_start_child(const WidePath& program, CommandLineBuffer* command_line, StartedChild* child,
                     uint32_t* error) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  StartablePath forms;
  if (!CreateProcessW(startable_path(program, forms), command_line->units, nullptr, nullptr, TRUE,
                      NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process)) {
    *error = GetLastError();
    return false;
  }
  CloseHandle(process.hThread);

  AcquireSRWLockExclusive(&child_lock);
  child_process_handle = process.hProcess;
  ReleaseSRWLockExclusive(&child_lock);
  *child = {process.hProcess, process.dwProcessId};
  return true;
}

// Only the main thread stores and closes the handle, so it reads it here without the lock.
uint32_t wait_for_child() {
  HANDLE process = child_process_handle;
  if (process == nullptr) return 0;

  WaitForSingleObject(process, INFINITE);

  uint32_t status = 1;
  AcquireSRWLockExclusive(&child_lock);
  DWORD exit_code = 0;
  if (GetExitCodeProcess(process, &exit_code)) status = exit_code;
  CloseHandle(process);
  child_process_handle = nullptr;
  ReleaseSRWLockExclusive(&child_lock);
  return status;
}

uint32_t run_child(const WidePath& program, CommandLineBuffer* command_line) {
  StartedChild child;
  Failure failure = start_child(program, command_line, &child);
  if (failed(failure)) end_with_failure(failure);
  return wait_for_child();
}

int __stdcall console_event_handler(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_child();
      break;
    default:
      break;
  }
  // Not handled: the process's next handler, by default the system's, runs after this one.
  return FALSE;
}

void stop_child() {
  AcquireSRWLockExclusive(&child_lock);
  if (child_process_handle != nullptr &&
      WaitForSingleObject(child_process_handle, CHILD_STOP_WAIT_MS) != WAIT_OBJECT_0) {
    TerminateProcess(child_process_handle, CHILD_STOP_EXIT_CODE);
  }
  ReleaseSRWLockExclusive(&child_lock);
}

bool child_handle_held() {
  AcquireSRWLockShared(&child_lock);
  bool held = child_process_handle != nullptr;
  ReleaseSRWLockShared(&child_lock);
  return held;
}
