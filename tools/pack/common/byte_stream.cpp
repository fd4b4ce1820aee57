/*
 * Moves bytes in order through files and memory, and manages a temporary file that either takes
 * its target's place or is removed. Sinks count accepted bytes in size_, which sets the bounds for
 * overwriting in a file; sources advance a position and return 0 at the end, which is what stops
 * for_each_piece. To replace a file, a FileSink writes to the path of a TemporaryFile and is
 * closed, and then move_to renames the result. In FileSink a null file_ means closed or failed,
 * and further writes throw.
 */
#include "common/byte_stream.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "common/pack_error.h"
#include "common/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace pack {

namespace {

constexpr size_t PIECE_SIZE = 1 << 20;

std::FILE* open_file(const std::filesystem::path& path, bool writing) {
#if defined(_WIN32)
  return _wfopen(path.c_str(), writing ? L"wb" : L"rb");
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
    : path_(beside) {
  // Only picks a name, such as "app.exe.partial-123" beside "app.exe"; creating the file is left
  // to whoever opens path(). Being in the same folder lets the later rename stay on one volume.
  std::random_device entropy;
  path_ += std::string(".") + kind + "-" + std::to_string(entropy());
}

TemporaryFile::~TemporaryFile() {
  if (!exists_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void TemporaryFile::move_to(const std::filesystem::path& target) {
#if defined(_WIN32)
  bool moved = MoveFileExW(path_.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  std::string reason = moved ? "" : "error " + std::to_string(GetLastError());
#else
  // A file created through stdio has no execute permission. Set before the rename, so the target
  // appears with it.
  chmod(path_.c_str(), 0755);
  bool moved = std::rename(path_.c_str(), target.c_str()) == 0;
  std::string reason = moved ? "" : std::strerror(errno);
#endif
  if (!moved) throw PackError(path_to_utf8(target) + ": cannot put in place: " + reason);
  // Reached only on success; after a failure the destructor still removes the temporary file.
  exists_ = false;
}

}  // namespace pack
