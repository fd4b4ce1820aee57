#include "unpack/payload_images.h"

#include <windows.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "image/image_format.h"

uint32_t table_checksum(const std::string& content) {
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  return crc == 0 ? 1 : static_cast<uint32_t>(crc);
}

std::string concatenated(const std::vector<PayloadFile>& files) {
  std::string all;
  for (const PayloadFile& file : files) all += file.content;
  return all;
}

std::string zstd_compress(const std::string& data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

namespace {
const size_t FRAME_HEADER_SIZE = 6;
const size_t BLOCK_HEADER_SIZE = 3;
const size_t BLOCK_LIMIT = 128 * 1024;
}  // namespace

std::string stored_frame(const std::string& data) {
  std::string frame = {'\x28', '\xB5', '\x2F', '\xFD'};
  frame.push_back('\x00');  // no content size, no checksum, a window descriptor follows
  frame.push_back('\x58');  // a 2 MiB window
  size_t offset = 0;
  do {
    size_t size = std::min(BLOCK_LIMIT, data.size() - offset);
    bool last = offset + size == data.size();
    uint32_t header = static_cast<uint32_t>(size) << 3 | (last ? 1u : 0u);  // raw block
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>(header >> (8 * i)));
    frame.append(data, offset, size);
    offset += size;
  } while (offset < data.size());
  return frame;
}

size_t stored_frame_position(size_t offset) {
  return FRAME_HEADER_SIZE + BLOCK_HEADER_SIZE * (offset / BLOCK_LIMIT + 1) + offset;
}

std::vector<TableEntry> entries_for(const std::vector<PayloadFile>& files) {
  std::vector<TableEntry> entries;
  for (const PayloadFile& file : files) {
    TableEntry entry;
    entry.checksum = file.no_checksum ? 0 : table_checksum(file.content);
    entry.size = file.content.size();
    entry.name.assign(file.name.begin(), file.name.end());
    entries.push_back(entry);
  }
  if (!entries.empty()) entries.back().flags |= ENTRY_FLAG_LAST;
  return entries;
}

std::vector<uint8_t> table_for(const std::vector<PayloadFile>& files) {
  return serialize_table(entries_for(files));
}

std::vector<uint8_t> image_of(const std::vector<uint8_t>& table, const std::string& stream) {
  return assemble_image(table, std::vector<uint8_t>(stream.begin(), stream.end()));
}

std::vector<uint8_t> image_for(const std::vector<PayloadFile>& files) {
  return image_of(table_for(files), zstd_compress(concatenated(files), 3));
}

std::string sample_content(size_t size, uint32_t seed) {
  static const char text[] = "GetProcAddress LoadLibraryW kernel32.dll .text .rdata ";
  std::string out;
  out.reserve(size);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  while (out.size() < size) {
    size_t run = std::min<size_t>(size - out.size(), 64 + next() % 2048);
    switch (next() % 3) {
      case 0:
        for (size_t i = 0; i < run; ++i) out.push_back(text[(i + seed) % (sizeof text - 1)]);
        break;
      case 1:
        out.append(run, '\0');
        break;
      default:
        for (size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(next()));
    }
  }
  return out;
}

namespace {
HANDLE open_attributes(const std::wstring& path, DWORD access) {
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open for attributes");
  return file;
}
}  // namespace

uint64_t last_write_time(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    throw std::runtime_error("no attributes");
  }
  return static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
         data.ftLastWriteTime.dwLowDateTime;
}

void set_last_write_time(const std::wstring& path, uint64_t time) {
  HANDLE file = open_attributes(path, FILE_WRITE_ATTRIBUTES);
  FILETIME value = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  BOOL done = SetFileTime(file, nullptr, nullptr, &value);
  CloseHandle(file);
  if (!done) throw std::runtime_error("SetFileTime");
}

uint64_t file_identity(const std::wstring& path) {
  HANDLE file = open_attributes(path, 0);
  BY_HANDLE_FILE_INFORMATION info;
  BOOL done = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!done) throw std::runtime_error("GetFileInformationByHandle");
  return static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
}
