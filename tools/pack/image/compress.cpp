// Writing an image: the table in file order, then every file's bytes through one Zstandard
// frame, so that the launcher decodes the whole application in one forward pass.
#include <zstd.h>

#include <cstdio>
#include <thread>

#include "common/byte_stream.h"
#include "common/pack_error.h"
#include "common/progress.h"
#include "common/text.h"
#include "image/image.h"
#include "integrity/checksum.h"
#include "payload/image_format.h"
#include "payload/image_writer.h"

namespace pack {

namespace {

// The largest window the launcher's decoder accepts without being told otherwise.
constexpr int MAX_WINDOW_LOG = 27;

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw PackError(std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
  }
}

}  // namespace

void write_image(const std::vector<InputFile>& files, const CompressionOptions& options,
                 ByteSink* out) {
  if (files.empty()) throw PackError("no files to pack");
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    throw PackError("compression level must lie between 1 and " + std::to_string(ZSTD_maxCLevel()));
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

  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw PackError("compression failed: out of memory");
  struct Release {
    ZSTD_CCtx* context;
    ~Release() { ZSTD_freeCCtx(context); }
  } release{context};

  // With at least one worker the frame does not depend on how many workers there are, nor on
  // the pieces it is fed in, so the output is the same on every machine.
  int threads =
      options.threads > 0 ? options.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level), "level");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0), "content size");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0), "dictionary id");
  check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, threads), "threads");
  if (options.long_window) {
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, MAX_WINDOW_LOG), "window");
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1), "long");
  }
  // Knowing the size lets a small application get a small window (and a small decoder);
  // the size itself stays out of the frame header.
  check_zstd(ZSTD_CCtx_setPledgedSrcSize(context, total), "size");

  // The table comes before the stream but its checksums are known only after it: it is
  // written with room for them and written again at the end, as are the sizes in the header.
  uint64_t start = out->size();
  std::vector<uint8_t> table = serialize_table(entries);
  std::vector<uint8_t> header = image_header(table.size(), 0);
  out->write(header.data(), header.size());
  out->write(table.data(), table.size());

  std::vector<uint8_t> out_chunk(ZSTD_CStreamOutSize());
  Progress progress{"compressing", !options.quiet && stderr_is_terminal(), total};
  uint64_t consumed = 0;
  auto pump = [&](const uint8_t* data, size_t length, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{data, length, 0};
    for (;;) {
      ZSTD_outBuffer output{out_chunk.data(), out_chunk.size(), 0};
      size_t before = input.pos;
      size_t remaining = ZSTD_compressStream2(context, &output, &input, mode);
      check_zstd(remaining, "stream");
      out->write(out_chunk.data(), output.pos);
      consumed += input.pos - before;
      progress.show(consumed);
      bool input_done = input.pos == input.size;
      if (mode == ZSTD_e_end ? remaining == 0 : input_done) break;
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    FileSource source(files[i].source);
    if (source.size() != entries[i].size) {
      throw PackError(path_to_utf8(files[i].source) + ": changed while it was being packed");
    }
    uint32_t crc = 0;
    for_each_piece(&source, [&](const uint8_t* data, size_t length) {
      crc = continue_checksum(crc, data, length);
      pump(data, length, ZSTD_e_continue);
    });
    entries[i].checksum = nonzero_checksum(crc);
  }
  pump(nullptr, 0, ZSTD_e_end);
  progress.finish();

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
