#include "output.h"

#include "platform.h"

namespace cli {

using pack::in_quotes;

void warn(const std::string& text) {
  emit(stderr, std::string(TOOL) + ": warning: " + text + "\n");
}

void summary(const Args& args, const std::string& text) {
  if (!args.has("quiet")) emit(stdout, text + "\n");
}

int report_problems(const std::string& file, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    emit(stderr, std::string(TOOL) + ": error: " + in_quotes(file) + ": " + problem + "\n");
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace cli
