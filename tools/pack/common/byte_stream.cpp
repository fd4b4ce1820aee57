#include "common/byte_stream.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

#include "common/pack_error.h"
#include "common/temporary_files.h"
#include "common/text.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pack {

namespace {

constexpr size_t PIECE_SIZE = 1 << 20;

std::FILE* open_file(const std::filesystem::path& path, bool writing) {
#if defined(_WIN32)
  // Shared for deletion, so that an interrupted run can remove the temporary file it writes.
  HANDLE handle =
      CreateFileW(path.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_DELETE | (writing ? 0 : FILE_SHARE_WRITE), nullptr,
                  writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return nullptr;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), writing ? 0 : _O_RDONLY);
  if (descriptor == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, writing ? "wb" : "rb");
  if (file == nullptr) _close(descriptor);
  return file;
#else
  return std::fopen(path.c_str(), writing ? "wb" : "rb");
#endif
}

bool seek(std::FILE* file, uint64_t offset, int whence) {
#if defined(_WIN32)
  // long has 32 bits on Windows, so plain fseek could not reach past 2 GiB.
  return _fseeki64(file, static_cast<int64_t>(offset), whence) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), whence) == 0;
#endif
}

bool tell(std::FILE* file, uint64_t* offset) {
#if defined(_WIN32)
  int64_t at = _ftelli64(file);
#else
  off_t at = ftello(file);
#endif
  // Tested while still signed: -1 turned into uint64_t would look like an enormous size.
  if (at < 0) return false;
  *offset = static_cast<uint64_t>(at);
  return true;
}

}  // namespace

void MemorySink::write(const uint8_t* data, size_t length) {
  bytes.insert(bytes.end(), data, data + length);
  size_ += length;
}

void MemorySink::overwrite(uint64_t offset, const uint8_t* data, size_t length) {
  // Compares against the room left instead of adding offset and length, which could wrap. With 10
  // bytes written, offset 8 and length 3 fail because 3 > 2.
  if (offset > bytes.size() || length > bytes.size() - offset) {
    throw PackError("internal error: rewriting bytes that were never written");
  }
  std::memcpy(bytes.data() + offset, data, length);
}

FileSink::FileSink(const std::filesystem::path& path, const std::filesystem::path& label)
    : file_(open_file(path, true)), label_(label) {
  if (file_ == nullptr) {
    throw PackError(path_to_utf8(label_) + ": cannot create: " + std::strerror(errno));
  }
}

FileSink::~FileSink() {
  // Still open only when close() was not reached, as after an exception. The result is ignored
  // because a destructor must not throw.
  if (file_ != nullptr) std::fclose(file_);
}

void FileSink::fail(const char* what) {
  // Copied first, since fclose may change errno. Clearing file_ then keeps the destructor from
  // closing it twice.
  std::string reason = std::strerror(errno);
  std::fclose(file_);
  file_ = nullptr;
  throw PackError(path_to_utf8(label_) + ": " + what + ": " + reason);
}

void FileSink::write(const uint8_t* data, size_t length) {
  if (file_ == nullptr) throw PackError(path_to_utf8(label_) + ": written after closing");
  if (length > 0 && std::fwrite(data, 1, length, file_) != length) fail("cannot write");
  size_ += length;
}

void FileSink::overwrite(uint64_t offset, const uint8_t* data, size_t length) {
  if (file_ == nullptr) throw PackError(path_to_utf8(label_) + ": written after closing");
  if (offset > size_ || length > size_ - offset) {
    throw PackError("internal error: rewriting bytes that were never written");
  }
  if (!seek(file_, offset, SEEK_SET)) fail("cannot write");
  if (length > 0 && std::fwrite(data, 1, length, file_) != length) fail("cannot write");
  // Back to the end, or the next write would land on top of earlier bytes. size_ stays as it was.
  if (!seek(file_, 0, SEEK_END)) fail("cannot write");
}

void FileSink::close() {
  if (file_ == nullptr) return;
  // Buffered bytes may meet a full disk only now, so a success from every fwrite is not yet proof.
  if (std::fflush(file_) != 0 || std::ferror(file_)) fail("cannot write");
  int result = std::fclose(file_);
  // Cleared before the throw: after fclose the handle is gone even when it reports failure.
  file_ = nullptr;
  if (result != 0) {
    throw PackError(path_to_utf8(label_) + ": cannot write: " + std::strerror(errno));
  }
}

size_t MemorySource::read(uint8_t* buffer, size_t capacity) {
  size_t take = std::min(capacity, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, take);
  position_ += take;
  return take;
}

FileSource::FileSource(const std::filesystem::path& path)
    : file_(open_file(path, false)), path_(path) {
  if (file_ == nullptr) {
    throw PackError(path_to_utf8(path_) + ": cannot open: " + std::strerror(errno));
  }
  if (!seek(file_, 0, SEEK_END) || !tell(file_, &size_) || !seek(file_, 0, SEEK_SET)) {
    // The destructor does not run when the constructor throws, so the file is closed here.
    std::fclose(file_);
    throw PackError(path_to_utf8(path_) + ": cannot read its size");
  }
}

FileSource::~FileSource() { std::fclose(file_); }

size_t FileSource::read(uint8_t* buffer, size_t capacity) {
  uint64_t remaining = size_ - position_;
  // Compared in 64 bits before narrowing, so that a large remainder is not cut off where size_t is
  // smaller.
  size_t want = remaining < capacity ? static_cast<size_t>(remaining) : capacity;
  size_t got = want == 0 ? 0 : std::fread(buffer, 1, want, file_);
  // `want` stays within the size taken at opening, so a short read means an error or a file that
  // has shrunk.
  if (got < want) {
    if (std::ferror(file_)) {
      throw PackError(path_to_utf8(path_) + ": cannot read: " + std::strerror(errno));
    }
    throw PackError(path_to_utf8(path_) + ": became shorter while it was read");
  }
  position_ += got;
  return got;
}

void for_each_piece(ByteSource* source, const std::function<void(const uint8_t*, size_t)>& take) {
  std::vector<uint8_t> piece(PIECE_SIZE);
  for (;;) {
    size_t got = source->read(piece.data(), piece.size());
    if (got == 0) return;
    // The buffer is reused for the next piece, so `take` must not keep the pointer.
    take(piece.data(), got);
  }
}

TemporaryFile::TemporaryFile(const std::filesystem::path& beside, const char* kind)
    : path_(temporary_name(beside, kind, std::random_device()())),
      slot_(hold_temporary_name(path_)) {}

TemporaryFile::~TemporaryFile() {
  if (exists_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  release_temporary_name(slot_);
}

void TemporaryFile::move_to(const std::filesystem::path& target) {
#if defined(_WIN32)
  bool moved = MoveFileExW(path_.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  std::string reason = moved ? "" : "error " + std::to_string(GetLastError());
#else
  chmod(path_.c_str(), 0755);
  bool moved = std::rename(path_.c_str(), target.c_str()) == 0;
  std::string reason = moved ? "" : std::strerror(errno);
#endif
  if (!moved) throw PackError(path_to_utf8(target) + ": cannot put in place: " + reason);
  exists_ = false;
  release_temporary_name(slot_);
  slot_ = -1;
}

}  // namespace pack

// ---- the temporary files being written, and those of runs that were cut short ----

namespace pack {

namespace {

#if defined(_WIN32)
using NativeUnit = wchar_t;
#else
using NativeUnit = char;
#endif

constexpr int SLOTS = 8;
constexpr size_t SLOT_UNITS = 4096;

// What a signal handler may read: whole names in fixed storage, published by a flag set
// after the name is complete.
struct HeldName {
  std::atomic<bool> held{false};
  NativeUnit path[SLOT_UNITS];
};

HeldName* held_names() {
  static HeldName names[SLOTS];
  return names;
}

void remove_held_names() {
  HeldName* names = held_names();
  for (int i = 0; i < SLOTS; ++i) {
    if (!names[i].held.load(std::memory_order_acquire)) continue;
#if defined(_WIN32)
    DeleteFileW(names[i].path);
#else
    unlink(names[i].path);
#endif
  }
}

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD) {
  remove_held_names();
  return FALSE;  // the system's own handling ends the process
}
#else
extern "C" void on_signal(int number) {
  remove_held_names();
  std::signal(number, SIG_DFL);
  std::raise(number);
}
#endif

unsigned long own_process_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// In doubt (no right to ask, an id taken again by another program) the process counts as
// running and its file stays.
bool process_runs(unsigned long id) {
#if defined(_WIN32)
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  if (id == 0 || id > 0x7FFFFFFF) return true;
  return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
#endif
}

// The digits at `*at` up to `end` (at least one, at most ten), moved past.
bool take_number(const std::string& text, size_t* at, size_t end, unsigned long long* value) {
  size_t start = *at;
  *value = 0;
  while (*at < end && text[*at] >= '0' && text[*at] <= '9' && *at - start < 10) {
    *value = *value * 10 + static_cast<unsigned>(text[*at] - '0');
    ++*at;
  }
  return *at > start;
}

}  // namespace

void remove_temporary_files_on_interrupt() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
#endif
}

int hold_temporary_name(const std::filesystem::path& path) {
  const auto& native = path.native();
  if (native.size() + 1 > SLOT_UNITS) {
    throw PackError(path_to_utf8(path) + ": the name is too long for a temporary file");
  }
  HeldName* names = held_names();
  // Only the main thread makes temporary files; the handler reads a name once it is whole.
  for (int i = 0; i < SLOTS; ++i) {
    if (names[i].held.load(std::memory_order_relaxed)) continue;
    std::memcpy(names[i].path, native.c_str(), (native.size() + 1) * sizeof(NativeUnit));
    names[i].held.store(true, std::memory_order_release);
    return i;
  }
  throw PackError("internal error: too many temporary files at once");
}

void release_temporary_name(int slot) {
  if (slot >= 0 && slot < SLOTS) held_names()[slot].held.store(false, std::memory_order_release);
}

std::filesystem::path temporary_name(const std::filesystem::path& output, const char* kind,
                                     unsigned number) {
  std::filesystem::path path = output;
  path += std::string(".") + kind + "-" + std::to_string(own_process_id()) + "-" +
          std::to_string(number);
  return path;
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& output) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  std::string prefix = path_to_utf8(output.filename()) + ".";
  fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::error_code error;
  fs::directory_iterator walk(folder, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    std::string name;
    try {
      name = path_to_utf8(walk->path().filename());
    } catch (const PackError&) {
      continue;
    }
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t at = prefix.size();
    bool known_kind = false;
    for (const char* kind : {"image-partial-", "partial-"}) {
      size_t length = std::strlen(kind);
      if (!known_kind && name.compare(at, length, kind) == 0) {
        at += length;
        known_kind = true;
      }
    }
    unsigned long long writer = 0, number = 0;
    if (!known_kind || !take_number(name, &at, name.size(), &writer) || at >= name.size() ||
        name[at++] != '-' || !take_number(name, &at, name.size(), &number) || at != name.size()) {
      continue;
    }
    std::error_code status_error;
    if (!fs::is_regular_file(walk->symlink_status(status_error)) || status_error) continue;
    if (writer == own_process_id() || process_runs(static_cast<unsigned long>(writer))) continue;
    std::error_code remove_error;
    if (fs::remove(walk->path(), remove_error)) removed.push_back(walk->path());
  }
  return removed;
}

}  // namespace pack
