// Runs the payload steps of a launch exactly as the launcher does, on an image file and a
// target directory given on the command line, so that tests can watch the ends of failures:
//   payload_case <image file> <target directory>
#include "fs/file_system_win32.h"
#include "paths/paths.h"
#include "support/process.h"
#include "unpack/payload.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 64;
  static std::string image = read_file(argv[1]);
  static Payload payload;
  static Win32FileSystem file_system;
  payload.file_system = &file_system;
  bounded_copy(payload.target.units, WIDE_PATH_UNITS, argv[2], utf16_length(argv[2]));
  Failure failure =
      open_payload_image(&payload, reinterpret_cast<const uint8_t*>(image.data()), image.size());
  if (!failed(failure) && !probe_cache(payload)) failure = extract_payload(payload);
  if (failed(failure)) end_with_failure(failure);
  release_payload_stream(payload);
  return 0;
}
