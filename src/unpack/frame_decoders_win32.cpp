#include <windows.h>
// The block-by-block decoder, to stop inside a frame.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>

#include "unpack/frame_decoders.h"

namespace {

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
bool decode_frame(const FrameDecoders& f, ZSTD_DCtx* context, uint32_t k, uint8_t* buffer) {
  uint32_t frame = f.selected_frames[k];
  const uint8_t* source = f.frames_stream + f.frame_offsets[k];
  size_t compressed = frame_compressed_size(f.frames_table, frame);
  size_t content = frame_content_size(f.frames_table, frame);
  if (ZSTD_findFrameCompressedSize(source, compressed) != compressed) return false;
  if (f.needed_bytes[k] < content) {
    return decode_frame_start(context, source, compressed, buffer, content, f.needed_bytes[k]);
  }
  size_t result = ZSTD_decompressDCtx(context, buffer, content, source, compressed);
  return !ZSTD_isError(result) && result == content;
}

DWORD WINAPI decoder_main(void* parameter) {
  FrameDecoder& decoder = *static_cast<FrameDecoder*>(parameter);
  FrameDecoders& f = *decoder.owner;
  ZSTD_DCtx* context = decoder.context;
  for (;;) {
    AcquireSRWLockExclusive(system_lock(&f.frames_lock));
    while (!f.stopping && f.next_to_decode < f.selected_count &&
           f.next_to_decode - f.released >= f.buffer_count) {
      SleepConditionVariableSRW(system_condition(&f.buffer_free), system_lock(&f.frames_lock),
                                INFINITE, 0);
    }
    if (f.stopping || f.next_to_decode >= f.selected_count) {
      ReleaseSRWLockExclusive(system_lock(&f.frames_lock));
      return 0;
    }
    uint32_t k = f.next_to_decode++;
    ReleaseSRWLockExclusive(system_lock(&f.frames_lock));

    uint32_t slot = k % f.buffer_count;
    bool sound = decode_frame(f, context, k, f.buffers[slot]);

    AcquireSRWLockExclusive(system_lock(&f.frames_lock));
    f.buffer_frame[slot] = k;
    f.buffer_sound[slot] = sound;
    ReleaseSRWLockExclusive(system_lock(&f.frames_lock));
    WakeAllConditionVariable(system_condition(&f.frame_done));
  }
}

uint32_t processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace

bool start_frame_decoders(FrameDecoders* decoders, const uint8_t* stream, const SeekTable& table,
                          const uint32_t* frames, const uint32_t* needed, uint32_t count) {
  FrameDecoders& f = *decoders;
  if (count == 0 || table.largest_frame == 0) return false;
  uint32_t wanted = processor_count();
  if (wanted > MAX_FRAME_DECODERS) wanted = MAX_FRAME_DECODERS;
  if (wanted > count) wanted = count;
  uint64_t affordable = FRAME_BUFFER_BUDGET / table.largest_frame;
  if (affordable < 2) return false;
  if (wanted > affordable - 1) wanted = static_cast<uint32_t>(affordable - 1);

  f.frames_stream = stream;
  f.frames_table = table;
  f.selected_frames = frames;
  f.needed_bytes = needed;
  f.selected_count = count;
  f.frame_offsets = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * count));
  if (f.frame_offsets == nullptr) return false;
  uint64_t offset = 0;
  uint32_t k = 0;
  for (uint32_t frame = 0; frame < table.frame_count && k < count; ++frame) {
    if (frame == frames[k]) f.frame_offsets[k++] = offset;
    offset += frame_compressed_size(table, frame);
  }

  f.buffer_count = 0;
  uint32_t buffers_wanted = count == 1 ? 1 : wanted + 1;
  for (uint32_t i = 0; i < buffers_wanted; ++i) {
    f.buffers[i] = static_cast<uint8_t*>(std::malloc(table.largest_frame));
    if (f.buffers[i] == nullptr) break;
    f.buffer_frame[i] = UINT32_MAX;
    ++f.buffer_count;
  }
  f.next_to_decode = 0;
  f.released = 0;
  f.stopping = false;
  f.decoder_count = 0;
  if (count == 1 && f.buffer_count == 1) {
    f.inline_context = ZSTD_createDCtx();
    if (f.inline_context != nullptr) return true;
  }
  for (uint32_t i = 0; i + 1 < f.buffer_count; ++i) {
    FrameDecoder& decoder = f.decoders[f.decoder_count];
    decoder.owner = &f;
    decoder.context = ZSTD_createDCtx();
    if (decoder.context == nullptr) break;
    decoder.thread = CreateThread(nullptr, 0, decoder_main, &decoder, 0, nullptr);
    if (decoder.thread == nullptr) {
      ZSTD_freeDCtx(decoder.context);
      break;
    }
    ++f.decoder_count;
  }
  if (f.decoder_count == 0) {
    stop_frame_decoders(&f);
    return false;
  }
  return true;
}

uint32_t frame_decoder_threads(const FrameDecoders& f) {
  return f.inline_context != nullptr ? 1 : f.decoder_count;
}

const uint8_t* decoded_frame(FrameDecoders& f, uint32_t k) {
  if (f.inline_context != nullptr) {
    return k == 0 && decode_frame(f, f.inline_context, 0, f.buffers[0]) ? f.buffers[0] : nullptr;
  }
  uint32_t slot = k % f.buffer_count;
  AcquireSRWLockExclusive(system_lock(&f.frames_lock));
  while (f.buffer_frame[slot] != k) {
    SleepConditionVariableSRW(system_condition(&f.frame_done), system_lock(&f.frames_lock),
                              INFINITE, 0);
  }
  bool sound = f.buffer_sound[slot];
  ReleaseSRWLockExclusive(system_lock(&f.frames_lock));
  return sound ? f.buffers[slot] : nullptr;
}

void release_decoded_frame(FrameDecoders& f, uint32_t k) {
  AcquireSRWLockExclusive(system_lock(&f.frames_lock));
  f.buffer_frame[k % f.buffer_count] = UINT32_MAX;
  f.released = k + 1;
  ReleaseSRWLockExclusive(system_lock(&f.frames_lock));
  WakeAllConditionVariable(system_condition(&f.buffer_free));
}

void stop_frame_decoders(FrameDecoders* decoders) {
  FrameDecoders& f = *decoders;
  AcquireSRWLockExclusive(system_lock(&f.frames_lock));
  f.stopping = true;
  ReleaseSRWLockExclusive(system_lock(&f.frames_lock));
  WakeAllConditionVariable(system_condition(&f.buffer_free));
  for (uint32_t i = 0; i < f.decoder_count; ++i) {
    WaitForSingleObject(f.decoders[i].thread, INFINITE);
    CloseHandle(f.decoders[i].thread);
    ZSTD_freeDCtx(f.decoders[i].context);
  }
  f.decoder_count = 0;
  ZSTD_freeDCtx(f.inline_context);
  f.inline_context = nullptr;
  for (uint32_t i = 0; i < f.buffer_count; ++i) std::free(f.buffers[i]);
  f.buffer_count = 0;
  std::free(f.frame_offsets);
  f.frame_offsets = nullptr;
}

bool frame_decoders_allocated(const FrameDecoders& f) {
  return f.buffer_count > 0 || f.frame_offsets != nullptr;
}
