#include <windows.h>

#include "integrity/checksum.h"
#include "integrity/file_checksum.h"

// Placeholder until the integrity module lands.
uint32_t file_checksum(const Utf16*) { return 0; }
