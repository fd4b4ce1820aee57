// The command line of onefile-pack: each command's options, the parser that checks a command
// line against them, and the option groups (with their help) that several commands share.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// A command line the command cannot take: exit status 2, with a pointer to the command's help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The dependency check found something and --strict makes that a failure of its own, told
// apart from files that cannot be read or written.
struct StrictFindings : std::runtime_error {
  using std::runtime_error::runtime_error;
};
constexpr int EXIT_STRICT_FINDINGS = 3;

struct Option {
  const char* name;
  bool takes_value;
  bool repeatable = false;
};

struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::map<std::string, std::vector<std::string>> lists;  // options given more than once
  std::vector<std::string> positionals;

  bool has(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  std::string value(const std::string& name, const std::string& fallback = "") const;
  const std::string& required(const std::string& name) const;
};

struct Command {
  const char* name;
  std::string help;
  std::vector<Option> options;
  size_t positionals;
  const char* positional_names;
  int (*run)(const Args&);
};

// `--name value`, `--name=value`, `-o value` (only the output has a short form), flags without
// a value, repeatable options collected in order, and `--` ending the options.
Args parse(const Command& command, const std::vector<std::string>& words);

// Everything a command line can get wrong is found before any file is touched.
void require(const Args& args, std::initializer_list<const char*> names);
int parse_number(const Args& args, const std::string& name, int fallback, int low, int high);

// The groups put together, with --quiet that every command takes.
std::vector<Option> joined(std::initializer_list<std::vector<Option>> parts);
extern const std::vector<Option> FOLDER_OPTIONS;
extern const std::vector<Option> SETTING_OPTIONS;
extern const std::vector<Option> COMPRESSION_OPTIONS;

extern const char FOLDER_HELP[];
extern const char CHECK_HELP[];
extern const char STUB_HELP[];
extern const char SETTINGS_HELP[];
extern const char COMPRESSION_HELP[];
extern const char COMMON_HELP[];

}  // namespace cli
