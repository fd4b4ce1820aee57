// Images and executables pass through the tool in pieces, so that its memory does not grow
// with the application: written to a sink in order, read from a source in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace pack {

// Bytes written front to back. A few bytes near the start can be written again once the end
// is known (an image's sizes and checksums, an executable's header checksum). Failures throw
// PackError.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t length) = 0;
  // Replaces bytes already written; never extends the output.
  virtual void overwrite(uint64_t offset, const uint8_t* data, size_t length) = 0;
  uint64_t size() const { return size_; }

 protected:
  uint64_t size_ = 0;
};

class MemorySink : public ByteSink {
 public:
  void write(const uint8_t* data, size_t length) override;
  void overwrite(uint64_t offset, const uint8_t* data, size_t length) override;
  std::vector<uint8_t> bytes;
};

// A file created (or emptied) for writing. Messages name `label`, the file the user asked for,
// which may differ from the temporary file actually written.
class FileSink : public ByteSink {
 public:
  FileSink(const std::filesystem::path& path, const std::filesystem::path& label);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const uint8_t* data, size_t length) override;
  void overwrite(uint64_t offset, const uint8_t* data, size_t length) override;
  // Everything on disk, or a PackError.
  void close();

 private:
  [[noreturn]] void fail(const char* what);
  std::FILE* file_;
  std::filesystem::path label_;
};

// Bytes read front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Up to `capacity` next bytes; fewer only at the end.
  virtual size_t read(uint8_t* buffer, size_t capacity) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(uint8_t* buffer, size_t capacity) override;

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
};

// A file opened for reading; its size is taken when it is opened, and bytes beyond it are never
// read. A file that turns out shorter than that throws.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  size_t read(uint8_t* buffer, size_t capacity) override;

 private:
  std::FILE* file_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Hands every byte of `source` to `take`, in order, a piece of at most 1 MiB at a time: how a
// digest or a checksum is taken over an image file without holding it.
void for_each_piece(ByteSource* source, const std::function<void(const uint8_t*, size_t)>& take);

// A file next to `beside`, with a name of its own, removed when this object ends unless it was
// renamed away first, and when the tool is interrupted (see temporary_files.h).
class TemporaryFile {
 public:
  TemporaryFile(const std::filesystem::path& beside, const char* kind);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Renames the file onto `target`, replacing it; throws with the reason when that fails.
  void move_to(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int slot_;
  bool exists_ = true;
};

}  // namespace pack
