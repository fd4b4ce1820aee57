// What a packed executable shows of itself, read back for `list`: its version information,
// whether it has an icon, the execution level its manifest asks for, whether it is signed.
#pragma once

#include <string>

#include "executable/version_info.h"

namespace pack {

struct ShownIdentity {
  bool has_version = false;
  VersionInfo version;
  bool icon = false;
  std::string execution_level;
  bool signed_file = false;
  std::string problem;  // why the resources could not be read, or ""
};

// Bounded in work and memory whatever the bytes say.
ShownIdentity read_shown_identity(const Bytes& executable);
// Lines for the human listing, or the members of a JSON object; `quote` renders each text
// from the file (escaped for a terminal, or as a JSON string).
std::string format_shown_identity(const ShownIdentity& shown, bool json,
                                  std::string (*quote)(const std::string&));

}  // namespace pack
