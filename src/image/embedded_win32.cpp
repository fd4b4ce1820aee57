#include <windows.h>

#include "image/attached.h"
#include "image/settings.h"
#include "version.h"

// The packing tool finds this block by its marker and rewrites it in the stub's file; it must
// therefore live in initialised read-only data and be read through an opaque pointer so that
// the compiler never folds the defaults into the code.
extern "C" __attribute__((used, aligned(16))) const PayloadDescriptor onefile_payload_descriptor = {
    "onefile:payload",
    DESCRIPTOR_VERSION,
    0,
    0,
    0,
    U16(DEFAULT_DIRECTORY_TEMPLATE),
    U16(DEFAULT_COMPANY),
    U16(DEFAULT_PRODUCT),
    U16(DEFAULT_VERSION),
    U16(DEFAULT_FILE_VERSION),
    U16(DEFAULT_PRODUCT_VERSION),
    0,
    0,
    U16(DEFAULT_DISPLAY_NAME),
    U16(DEFAULT_PROGRESS_TEXT),
    U16(DEFAULT_APPLICATION_ID),
};

extern "C" __attribute__((used, aligned(16))) const LauncherVersion onefile_launcher_version = {
    "onefile:version",
    ONEFILE_VERSION,
};

const PayloadDescriptor& embedded_descriptor() {
  const PayloadDescriptor* descriptor = &onefile_payload_descriptor;
  asm("" : "+r"(descriptor));
  return *descriptor;
}

const uint8_t* embedded_image() {
  const PayloadDescriptor& descriptor = embedded_descriptor();
  if (descriptor.image_rva == 0) return nullptr;
  return reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr)) + descriptor.image_rva;
}

uint64_t embedded_image_size() {
  const PayloadDescriptor& descriptor = embedded_descriptor();
  return descriptor.image_rva == 0 ? 0 : descriptor.image_size;
}
