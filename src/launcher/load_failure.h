// What says that a child could not even load: the errors of a start refused for its image, and
// the statuses a process ends with when the loader gives up on a module. A damaged file of the
// package causes these as well as a missing system library does, so they call for a full check
// of the unpacked files before the result is passed on.
#pragma once

#include <cstdint>

// A child that ends with a load failure within this long after its start never ran.
constexpr uint32_t LOAD_FAILURE_WINDOW_MS = 5000;

inline bool start_error_is_bad_image(uint32_t error) {
  switch (error) {
    case 11:    // ERROR_BAD_FORMAT
    case 126:   // ERROR_MOD_NOT_FOUND
    case 191:   // ERROR_INVALID_EXE_SIGNATURE
    case 193:   // ERROR_BAD_EXE_FORMAT
    case 216:   // ERROR_EXE_MACHINE_TYPE_MISMATCH
    case 577:   // ERROR_INVALID_IMAGE_HASH
    case 1392:  // ERROR_FILE_CORRUPT
      return true;
    default:
      return false;
  }
}

inline bool status_is_load_failure(uint32_t status) {
  switch (status) {
    case 0xC000007B:  // STATUS_INVALID_IMAGE_FORMAT
    case 0xC000012F:  // STATUS_INVALID_IMAGE_NOT_MZ
    case 0xC0000130:  // STATUS_INVALID_IMAGE_PROTECT
    case 0xC0000131:  // STATUS_INVALID_IMAGE_WIN_16
    case 0xC0000135:  // STATUS_DLL_NOT_FOUND
    case 0xC0000138:  // STATUS_ORDINAL_NOT_FOUND
    case 0xC0000139:  // STATUS_ENTRYPOINT_NOT_FOUND
    case 0xC0000142:  // STATUS_DLL_INIT_FAILED
    case 0xC0000221:  // STATUS_IMAGE_CHECKSUM_MISMATCH
    case 0xC0000428:  // STATUS_INVALID_IMAGE_HASH
      return true;
    default:
      return false;
  }
}
