#include "diag/diag.h"
#include "unpack/payload.h"

PayloadHeader payload_header;
WidePath child_program_path;

void open_payload_image(const uint8_t* image, uint64_t total_size) {
  if (image == nullptr || !read_payload_header(image, total_size, &payload_header)) {
    fatal_no_header();
  }
}
