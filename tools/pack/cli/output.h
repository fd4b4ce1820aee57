// What the commands tell the user: every message starts with the tool's name and goes to the
// standard stream it belongs on.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "pack_core.h"

namespace cli {

inline constexpr char TOOL[] = "onefile-pack";

void warn(const std::string& text);
// The closing line of a command that succeeded, unless --quiet.
void summary(const Args& args, const std::string& text);
// One error line per problem about `file`; the exit status, 1 when there is any.
int report_problems(const std::string& file, const std::vector<std::string>& problems);

// Errors about the image's contents carry the file's name in front.
template <typename Step>
auto about_file(const std::string& file, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const pack::PackError& error) {
    throw pack::PackError(pack::in_quotes(file) + ": " + error.what());
  }
}

}  // namespace cli
