// The block in the launcher's read-only data that the packing tool fills in when it attaches a
// payload: where the image lies in the loaded executable, its length, and the build-time
// settings. The tool finds the block by its marker; the layout is shared by both sides.
#pragma once

#include <cstdint>

#include "text/utf16.h"

constexpr char DESCRIPTOR_MARKER[16] = "onefile:payload";  // 15 characters and a NUL
constexpr uint32_t DESCRIPTOR_VERSION = 1;

constexpr uint32_t TEMPLATE_SETTING_UNITS = 2048;
constexpr uint32_t TEXT_SETTING_UNITS = 256;

// Every text is NUL-terminated UTF-16LE within its field.
struct PayloadDescriptor {
  char marker[16];
  uint32_t version;
  uint32_t reserved;
  uint64_t image_rva;   // relative to the module base; 0 while no payload is attached
  uint64_t image_size;  // the payload's total size as fixed at packing time
  Utf16 directory_template[TEMPLATE_SETTING_UNITS];
  Utf16 company[TEXT_SETTING_UNITS];
  Utf16 product[TEXT_SETTING_UNITS];
  Utf16 version_text[TEXT_SETTING_UNITS];
  Utf16 file_version[TEXT_SETTING_UNITS];
  Utf16 product_version[TEXT_SETTING_UNITS];
};

static_assert(sizeof(PayloadDescriptor) ==
                  40 + 2 * (TEMPLATE_SETTING_UNITS + 5 * TEXT_SETTING_UNITS),
              "the descriptor layout is shared with the packing tool");

// The launcher's version, a block of its own so that the tool can read it from any stub or
// packed executable without depending on the descriptor's layout. ASCII, NUL-terminated.
constexpr char VERSION_MARKER[16] = "onefile:version";  // 15 characters and a NUL
constexpr uint32_t VERSION_TEXT_BYTES = 32;

struct LauncherVersion {
  char marker[16];
  char text[VERSION_TEXT_BYTES];
};

// This build's settings: what a stub carries until the packing tool writes others.
#define DEFAULT_DIRECTORY_TEMPLATE "{CACHE_DIR}\\Tessaryn\\Runtime\\Pallidor\\1.5.0"
#define DEFAULT_COMPANY "Corvane, LLC"
#define DEFAULT_PRODUCT "Pallidor"
#define DEFAULT_VERSION "1.5.0.0"
#define DEFAULT_FILE_VERSION "1.5.0.0"
#define DEFAULT_PRODUCT_VERSION "1.5.0.0"
