#include <windows.h>

#include "diag/diag.h"
#include "payload/payload.h"

PayloadHeader payload_header;
WidePath child_program_path;

void open_payload_image(const uint8_t* image, uint64_t total_size) {
  if (image == nullptr || !read_payload_header(image, total_size, &payload_header)) {
    fatal_no_header();
  }
}

// Placeholder until the cache probe and the extraction land: walks the table with the end rule.
bool probe_cache() { return false; }

void extract_payload() {
  const uint8_t* cursor = payload_header.table_start;
  if (payload_header.table_size == 0) return;
  for (;;) {
    FileEntry entry;
    if (!next_file_entry(&cursor, payload_header.table_end, &entry)) fatal_no_header();
    if (entry.flags & ENTRY_FLAG_AUX_STRING) fatal_no_header();
    if (entry_is_last(entry)) break;
  }
  if (!table_ends_after_last(cursor, payload_header.table_end)) fatal_no_header();
}

void release_payload_stream() {}
