// What the writer does to the files of the entry at hand, through the file-system seam: its
// temporary file made (built aside, its own name there), written, checked, stamped and put in
// place, or discarded. The writer's thread calls these between its slots; the host tests and the
// model call them over the fake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unpack/file_writer.h"

// Records the failure for the main thread; false, for the step to return.
bool writer_fails(FileWriter& w, WriterFailure failure, uint32_t code, const Utf16* path);
// Names and makes the temporary file of w.target_path, with the folders above it.
bool create_temporary_file(FileWriter& w);
// The next `n` bytes of content into the temporary file.
bool write_chunk_out(FileWriter& w, const uint8_t* next, size_t n);
// The entry at hand is complete: its file checked and put in place (or kept and stamped), and
// traced.
bool finish_entry(FileWriter& w);
// A temporary file left by a failure: closed and removed.
void discard_temporary_file(FileWriter& w);
