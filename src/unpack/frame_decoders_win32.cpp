#include <windows.h>
// The block-by-block decoder, to stop inside a frame.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>

#include "unpack/frame_decoders.h"

namespace {

struct Decoder {
  HANDLE thread;
  ZSTD_DCtx* context;
};

Decoder decoders[MAX_FRAME_DECODERS];
uint32_t decoder_count = 0;
// One frame is decoded by the thread that asks for it: starting a thread costs more than the
// overlap could give back.
ZSTD_DCtx* inline_context = nullptr;

// One buffer more than decoders, so that every decoder can work while the extraction reads.
constexpr uint32_t MAX_FRAME_BUFFERS = MAX_FRAME_DECODERS + 1;
uint8_t* buffers[MAX_FRAME_BUFFERS];
uint32_t buffer_count = 0;

const uint8_t* frames_stream = nullptr;
SeekTable frames_table;
const uint32_t* selected_frames = nullptr;
const uint32_t* needed_bytes = nullptr;
uint32_t selected_count = 0;
// Where each selected frame's compressed bytes start, filled in selection order.
uint64_t* frame_offsets = nullptr;

// Shared by the decoders and the extraction, all under frames_lock.
SRWLOCK frames_lock = SRWLOCK_INIT;
CONDITION_VARIABLE frame_done = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE buffer_free = CONDITION_VARIABLE_INIT;
uint32_t next_to_decode = 0;
uint32_t released = 0;  // frames given back, all in selection order
bool stopping = false;
// Per buffer: the selected frame it holds once decoded (UINT32_MAX: none), and whether it
// decoded to exactly what the index says.
uint32_t buffer_frame[MAX_FRAME_BUFFERS];
bool buffer_sound[MAX_FRAME_BUFFERS];

// The first `needed` bytes of a frame, block by block, stopping after the block that completes
// them: a repair of one small file then pays for its part of the frame, in decoding and in
// fresh memory touched, not for the whole frame. The buffer is the frame's size, so no block
// can write past it.
bool decode_frame_start(ZSTD_DCtx* context, const uint8_t* source, size_t compressed,
                        uint8_t* buffer, size_t content, size_t needed) {
  if (ZSTD_isError(ZSTD_decompressBegin(context))) return false;
  size_t produced = 0;
  while (produced < needed) {
    size_t next = ZSTD_nextSrcSizeToDecompress(context);
    if (next == 0 || next > compressed) return false;
    size_t result =
        ZSTD_decompressContinue(context, buffer + produced, content - produced, source, next);
    if (ZSTD_isError(result)) return false;
    produced += result;
    source += next;
    compressed -= next;
  }
  return true;
}

// A frame wanted whole decodes only when it is one whole frame and yields exactly its indexed
// size; the buffer holds nothing else, so a frame that would decode to more fails.
bool decode_frame(ZSTD_DCtx* context, uint32_t k, uint8_t* buffer) {
  uint32_t frame = selected_frames[k];
  const uint8_t* source = frames_stream + frame_offsets[k];
  size_t compressed = frame_compressed_size(frames_table, frame);
  size_t content = frame_content_size(frames_table, frame);
  if (ZSTD_findFrameCompressedSize(source, compressed) != compressed) return false;
  if (needed_bytes[k] < content) {
    return decode_frame_start(context, source, compressed, buffer, content, needed_bytes[k]);
  }
  size_t result = ZSTD_decompressDCtx(context, buffer, content, source, compressed);
  return !ZSTD_isError(result) && result == content;
}

DWORD WINAPI decoder_main(void* parameter) {
  ZSTD_DCtx* context = static_cast<Decoder*>(parameter)->context;
  for (;;) {
    AcquireSRWLockExclusive(&frames_lock);
    while (!stopping && next_to_decode < selected_count &&
           next_to_decode - released >= buffer_count) {
      SleepConditionVariableSRW(&buffer_free, &frames_lock, INFINITE, 0);
    }
    if (stopping || next_to_decode >= selected_count) {
      ReleaseSRWLockExclusive(&frames_lock);
      return 0;
    }
    uint32_t k = next_to_decode++;
    ReleaseSRWLockExclusive(&frames_lock);

    uint32_t slot = k % buffer_count;
    bool sound = decode_frame(context, k, buffers[slot]);

    AcquireSRWLockExclusive(&frames_lock);
    buffer_frame[slot] = k;
    buffer_sound[slot] = sound;
    ReleaseSRWLockExclusive(&frames_lock);
    WakeAllConditionVariable(&frame_done);
  }
}

uint32_t processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace

bool start_frame_decoders(const uint8_t* stream, const SeekTable& table, const uint32_t* frames,
                          const uint32_t* needed, uint32_t count) {
  if (count == 0 || table.largest_frame == 0) return false;
  uint32_t wanted = processor_count();
  if (wanted > MAX_FRAME_DECODERS) wanted = MAX_FRAME_DECODERS;
  if (wanted > count) wanted = count;
  uint64_t affordable = FRAME_BUFFER_BUDGET / table.largest_frame;
  if (affordable < 2) return false;
  if (wanted > affordable - 1) wanted = static_cast<uint32_t>(affordable - 1);

  frames_stream = stream;
  frames_table = table;
  selected_frames = frames;
  needed_bytes = needed;
  selected_count = count;
  frame_offsets = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * count));
  if (frame_offsets == nullptr) return false;
  uint64_t offset = 0;
  uint32_t k = 0;
  for (uint32_t frame = 0; frame < table.frame_count && k < count; ++frame) {
    if (frame == frames[k]) frame_offsets[k++] = offset;
    offset += frame_compressed_size(table, frame);
  }

  buffer_count = 0;
  uint32_t buffers_wanted = count == 1 ? 1 : wanted + 1;
  for (uint32_t i = 0; i < buffers_wanted; ++i) {
    buffers[i] = static_cast<uint8_t*>(std::malloc(table.largest_frame));
    if (buffers[i] == nullptr) break;
    buffer_frame[i] = UINT32_MAX;
    ++buffer_count;
  }
  next_to_decode = 0;
  released = 0;
  stopping = false;
  decoder_count = 0;
  if (count == 1 && buffer_count == 1) {
    inline_context = ZSTD_createDCtx();
    if (inline_context != nullptr) return true;
  }
  for (uint32_t i = 0; i + 1 < buffer_count; ++i) {
    Decoder& decoder = decoders[decoder_count];
    decoder.context = ZSTD_createDCtx();
    if (decoder.context == nullptr) break;
    decoder.thread = CreateThread(nullptr, 0, decoder_main, &decoder, 0, nullptr);
    if (decoder.thread == nullptr) {
      ZSTD_freeDCtx(decoder.context);
      break;
    }
    ++decoder_count;
  }
  if (decoder_count == 0) {
    stop_frame_decoders();
    return false;
  }
  return true;
}

uint32_t frame_decoder_threads() { return inline_context != nullptr ? 1 : decoder_count; }

const uint8_t* decoded_frame(uint32_t k) {
  if (inline_context != nullptr) {
    return k == 0 && decode_frame(inline_context, 0, buffers[0]) ? buffers[0] : nullptr;
  }
  uint32_t slot = k % buffer_count;
  AcquireSRWLockExclusive(&frames_lock);
  while (buffer_frame[slot] != k) {
    SleepConditionVariableSRW(&frame_done, &frames_lock, INFINITE, 0);
  }
  bool sound = buffer_sound[slot];
  ReleaseSRWLockExclusive(&frames_lock);
  return sound ? buffers[slot] : nullptr;
}

void release_decoded_frame(uint32_t k) {
  AcquireSRWLockExclusive(&frames_lock);
  buffer_frame[k % buffer_count] = UINT32_MAX;
  released = k + 1;
  ReleaseSRWLockExclusive(&frames_lock);
  WakeAllConditionVariable(&buffer_free);
}

void stop_frame_decoders() {
  AcquireSRWLockExclusive(&frames_lock);
  stopping = true;
  ReleaseSRWLockExclusive(&frames_lock);
  WakeAllConditionVariable(&buffer_free);
  for (uint32_t i = 0; i < decoder_count; ++i) {
    WaitForSingleObject(decoders[i].thread, INFINITE);
    CloseHandle(decoders[i].thread);
    ZSTD_freeDCtx(decoders[i].context);
  }
  decoder_count = 0;
  ZSTD_freeDCtx(inline_context);
  inline_context = nullptr;
  for (uint32_t i = 0; i < buffer_count; ++i) std::free(buffers[i]);
  buffer_count = 0;
  std::free(frame_offsets);
  frame_offsets = nullptr;
}

bool frame_decoders_allocated() { return buffer_count > 0 || frame_offsets != nullptr; }
