// The attached payload as the launcher sees it (Win32 side).
#pragma once

#include <cstdint>

#include "payload/descriptor.h"
#include "payload/image_format.h"
#include "paths/wide_path.h"

// The block the packing tool fills in; read-only.
const PayloadDescriptor& embedded_descriptor();
// The image in the loaded executable and its length (null and 0 while none is attached).
const uint8_t* embedded_image();
uint64_t embedded_image_size();

// Validated by open_payload_image; read by the probe and the extraction.
extern PayloadHeader payload_header;
// The target path of the first table entry: the program that is started.
extern WidePath child_program_path;

// Checks the header; on failure reports the header error and ends the process.
void open_payload_image(const uint8_t* image, uint64_t total_size);
bool probe_cache();
void extract_payload();
void release_payload_stream();
