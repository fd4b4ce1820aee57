#include "output.h"

#include "platform.h"

namespace cli {

using pack::in_quotes;

// Messages name files, folders and texts from the command line and from other people's files:
// what a terminal would act on is shown escaped (text escaped already stays as it is).
void warn(const std::string& text) {
  emit(stderr, std::string(TOOL) + ": warning: " + pack::printable(text) + "\n");
}

void summary(const Args& args, const std::string& text) {
  if (!args.has("quiet")) emit(stdout, pack::printable(text) + "\n");
}

int report_problems(const std::string& file, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    emit(stderr, std::string(TOOL) + ": error: " + in_quotes(file) + ": " +
                     pack::printable(problem) + "\n");
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace cli
