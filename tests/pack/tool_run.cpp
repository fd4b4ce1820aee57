#include "pack/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "pack/pack_test_support.h"

extern char** environ;

namespace packtest {

ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& wrapper) {
  std::vector<std::string> words = wrapper;
  words.push_back(ONEFILE_PACK_TOOL);
  words.insert(words.end(), args.begin(), args.end());
  return run_command(words);
}

ToolRun run_command(std::vector<std::string> words) {
  TempDir streams;
  std::string out_path = (streams / "out").string(), err_path = (streams / "err").string();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_bytes(out_path);
  run.err = read_bytes(err_path);
  return run;
}

std::string contains(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos ? "" : "'" + fragment + "' not in: " + text;
}

}  // namespace packtest
