// A platform that answers the template expander nothing at all, linked into payload_case in
// place of the launcher's Win32 answers: the profile folder, which the first folder an unpack
// makes is checked against, cannot be found. The target comes from the command line, so no
// other template is expanded.
#include "paths/template_platform.h"

size_t platform_temp_path(Utf16*, size_t) { return 0; }

size_t platform_module_path(Utf16*, size_t) { return 0; }

bool platform_known_folder(int, Utf16 (&)[KNOWN_FOLDER_UNITS]) { return false; }

uint32_t platform_process_id() { return 0; }

uint64_t platform_performance_counter() { return 0; }

uint64_t platform_system_time() { return 0; }
