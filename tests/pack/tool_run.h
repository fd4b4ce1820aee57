// The onefile-pack program run as a user runs it, from the host tests.
#pragma once

#include <string>
#include <vector>

namespace packtest {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with its streams in files, so that large outputs cannot block it.
// `wrapper` goes in front of the tool's own command line (a program that starts it).
ToolRun run_tool(const std::vector<std::string>& args,
                 const std::vector<std::string>& wrapper = {});

// The same for any program: `words` starts with its path.
ToolRun run_command(std::vector<std::string> words);

// "" when `fragment` is in `text`, else both, for a readable failure.
std::string contains(const std::string& text, const std::string& fragment);

}  // namespace packtest
