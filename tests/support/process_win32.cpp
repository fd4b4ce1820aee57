#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "image/reserved_names.h"
#include "support/process.h"

namespace {

// One handle, closed exactly once, by its end of scope or by close(). A handle value closed
// twice can by then name another object of this process (on Wine, the pipe another thread is
// reading), so no handle here is ever closed through a plain copy.
class Owned {
 public:
  Owned() = default;
  ~Owned() { close(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }
  // Gives a system call the place to store a new handle. What was held before is closed first, and
  // whatever the call writes there belongs to this object from then on.
  HANDLE* out() {
    close();
    return &handle_;
  }
  // Null and INVALID_HANDLE_VALUE both count as holding nothing, since Windows calls use either
  // for failure. The reset to null makes a second close(), or the destructor after a close(), do
  // nothing.
  void close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

struct Pipe {
  Owned read;
  Owned write;
};

// Both ends are created inheritable, then the flag is taken off the end this process keeps. If the
// child inherited the write end of its own standard input, it would never see end of input after
// the test closes its copy.
void make_pipe(bool child_reads, Pipe* pipe) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(pipe->read.out(), pipe->write.out(), &inherit, 0)) {
    throw std::runtime_error("CreatePipe");
  }
  // Only the child's end is inherited.
  SetHandleInformation(child_reads ? pipe->write.get() : pipe->read.get(), HANDLE_FLAG_INHERIT, 0);
}

// Borrows both the handle and the string, so the two must outlive the thread that drain runs on.
struct Drain {
  HANDLE from;
  std::string* into;
};

DWORD WINAPI drain(void* parameter) {
  const Drain& job = *static_cast<const Drain*>(parameter);
  char buffer[4096];
  DWORD got = 0;
  // The read fails once the last write end of the pipe is closed, and that is the normal way out
  // of this loop.
  while (ReadFile(job.from, buffer, sizeof buffer, &got, nullptr) && got > 0)
    job.into->append(buffer, got);
  return 0;
}

// The readers are the system's own threads, whose one handle this file closes once: a
// thread library that closes its threads' handles itself can close a value that by then names
// another handle of this process, and a pipe's handle closed that way takes the descriptor
// below it from whatever reuses it next (on Wine, another thread's connection to the server).
void start_reader(Drain* drain_of, Owned* thread) {
  *thread->out() = CreateThread(nullptr, 0, drain, drain_of, 0, nullptr);
  // Unwinding here would close the pipes under a reader that is already running.
  if (thread->get() == nullptr) {
    std::fputs("test driver: CreateThread failed\n", stderr);
    std::abort();
  }
}

void join_reader(Owned* thread) {
  if (thread->get() != nullptr) WaitForSingleObject(thread->get(), INFINITE);
  thread->close();
}

// Builds the block from this process's own environment. Removals come first, then settings, so a
// name in both lists ends up set, and a name set twice keeps its last value.
std::vector<wchar_t> environment_block(const ProcessOptions& options) {
  std::vector<std::wstring> entries;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p != 0; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(current);
  auto named = [](const std::wstring& entry, const std::wstring& name) {
    // The search starts at 1 because Windows keeps entries whose name itself begins with an equals
    // sign: "=C:=C:\work" has the name "=C:". The comparison below ignores case, so "PATH" also
    // matches "Path".
    size_t equals = entry.find(L'=', 1);
    return equals != std::wstring::npos &&
           CompareStringOrdinal(entry.c_str(), static_cast<int>(equals), name.c_str(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  };
  auto remove = [&](const std::wstring& name) {
    for (size_t i = 0; i < entries.size();) {
      if (named(entries[i], name)) {
        // The index stays put after an erase, because the next entry has moved into this slot.
        entries.erase(entries.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  };
  for (const auto& name : options.unset_environment) remove(name);
  for (const auto& [name, value] : options.set_environment) {
    remove(name);
    entries.push_back(name + L"=" + value);
  }
  std::vector<wchar_t> block;
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(0);
  }
  // Each entry ends in a null and one more null ends the block: A=1 and B=2 become "A=1", null,
  // "B=2", null, null.
  block.push_back(0);
  return block;
}

}  // namespace

bool create_process(const wchar_t* application, wchar_t* command_line, bool inherit_handles,
                    unsigned long flags, void* environment, const wchar_t* directory,
                    STARTUPINFOW* startup, PROCESS_INFORMATION* created) {
  *created = {};
  if (CreateProcessW(application, command_line, nullptr, nullptr, inherit_handles, flags,
                     environment, directory, startup, created)) {
    return true;
  }
  // Whatever a refused start leaves here is no handle of the caller's to close.
  DWORD error = GetLastError();
  *created = {};
  SetLastError(error);
  return false;
}

ProcessResult run_process(const std::wstring& command_line, const ProcessOptions& options) {
  Pipe in, out, err;
  make_pipe(true, &in);
  make_pipe(false, &out);
  make_pipe(false, &err);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without handles they are given as none at all, as a desktop gives a program it starts:
  // left out, the system would pass on this process's own.
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (!options.no_standard_handles) {
    startup.hStdInput = in.read.get();
    startup.hStdOutput = out.write.get();
    startup.hStdError = options.error_to_output ? out.write.get() : err.write.get();
  }
  std::vector<wchar_t> environment = environment_block(options);
  // CreateProcessW may write into its command line, so it gets a null-terminated copy instead of
  // the caller's constant string.
  std::vector<wchar_t> text(command_line.begin(), command_line.end());
  text.push_back(0);
  PROCESS_INFORMATION created{};
  BOOL started = create_process(
      options.application.empty() ? nullptr : options.application.c_str(), text.data(),
      !options.no_standard_handles,
      CREATE_UNICODE_ENVIRONMENT | (options.before_start ? CREATE_SUSPENDED : 0),
      environment.data(),
      options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup,
      &created);
  // Saved before the closes below, which could replace the thread's last error.
  DWORD start_error = GetLastError();
  // The child holds its own copies; ours would keep its output open past its end.
  in.read.close();
  out.write.close();
  err.write.close();
  if (!started) {
    throw std::runtime_error("CreateProcessW failed with " + std::to_string(start_error));
  }
  Owned process, thread;
  *process.out() = created.hProcess;
  *thread.out() = created.hThread;
  if (options.before_start) {
    // A callback that throws, such as a failed test setup, must not leave a suspended child
    // behind, so the child is ended and waited for before the exception goes on.
    try {
      options.before_start(process.get(), created.dwProcessId);
    } catch (...) {
      TerminateProcess(process.get(), 0xDEAD);
      ResumeThread(thread.get());
      WaitForSingleObject(process.get(), INFINITE);
      throw;
    }
    ResumeThread(thread.get());
  }
  thread.close();

  ProcessResult result;
  result.process_id = created.dwProcessId;
  // The readers own nothing: their handles are closed here, after both have been joined.
  Drain out_drain{out.read.get(), &result.out}, err_drain{err.read.get(), &result.err};
  Owned out_reader, err_reader;
  // Both readers run before any input is written. Otherwise a child that prints a lot before
  // reading could fill its output pipe and block while this thread is blocked writing to it.
  start_reader(&out_drain, &out_reader);
  start_reader(&err_drain, &err_reader);
  DWORD written = 0;
  if (!options.stdin_data.empty()) {
    WriteFile(in.write.get(), options.stdin_data.data(),
              static_cast<DWORD>(options.stdin_data.size()), &written, nullptr);
  }
  // Closing the write end is what tells the child its input is over, also when there was no data
  // to send.
  in.write.close();
  // The timeout counts from here, after the input has been handed over, not from the start of the
  // process.
  if (WaitForSingleObject(process.get(), options.timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.get(), 0xDEAD);
    WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = code;
  // The readers append to the strings inside result, so both must be finished before it is
  // returned and before the pipes close at the end of scope.
  join_reader(&out_reader);
  join_reader(&err_reader);
  return result;
}

// Backslashes are special only in front of a quote, so a run of them is counted and written out
// when the next other character shows which case applies. An argument without blanks or quotes
// goes back unchanged, and an empty one becomes a pair of quotes so that it still counts as an
// argument.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote itself: one
    // backslash and a quote come out as three backslashes and a quote. Before anything else the
    // run is copied as it is.
    quoted.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(unit);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring build_bin_directory() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L'\\'));
}

std::string unix_path(const std::wstring& windows_path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return "";
  char* path = to_unix(windows_path.c_str());
  if (path == nullptr) return "";
  std::string result = path;
  HeapFree(GetProcessHeap(), 0, path);
  return result;
}

std::wstring make_temp_directory(const std::wstring& prefix) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // Test runs under other Wine prefixes on the same machine number their processes alike; a
  // name made of the process id alone would recur there, and the kill tests find stray
  // launchers machine-wide by their program's path. The start time tells the runs apart.
  LARGE_INTEGER started;
  QueryPerformanceCounter(&started);
  // Computed once per process, at the first call; later calls differ only in the counter.
  static const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(started.QuadPart % 1000000007);
  static unsigned counter = 0;
  for (;;) {
    std::wstring path =
        std::wstring(temp) + prefix + L"-" + run + L"-" + std::to_wstring(++counter);
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    // A name already taken just moves on to the next counter value; any other error would recur
    // for each name, so it is thrown.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("CreateDirectoryW");
  }
}

void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      // DeleteFileW refuses read-only files, so the attributes are cleared first.
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    // The search handle is closed before the folder is removed, since an open one can keep the
    // folder from going away. RemoveDirectoryW also needs it empty, hence children first.
    FindClose(search);
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(path.c_str());
}

std::string read_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + wide_to_utf8(path));
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// Replaces an existing file, and empty bytes leave an empty file. Nobody else can open the file
// while it is being written, because the share mode is 0.
void write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + wide_to_utf8(path));
  DWORD written = 0;
  size_t offset = 0;
  while (offset < bytes.size()) {
    // Pieces of at most 1 MiB keep the length within a DWORD: 2.5 MiB takes at least three writes.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - offset, 1 << 20));
    if (!WriteFile(file, bytes.data() + offset, piece, &written, nullptr) || written == 0) break;
    offset += written;
  }
  CloseHandle(file);
  // Checked after the handle is closed, so a short write throws without leaking it.
  if (offset != bytes.size()) throw std::runtime_error("cannot write " + wide_to_utf8(path));
}

// True for folders as well as files.
bool file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
// The root stays fixed while the relative part grows with each level, so a file c.txt two folders
// down is listed as a\b\c.txt. Folders themselves are not listed, which means an empty one leaves
// no trace.
void list_into(const std::wstring& root, const std::wstring& relative,
               std::vector<std::wstring>* out) {
  WIN32_FIND_DATAW found;
  std::wstring base = relative.empty() ? root : root + L"\\" + relative;
  HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      list_into(root, child, out);
    } else {
      out->push_back(child);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}
}  // namespace

std::vector<std::wstring> launcher_file_names() {
  return {L"" RECORD_FILE_NAME_TEXT, L"" FLUSH_MARKER_NAME_TEXT};
}

std::vector<std::wstring> list_files(const std::wstring& root) {
  std::vector<std::wstring> files;
  list_into(root, L"", &files);
  for (const std::wstring& own : launcher_file_names()) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::wstring& name) {
                                 return _wcsicmp(name.c_str(), own.c_str()) == 0;
                               }),
                files.end());
  }
  return files;
}

std::wstring utf8_to_wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures and the second converts. Passing the length explicitly leaves out
  // a terminator and keeps embedded nulls; a length of zero is an error to this function, hence
  // the early return above.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string wide_to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

std::string system_text(uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, so the argument is really the address of the pointer and the
  // text is released with LocalFree. Inserts such as %1 stay as they are, since no values are
  // supplied for them. A code without a message gives an empty string.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring trimmed(text != nullptr ? text : L"", text != nullptr ? length : 0);
  if (text != nullptr) LocalFree(text);
  while (!trimmed.empty() && (trimmed.back() == L'\r' || trimmed.back() == L'\n'))
    trimmed.pop_back();
  return wide_to_utf8(trimmed);
}

std::map<std::string, std::string> parse_child_report(const std::string& out) {
  std::map<std::string, std::string> report;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    size_t equals = out.find('=', start);
    // When the line has no equals sign, the position found lies in a later line or is npos, so the
    // line is skipped. The split is at the first one: "a=b=c" gives key "a" and value "b=c".
    // emplace leaves an existing key alone, which makes the first line count.
    if (equals < end)
      report.emplace(out.substr(start, equals - start), out.substr(equals + 1, end - equals - 1));
    start = end + 1;
  }
  return report;
}

std::string report_value(const std::string& report, const std::string& key) {
  std::map<std::string, std::string> values = parse_child_report(report);
  auto found = values.find(key);
  return found == values.end() ? "<absent>" : found->second;
}
