// The decoding floor: the payload stream through ZSTD_decompressStream into a 128 KiB window,
// as many bytes as the table holds, the output dropped. With --crc it also runs zlib's CRC-32
// over the output, to show what checking the decoded bytes costs; with --info it prints the
// stream's facts (the frame's window size among them) instead.
#include <windows.h>
// The frame-header reader is in the part of the API meant for static linking.
#define ZSTD_STATIC_LINKING_ONLY
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "image_file.h"

namespace {

constexpr size_t DECODE_WINDOW_SIZE = 0x20000;

int print_info(const MappedImage& mapped) {
  ZSTD_frameHeader frame{};
  size_t result = ZSTD_getFrameHeader(&frame, mapped.header.stream_start,
                                      static_cast<size_t>(mapped.header.stream_size));
  if (result != 0) {
    std::fprintf(stderr, "the stream does not start with a complete frame header\n");
    return 1;
  }
  std::printf(
      "entries %u\ncontent_bytes %llu\ntable_size %llu\nstream_size %llu\n"
      "image_size %llu\nwindow_size %llu\n",
      mapped.entries, static_cast<unsigned long long>(mapped.content_bytes),
      static_cast<unsigned long long>(mapped.header.table_size),
      static_cast<unsigned long long>(mapped.header.stream_size),
      static_cast<unsigned long long>(mapped.size),
      static_cast<unsigned long long>(frame.windowSize));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool info = argc == 3 && std::wcscmp(argv[1], L"--info") == 0;
  bool crc = argc == 3 && std::wcscmp(argv[1], L"--crc") == 0;
  if (argc != 2 && !info && !crc) {
    std::fprintf(stderr, "usage: bench-decode-only [--info|--crc] PACKED_EXE_OR_IMAGE\n");
    return 2;
  }
  MappedImage mapped{};
  if (!map_image_file(argv[argc - 1], &mapped)) return 1;
  if (info) return print_info(mapped);

  void* window = std::malloc(DECODE_WINDOW_SIZE);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (window == nullptr || context == nullptr) return 1;
  ZSTD_inBuffer input{mapped.header.stream_start, static_cast<size_t>(mapped.header.stream_size),
                      0};
  uint64_t produced = 0;
  uLong running_crc = 0;
  bool window_came_back_full = false;
  while (produced < mapped.content_bytes) {
    if (input.pos == input.size && !window_came_back_full) {
      std::fprintf(stderr, "the stream ended early\n");
      return 1;
    }
    ZSTD_outBuffer output{window, DECODE_WINDOW_SIZE, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) {
      std::fprintf(stderr, "decoding failed: %s\n", ZSTD_getErrorName(result));
      return 1;
    }
    window_came_back_full = output.pos == output.size;
    produced += output.pos;
    if (crc) running_crc = crc32(running_crc, static_cast<const Bytef*>(window), output.pos);
  }
  if (crc) std::printf("crc32 %08lx\n", running_crc);
  ZSTD_freeDCtx(context);
  std::free(window);
  return 0;
}
