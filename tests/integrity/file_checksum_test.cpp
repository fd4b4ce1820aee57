// The checksum of files on disk: unreadable paths, the 0 remapping, sharing with other
// holders, and a file past the 32-bit length of one CRC call.
#include "integrity/file_checksum.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include "fs/file_system_win32.h"
#include "support/process.h"

namespace {

class FileChecksumTest : public testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_directory(L"onefile-checksum"); }
  void TearDown() override { remove_tree(root_); }
  std::wstring path(const wchar_t* name) const { return root_ + L"\\" + name; }
  std::wstring root_;
  Win32FileSystem fs_;
};

// A few bytes whose CRC-32 is 0: the CRC of four appended bytes is affine in their bits.
std::string content_with_zero_crc() {
  const std::string prefix = "a file whose CRC is zero";
  auto crc_with = [&prefix](uint32_t word) {
    std::string data = prefix;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(word >> (8 * i)));
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  };
  const uint32_t base = crc_with(0);
  uint32_t pivot[32] = {}, combination[32] = {};
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t vector = crc_with(1u << bit) ^ base, used = 1u << bit;
    for (int b = 31; b >= 0; --b) {
      if (!(vector >> b & 1)) continue;
      if (pivot[b] == 0) {
        pivot[b] = vector;
        combination[b] = used;
        break;
      }
      vector ^= pivot[b];
      used ^= combination[b];
    }
  }
  uint32_t target = base, word = 0;
  for (int b = 31; b >= 0; --b) {
    if (target >> b & 1) {
      target ^= pivot[b];
      word ^= combination[b];
    }
  }
  std::string data = prefix;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(word >> (8 * i)));
  return data;
}

TEST_F(FileChecksumTest, ContentsAndUnreadablePaths) {
  write_file(path(L"digits"), "123456789");
  write_file(path(L"empty"), "");
  std::string zero_crc = content_with_zero_crc();
  ASSERT_EQ(crc32(0, reinterpret_cast<const Bytef*>(zero_crc.data()), zero_crc.size()), 0u);
  write_file(path(L"zero"), zero_crc);
  CreateDirectoryW(path(L"folder").c_str(), nullptr);

  EXPECT_EQ(file_checksum(fs_, path(L"digits").c_str()), 0xCBF43926u);
  EXPECT_EQ(file_checksum(fs_, path(L"empty").c_str()), 1u);
  EXPECT_EQ(file_checksum(fs_, path(L"zero").c_str()), 1u);
  EXPECT_EQ(file_checksum(fs_, path(L"missing").c_str()), 0u);
  EXPECT_EQ(file_checksum(fs_, path(L"folder").c_str()), 0u);
  EXPECT_EQ(file_checksum(fs_, (root_ + L"\\missing\\file").c_str()), 0u);
}

TEST_F(FileChecksumTest, FilesHeldByOthers) {
  std::wstring file = path(L"held");
  write_file(file, "123456789");
  struct Holder {
    const char* what;
    DWORD access;
    DWORD share;
    uint32_t expected;
  } holders[] = {
      {"writer sharing reads", GENERIC_WRITE, FILE_SHARE_READ, 0xCBF43926u},
      {"reader sharing reads", GENERIC_READ, FILE_SHARE_READ, 0xCBF43926u},
      {"writer sharing everything", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0xCBF43926u},
      {"writer sharing writes only", GENERIC_WRITE, FILE_SHARE_WRITE, 0u},
      {"reader sharing nothing", GENERIC_READ, 0, 0u},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.what);
    HANDLE held =
        CreateFileW(file.c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(file_checksum(fs_, file.c_str()), holder.expected);
    CloseHandle(held);
  }
  EXPECT_EQ(file_checksum(fs_, file.c_str()), 0xCBF43926u) << "every handle was released";
}

// A file that cannot be read to the end of its size is unreadable: the checksum neither covers
// bytes that are not there nor ends the process over them. Linux's system files are such files:
// they state a size of a page and hold a few bytes, and Wine shows them on drive Z:.
TEST_F(FileChecksumTest, FileEndingBeforeItsSizeIsUnreadable) {
  const wchar_t short_file[] = L"Z:\\sys\\devices\\system\\cpu\\online";
  HANDLE file = CreateFileW(short_file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no Linux system files on drive Z: here";
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  char bytes[64];
  DWORD got = 0;
  ReadFile(file, bytes, sizeof bytes, &got, nullptr);
  CloseHandle(file);
  if (size.QuadPart <= static_cast<LONGLONG>(got)) {
    GTEST_SKIP() << "the system file holds as many bytes as its size";
  }
  EXPECT_EQ(file_checksum(fs_, short_file), 0u);
}

// The CRC of `length` zero bytes, built from doubling blocks; zlib's length type is 32 bits
// here, so no block is longer than 2^30.
uLong zeros_crc(uLong crc, uint64_t length) {
  uLong block[31];
  block[0] = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);
  for (int k = 1; k <= 30; ++k) block[k] = crc32_combine(block[k - 1], block[k - 1], 1L << (k - 1));
  while (length >= (1ull << 30)) {
    crc = crc32_combine(crc, block[30], 1L << 30);
    length -= 1ull << 30;
  }
  for (int k = 29; k >= 0; --k) {
    if (length >> k & 1) crc = crc32_combine(crc, block[k], 1L << k);
  }
  return crc;
}

TEST_F(FileChecksumTest, FileLargerThanFourGiB) {
  std::wstring file = path(L"large");
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    CloseHandle(handle);
    GTEST_SKIP() << "the temporary folder's file system cannot make sparse files";
  }
  // Marks at the start, across the end of the first 0xFFFFFFFF-byte CRC piece, and at the end.
  const uint64_t size = 0x100000000ull + 0x10000 + 7;
  const struct {
    uint64_t offset;
    const char* bytes;
  } marks[] = {{0, "head"}, {0xFFFFFFFEull, "span"}, {size - 4, "tail"}};
  bool written = true;
  for (const auto& mark : marks) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(mark.offset);
    DWORD count = 0;
    written = written && SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
              WriteFile(handle, mark.bytes, 4, &count, nullptr) && count == 4;
  }
  // What the volume really holds for the file: far less than its size when it is sparse.
  FILE_STANDARD_INFO standard{};
  bool measured =
      GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard);
  CloseHandle(handle);
  if (!written || !measured || standard.AllocationSize.QuadPart > (64ll << 20)) {
    GTEST_SKIP() << "the temporary folder's file system cannot hold a sparse file of 4 GiB";
  }

  uLong expected = 0;
  uint64_t position = 0;
  for (const auto& mark : marks) {
    expected = zeros_crc(expected, mark.offset - position);
    expected = crc32(expected, reinterpret_cast<const Bytef*>(mark.bytes), 4);
    position = mark.offset + 4;
  }
  ASSERT_EQ(position, size);
  EXPECT_EQ(file_checksum(fs_, file.c_str()), static_cast<uint32_t>(expected));
}

}  // namespace
