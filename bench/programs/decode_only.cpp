// The decoding floor: the payload stream through ZSTD_decompressStream into a 128 KiB window,
// as many bytes as the table holds, the output dropped. With --crc it also runs zlib's CRC-32
// over the output, to show what checking the decoded bytes costs; with --info it prints the
// stream's facts (the frame's window size among them) instead. With --threads N it decodes the
// indexed frames instead, each whole frame into a buffer of its own on one of N threads, as
// the launcher's decoders do.
#include <windows.h>
// The frame-header reader is in the part of the API meant for static linking.
#define ZSTD_STATIC_LINKING_ONLY
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "image/seek_table.h"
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

// The indexed frames on `threads` threads, each taking the next frame in turn.
struct FrameWork {
  const uint8_t* stream;
  SeekTable table;
  const uint64_t* offsets;
  volatile LONG next;
  volatile LONG failed;
};

DWORD WINAPI decode_frames(void* parameter) {
  FrameWork& work = *static_cast<FrameWork*>(parameter);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  void* buffer = std::malloc(work.table.largest_frame > 0 ? work.table.largest_frame : 1);
  if (context == nullptr || buffer == nullptr) {
    InterlockedExchange(&work.failed, 1);
    return 0;
  }
  for (;;) {
    LONG frame = InterlockedIncrement(&work.next) - 1;
    if (frame >= static_cast<LONG>(work.table.frame_count)) break;
    size_t content = frame_content_size(work.table, frame);
    size_t result = ZSTD_decompressDCtx(context, buffer, content, work.stream + work.offsets[frame],
                                        frame_compressed_size(work.table, frame));
    if (ZSTD_isError(result) || result != content) InterlockedExchange(&work.failed, 1);
  }
  ZSTD_freeDCtx(context);
  std::free(buffer);
  return 0;
}

int decode_in_frames(const MappedImage& mapped, unsigned threads) {
  FrameWork work{mapped.header.stream_start, {}, nullptr, 0, 0};
  if (!read_seek_table(work.stream, mapped.header.stream_size, &work.table)) {
    std::fprintf(stderr, "the stream has no frame index\n");
    return 1;
  }
  uint64_t* offsets = static_cast<uint64_t*>(std::malloc(8 * (work.table.frame_count + 1)));
  if (offsets == nullptr) return 1;
  offsets[0] = 0;
  for (uint32_t i = 0; i < work.table.frame_count; ++i) {
    offsets[i + 1] = offsets[i] + frame_compressed_size(work.table, i);
  }
  work.offsets = offsets;
  HANDLE handles[64];
  unsigned started = 0;
  for (; started < threads && started < 64; ++started) {
    handles[started] = CreateThread(nullptr, 0, decode_frames, &work, 0, nullptr);
    if (handles[started] == nullptr) return 1;
  }
  WaitForMultipleObjects(started, handles, TRUE, INFINITE);
  if (work.failed) {
    std::fprintf(stderr, "decoding failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool info = argc == 3 && std::wcscmp(argv[1], L"--info") == 0;
  bool crc = argc == 3 && std::wcscmp(argv[1], L"--crc") == 0;
  unsigned threads = argc == 4 && std::wcscmp(argv[1], L"--threads") == 0
                         ? static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10))
                         : 0;
  if (argc != 2 && !info && !crc && threads == 0) {
    std::fprintf(stderr,
                 "usage: bench-decode-only [--info|--crc|--threads N] PACKED_EXE_OR_IMAGE\n");
    return 2;
  }
  MappedImage mapped{};
  if (!map_image_file(argv[argc - 1], &mapped)) return 1;
  if (info) return print_info(mapped);
  if (threads > 0) return decode_in_frames(mapped, threads);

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
