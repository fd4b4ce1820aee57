// The attached payload as the launcher sees it (Win32 side).
#pragma once

#include <cstdint>

#include "image/attached.h"
#include "image/image_format.h"
#include "image/settings.h"
#include "paths/wide_path.h"

// Validated by open_payload_image; read by the probe and the extraction.
extern PayloadHeader payload_header;
// The target path of the first table entry: the program that is started.
extern WidePath child_program_path;

// Checks the header; on failure reports the header error and ends the process.
void open_payload_image(const uint8_t* image, uint64_t total_size);

// Whether ZORBIK_ONEFILE_VERIFY is "1": every file's content is then checked, not only its
// size and stamp.
bool full_check_requested();
// From now on, the probe and the extraction check every file's content as under
// ZORBIK_ONEFILE_VERIFY=1.
void request_full_check();
// Files the extractions of this run wrote and moved into place.
uint64_t unpack_files_written();

// True when every table file is in the target directory with its size and checksum stamp.
// Reads metadata only; never reports, never ends the process.
bool probe_cache();
// The probe's rule without its trace: whether every table file is in the target directory with
// its size and stamp (and, where every file's content is checked, its content).
bool target_holds_every_file();

// Decompresses the whole stream and puts every table file in place, writing only those that
// are missing or differ, and stamps each. Ends the process on any failure but a failed stamp.
void extract_payload();
// Frees the decompression context and window, where they exist.
void release_payload_stream();
// Whether a decompression context or window exists right now.
bool payload_stream_allocated();
