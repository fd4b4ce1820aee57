// Where the writer's content comes from: the bytes of the decoded stream, asked for in table
// order. The extraction's own steps call these; nothing outside this folder does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image_format.h"

struct Payload;
// From the planned decisions: decodes the selected frames ahead where the stream's index
// serves, or else reads the stream in order; says which in the trace.
void open_content(const Payload& payload);
// The in-order reader alone, for a table without entries.
void open_payload_stream(const PayloadHeader& header);
// The next n bytes wanted, from `offset` in the decoded stream; bytes in front of it that no
// one wants are passed over. Reports a damaged stream and ends the process.
void read_content(uint8_t* chunk, uint64_t offset, size_t n);
// Frees the decoders, the context and the window, where they exist.
void release_content();
bool content_allocated();
