/* Reads a stream through the seek table with Zstandard's own seekable-format reader, which the
 * test tree builds from the zstd source package. Without a range: the frame count and each
 * frame's compressed and decompressed size, one line each. With OFFSET LENGTH OUT: those bytes
 * of the decoded content written to the file OUT. Exit 1 with a message when the reader
 * refuses. */
#include <stdio.h>
#include <stdlib.h>

#include "zstd.h"
#include "zstd_seekable.h"

static int refuse(const char* what, size_t code) {
  fprintf(stderr, "seekable reader: %s: %s\n", what, ZSTD_getErrorName(code));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    fprintf(stderr, "usage: seekable_reader STREAM [OFFSET LENGTH OUT]\n");
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) {
    fprintf(stderr, "seekable reader: cannot open %s\n", argv[1]);
    return 1;
  }
  ZSTD_seekable* seekable = ZSTD_seekable_create();
  size_t result = ZSTD_seekable_initFile(seekable, file);
  if (ZSTD_isError(result)) return refuse("the seek table", result);
  if (argc == 2) {
    unsigned frames = ZSTD_seekable_getNumFrames(seekable);
    printf("frames %u\n", frames);
    for (unsigned i = 0; i < frames; ++i) {
      printf("%zu %zu\n", ZSTD_seekable_getFrameCompressedSize(seekable, i),
             ZSTD_seekable_getFrameDecompressedSize(seekable, i));
    }
  } else {
    unsigned long long offset = strtoull(argv[2], NULL, 10);
    size_t length = (size_t)strtoull(argv[3], NULL, 10);
    char* bytes = malloc(length + 1);
    size_t done = 0;
    while (done < length) {
      result = ZSTD_seekable_decompress(seekable, bytes + done, length - done, offset + done);
      if (ZSTD_isError(result)) return refuse("decoding", result);
      if (result == 0) break;
      done += result;
    }
    FILE* out = fopen(argv[4], "wb");
    if (out == NULL || fwrite(bytes, 1, done, out) != done || fclose(out) != 0) {
      fprintf(stderr, "seekable reader: cannot write %s\n", argv[4]);
      return 1;
    }
    free(bytes);
  }
  ZSTD_seekable_free(seekable);
  fclose(file);
  return 0;
}
