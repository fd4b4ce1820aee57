// The block in the launcher's read-only data that the packing tool fills in when it attaches a
// payload: where the image lies in the loaded executable, its length, and the build-time
// settings. The tool finds the block by its marker; the layout is shared by both sides.
#pragma once

#include <cstdint>

#include "text/utf16.h"

constexpr char DESCRIPTOR_MARKER[16] = "onefile:payload";  // 15 characters and a NUL
// Version 2 added the options and the two texts after them, version 3 the application's id,
// version 4 the option bit DESCRIPTOR_OPTION_IDENTITY_GIVEN (the layout is version 3's); the
// tool still reads versions 1 to 3.
constexpr uint32_t DESCRIPTOR_VERSION = 4;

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
  // Version 2 from here on.
  uint32_t options;  // DESCRIPTOR_OPTION_* bits
  uint32_t reserved2;
  // The application's name as the packed executable shows it, for the launcher's own windows.
  Utf16 display_name[TEXT_SETTING_UNITS];
  // The line the progress window of a long first start shows.
  Utf16 progress_text[TEXT_SETTING_UNITS];
  // Version 3 from here on.
  // What tells this application's build folders from any other's: a folder counts as a build
  // of it only when the record inside names this id.
  Utf16 application_id[TEXT_SETTING_UNITS];
};

// The last component of the target directory ends in 16 hexadecimal digits that name the
// build; folders beside it that differ only in those digits hold other builds of the same
// application.
constexpr uint32_t DESCRIPTOR_OPTION_BUILD_FOLDER = 1;
// Other builds' folders are left alone (their files are still reused).
constexpr uint32_t DESCRIPTOR_OPTION_KEEP_OLD_BUILDS = 2;
// No progress window on a long first start.
constexpr uint32_t DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW = 4;
// The packer gave the application's identity (its id, or its company and product) rather than
// letting the tool derive it from the main program; unknown before version 4.
constexpr uint32_t DESCRIPTOR_OPTION_IDENTITY_GIVEN = 8;
constexpr uint32_t DESCRIPTOR_OPTIONS_KNOWN = 15;

// The size of a version 1 block: everything before `options`.
constexpr uint64_t DESCRIPTOR_V1_SIZE = 40 + 2 * (TEMPLATE_SETTING_UNITS + 5 * TEXT_SETTING_UNITS);

// The size of a version 2 block: everything before `application_id`.
constexpr uint64_t DESCRIPTOR_V2_SIZE = DESCRIPTOR_V1_SIZE + 8 + 2 * 2 * TEXT_SETTING_UNITS;

static_assert(sizeof(PayloadDescriptor) == DESCRIPTOR_V2_SIZE + 2 * TEXT_SETTING_UNITS,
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
#define DEFAULT_DISPLAY_NAME "Pallidor"
#define DEFAULT_PROGRESS_TEXT "Preparing Pallidor for its first start\u2026"
#define DEFAULT_APPLICATION_ID "Corvane, LLC/Pallidor"
