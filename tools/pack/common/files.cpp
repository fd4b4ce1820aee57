#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/pack_error.h"

namespace pack {

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  // A folder opens as a stream on some systems and then claims an absurd size.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw PackError(path.u8string() + ": is a folder, not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError(path.u8string() + ": cannot open: " + std::strerror(errno));
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) throw PackError(path.u8string() + ": cannot read its size");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    throw PackError(path.u8string() + ": cannot read: " + std::strerror(errno));
  }
  return bytes;
}

uint64_t write_file_atomically(const std::filesystem::path& path,
                               const std::function<void(ByteSink*)>& write) {
  // Declared before the sink so that it is destroyed after it: on an exception the file is closed
  // first and then removed, as Windows requires.
  TemporaryFile temporary(path, "partial");
  FileSink out(temporary.path(), path);
  write(&out);
  // Must precede the rename: it flushes the last bytes and reports their failure while the old
  // target is still untouched.
  out.close();
  temporary.move_to(path);
  return out.size();
}

void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  write_file_atomically(path, [&](ByteSink* out) { out->write(bytes.data(), bytes.size()); });
}

}  // namespace pack
