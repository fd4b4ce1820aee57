// Writing an image: the table in file order, then every file's bytes through Zstandard frames.
// By default the content is cut into independent frames of about DEFAULT_FRAME_SIZE, followed
// by an index of them, so that the launcher decodes frames on every core and only those that
// hold files it must write; one frame is the form for the largest windows.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/byte_stream.h"
#include "common/pack_error.h"
#include "common/progress.h"
#include "common/text.h"
#include "image/image.h"
#include "image/image_format.h"
#include "image/image_writer.h"
#include "integrity/checksum.h"

namespace pack {

namespace {

// The largest window the launcher's decoder accepts without being told otherwise.
constexpr int MAX_WINDOW_LOG = 27;
// Frames compressed at once; each holds a context, its input and its output.
constexpr size_t MAX_FRAME_WORKERS = 16;

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw PackError(std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
  }
}

ZSTD_CCtx* new_context(const CompressionOptions& options, int workers) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw PackError("compression failed: out of memory");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level), "level");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0), "dictionary id");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers), "threads");
  if (options.long_window) {
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, MAX_WINDOW_LOG), "window");
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1), "long");
  }
  return context;
}

struct ContextRelease {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using Context = std::unique_ptr<ZSTD_CCtx, ContextRelease>;

int thread_count(const CompressionOptions& options) {
  int threads =
      options.threads > 0 ? options.threads : static_cast<int>(std::thread::hardware_concurrency());
  return threads < 1 ? 1 : threads;
}

// Feeds the content to `take`, file by file in table order, and fills in the checksums.
template <typename Take>
void read_content(const std::vector<InputFile>& files, std::vector<TableEntry>* entries,
                  Take take) {
  for (size_t i = 0; i < files.size(); ++i) {
    FileSource source(files[i].source);
    if (source.size() != (*entries)[i].size) {
      throw PackError(path_to_utf8(files[i].source) + ": changed while it was being packed");
    }
    uint32_t crc = 0;
    for_each_piece(&source, [&](const uint8_t* data, size_t length) {
      crc = continue_checksum(crc, data, length);
      take(data, length);
    });
    (*entries)[i].checksum = nonzero_checksum(crc);
  }
}

// One frame: with at least one worker the frame does not depend on how many workers there
// are, nor on the pieces it is fed in, so the output is the same on every machine. Knowing
// the size lets a small application get a small window (and a small decoder); the size itself
// stays out of the frame header, as older images had it.
void write_single_frame(const std::vector<InputFile>& files, std::vector<TableEntry>* entries,
                        uint64_t total, const CompressionOptions& options, ByteSink* out) {
  Context context(new_context(options, thread_count(options)));
  check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0), "content size");
  check_zstd(ZSTD_CCtx_setPledgedSrcSize(context.get(), total), "size");
  std::vector<uint8_t> out_chunk(ZSTD_CStreamOutSize());
  Progress progress{"compressing", !options.quiet && stderr_is_terminal(), total};
  uint64_t consumed = 0;
  auto pump = [&](const uint8_t* data, size_t length, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{data, length, 0};
    for (;;) {
      ZSTD_outBuffer output{out_chunk.data(), out_chunk.size(), 0};
      size_t before = input.pos;
      size_t remaining = ZSTD_compressStream2(context.get(), &output, &input, mode);
      check_zstd(remaining, "stream");
      out->write(out_chunk.data(), output.pos);
      consumed += input.pos - before;
      progress.show(consumed);
      bool input_done = input.pos == input.size;
      if (mode == ZSTD_e_end ? remaining == 0 : input_done) break;
    }
  };
  read_content(files, entries,
               [&](const uint8_t* data, size_t length) { pump(data, length, ZSTD_e_continue); });
  pump(nullptr, 0, ZSTD_e_end);
  progress.finish();
}

// Independent frames, a batch of them compressed at once, each by a context of its own with
// no workers inside, so the bytes depend only on the frames' content; then the index.
void write_frames(const std::vector<InputFile>& files, std::vector<TableEntry>* entries,
                  uint64_t total, uint64_t frame_size, const CompressionOptions& options,
                  ByteSink* out) {
  std::vector<uint64_t> sizes;
  for (const TableEntry& entry : *entries) sizes.push_back(entry.size);
  std::vector<uint64_t> frames = plan_frames(sizes, frame_size);
  size_t workers = std::min<size_t>(
      {static_cast<size_t>(thread_count(options)), frames.size(), MAX_FRAME_WORKERS});
  struct Job {
    Context context;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    size_t result = 0;
  };
  std::vector<Job> jobs(workers);
  for (Job& job : jobs) {
    job.context.reset(new_context(options, 0));
    check_zstd(ZSTD_CCtx_setParameter(job.context.get(), ZSTD_c_contentSizeFlag, 1),
               "content size");
    job.output.resize(ZSTD_compressBound(frame_size));
  }
  std::vector<IndexedFrame> index;
  Progress progress{"compressing", !options.quiet && stderr_is_terminal(), total};
  uint64_t consumed = 0;
  size_t next_frame = 0;
  size_t filled = 0;
  auto flush = [&]() {
    auto compress = [](Job* job) {
      job->result = ZSTD_compress2(job->context.get(), job->output.data(), job->output.size(),
                                   job->input.data(), job->input.size());
    };
    std::vector<std::thread> running;
    for (size_t j = 1; j < filled; ++j) running.emplace_back(compress, &jobs[j]);
    compress(&jobs[0]);
    for (std::thread& thread : running) thread.join();
    for (size_t j = 0; j < filled; ++j) {
      check_zstd(jobs[j].result, "frame");
      out->write(jobs[j].output.data(), jobs[j].result);
      index.push_back(
          {static_cast<uint32_t>(jobs[j].result), static_cast<uint32_t>(jobs[j].input.size())});
      consumed += jobs[j].input.size();
      jobs[j].input.clear();
    }
    progress.show(consumed);
    filled = 0;
  };
  // Closes every frame that is complete, empty frames included.
  auto close_frames = [&]() {
    while (next_frame < frames.size() && jobs[filled].input.size() == frames[next_frame]) {
      ++next_frame;
      if (++filled == workers || next_frame == frames.size()) flush();
    }
  };
  close_frames();
  read_content(files, entries, [&](const uint8_t* data, size_t length) {
    while (length > 0) {
      std::vector<uint8_t>& input = jobs[filled].input;
      size_t take =
          static_cast<size_t>(std::min<uint64_t>(length, frames[next_frame] - input.size()));
      input.insert(input.end(), data, data + take);
      data += take;
      length -= take;
      close_frames();
    }
  });
  if (next_frame != frames.size()) throw PackError("compression failed: content ended early");
  progress.finish();
  std::vector<uint8_t> table = seek_table_frame(index);
  out->write(table.data(), table.size());
}

}  // namespace

void write_image(const std::vector<InputFile>& files, const CompressionOptions& options,
                 ByteSink* out) {
  if (files.empty()) throw PackError("no files to pack");
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    throw PackError("compression level must lie between 1 and " + std::to_string(ZSTD_maxCLevel()));
  }
  uint64_t frame_size = options.frame_size != 0 ? options.frame_size : DEFAULT_FRAME_SIZE;
  bool single = options.single_frame || (options.long_window && options.frame_size == 0);
  if (!single && (frame_size < MIN_FRAME_SIZE || frame_size > MAX_FRAME_SIZE)) {
    throw PackError("the frame size must lie between " + std::to_string(MIN_FRAME_SIZE) + " and " +
                    std::to_string(MAX_FRAME_SIZE) + " bytes");
  }
  uint64_t total = 0;
  std::vector<TableEntry> entries;
  for (const InputFile& file : files) {
    TableEntry entry;
    entry.size = FileSource(file.source).size();
    entry.name = utf8_to_utf16(file.name);
    entries.push_back(entry);
    total += entry.size;
  }
  entries.back().flags |= ENTRY_FLAG_LAST;

  // The table comes before the stream but its checksums are known only after it: it is
  // written with room for them and written again at the end, as are the sizes in the header.
  uint64_t start = out->size();
  std::vector<uint8_t> table = serialize_table(entries);
  std::vector<uint8_t> header = image_header(table.size(), 0);
  out->write(header.data(), header.size());
  out->write(table.data(), table.size());

  if (single) {
    write_single_frame(files, &entries, total, options, out);
  } else {
    write_frames(files, &entries, total, frame_size, options, out);
  }

  uint64_t stream_size = out->size() - start - header.size() - table.size();
  std::vector<uint8_t> trailer = image_trailer(out->size() - start);
  out->write(trailer.data(), trailer.size());
  header = image_header(table.size(), stream_size);
  out->overwrite(start, header.data(), header.size());
  table = serialize_table(entries);
  out->overwrite(start + header.size(), table.data(), table.size());
}

std::vector<uint8_t> build_image(const std::vector<InputFile>& files,
                                 const CompressionOptions& options) {
  MemorySink image;
  write_image(files, options, &image);
  return std::move(image.bytes);
}

}  // namespace pack
