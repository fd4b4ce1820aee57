// onefile-pack: turns an application folder into one executable, and looks into the results.
// Exit status 0 on success, 1 on a failure, 2 on a usage error, 3 when the dependency check
// finds something under --strict; a failure never leaves a partial output behind.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "commands.h"
#include "common/files.h"
#include "executable/pe_file.h"
#include "output.h"
#include "pack_core.h"
#include "platform.h"
#include "stub.h"
#include "version.h"

namespace cli {
namespace {

using pack::in_quotes;

const char MAIN_HELP[] =
    "Usage: onefile-pack COMMAND [OPTIONS]\n"
    "\n"
    "Packs the folder of a Windows application into one executable. On its first start the\n"
    "executable unpacks the files into a folder of the user's (the directory template says\n"
    "which), later starts find them there; then it runs the main program with its own\n"
    "arguments and ends with the program's exit code.\n"
    "\n"
    "Commands:\n"
    "  build    pack a folder into a single executable\n"
    "  image    write the payload image of a folder, without an executable\n"
    "  embed    attach an image file to a launcher stub\n"
    "  list     show the table of an image or a packed executable\n"
    "  verify   decompress an image or a packed executable and check every file\n"
    "  extract  unpack an image or a packed executable into a folder, for inspection\n"
    "  check    check that every DLL the programs of a folder need will be found\n"
    "  diff     show what changed between two builds\n"
    "  notices  write the licence notices that must go with every packed executable\n"
    "\n"
    "Run 'onefile-pack help COMMAND' (or 'onefile-pack COMMAND --help') for the options of a\n"
    "command, 'onefile-pack --version' for the version of this tool (a stub beside it\n"
    "that carries another is named; 'list' shows the one a packed executable carries).\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 3 dependency findings under --strict.\n";

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {build_command(),  image_command(),   embed_command(),
                                           list_command(),   check_command(),   diff_command(),
                                           verify_command(), extract_command(), notices_command()};
  return all;
}

// The file a command works on, for a message that has nothing else to name.
std::string subject_of(const Args& args) {
  // Tries the first positional, then the main program's path, such as dist/app.exe, then the image
  // or the folder. The result can be empty, for instance when parse() failed before filling
  // anything in; run() then leaves the name out.
  if (!args.positionals.empty()) return args.positionals[0];
  if (args.has("main")) return args.value("root") + "/" + args.value("main");
  return args.value("image", args.value("root"));
}

// The stubs beside the tool must carry its own version: a stub left from another release would
// make every build a launcher of that release. Such a stub is named (a missing one is named
// by the build that needs it).
int print_version() {
  emit(stdout, std::string(TOOL) + " " + ONEFILE_VERSION + "\n");
  // Far more than a stub; a larger file is not read whole.
  constexpr uintmax_t LARGEST_STUB = 64u << 20;
  for (const char* name : {"onefile-stub.exe", "onefile-stub-console.exe"}) {
    std::filesystem::path stub;
    try {
      stub = beside_tool(name);
    } catch (const pack::PackError&) {
      continue;
    }
    try {
      std::error_code error;
      uintmax_t size = std::filesystem::file_size(stub, error);
      std::string version;
      if (!error && size <= LARGEST_STUB) {
        std::vector<uint8_t> bytes = pack::read_whole_file(stub);
        version = pack::find_launcher_version(bytes, bytes.size());
      }
      if (version != ONEFILE_VERSION) {
        warn(in_quotes(pack::path_to_utf8(stub)) + " carries " +
             (version.empty() ? std::string("no launcher version") : "launcher " + version) +
             ", not " + ONEFILE_VERSION + ": what it packs is not this release's launcher");
      }
    } catch (const std::exception& error) {
      warn(error.what());
    }
  }
  return 0;
}

int run(const std::vector<std::string>& words) {
  pack::remove_temporary_files_on_interrupt();
  if (words.empty()) {
    emit(stderr, std::string(TOOL) + ": error: no command given\nTry 'onefile-pack --help'.\n");
    return 2;
  }
  if (words[0] == "--help" || words[0] == "-h" || (words[0] == "help" && words.size() == 1)) {
    emit(stdout, MAIN_HELP);
    return 0;
  }
  if (words[0] == "help") {
    for (const Command& candidate : commands()) {
      if (words.size() == 2 && words[1] == candidate.name) {
        emit(stdout, candidate.help);
        return 0;
      }
    }
    emit(stderr, std::string(TOOL) + ": error: help: " +
                     (words.size() == 2 ? "unknown command " + in_quotes(words[1])
                                        : std::string("expected one command")) +
                     "\nTry 'onefile-pack --help'.\n");
    return 2;
  }
  if (words[0] == "--version") return print_version();
  const Command* command = nullptr;
  for (const Command& candidate : commands()) {
    if (words[0] == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    emit(stderr, std::string(TOOL) + ": error: unknown command " + in_quotes(words[0]) +
                     "\nTry 'onefile-pack --help'.\n");
    return 2;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    if (word == "--") break;
    if (word == "--help" || word == "-h") {
      emit(stdout, command->help);
      return 0;
    }
    // Without a value it is the tool's own option; "--version V" is build's old spelling.
    // No version starts with '-': "--version -o OUT" is the tool's option too.
    bool alone = i + 1 == rest.size() || rest[i + 1].compare(0, 1, "-") == 0;
    if (word == "--version" && alone) return print_version();
  }
  Args args;
  try {
    args = parse(*command, rest);
    return command->run(args);
  } catch (const StrictFindings& error) {
    emit(stderr, std::string(TOOL) + ": error: " + pack::printable(error.what()) + "\n");
    return EXIT_STRICT_FINDINGS;
  } catch (const UsageError& error) {
    emit(stderr, std::string(TOOL) + ": error: " + command->name + ": " +
                     pack::printable(error.what()) + "\nTry 'onefile-pack " + command->name +
                     " --help'.\n");
    return 2;
  } catch (const std::bad_alloc&) {
    // Sizes in a file from someone else can ask for more than this machine has.
    std::string subject = subject_of(args);
    emit(stderr, std::string(TOOL) + ": error: " + command->name + ": not enough memory" +
                     (subject.empty() ? "" : " for " + in_quotes(subject)) + "\n");
    return 1;
  } catch (const std::exception& error) {
    // Several problems found in one pass come as one line each.
    std::string text = error.what();
    for (size_t start = 0; start <= text.size();) {
      size_t end = std::min(text.find('\n', start), text.size());
      emit(stderr, std::string(TOOL) +
                       ": error: " + pack::printable(text.substr(start, end - start)) + "\n");
      start = end + 1;
    }
    return 1;
  }
}

}  // namespace
}  // namespace cli

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::wstring wide(argv[i]);
    words.push_back(pack::utf16_to_utf8(std::u16string(wide.begin(), wide.end())));
  }
  return cli::run(words);
}
#else
int main(int argc, char** argv) {
  return cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
