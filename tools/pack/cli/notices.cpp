// onefile-pack notices: the licence notices that travel with every packed executable.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "commands.h"
#include "destination.h"
#include "output.h"
#include "pack_core.h"
#include "platform.h"
#include "stub.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using pack::in_quotes;

// The stub's notices were collected from the licences of what it links when it was built, and
// travel beside it.
int run_notices(const Args& args) {
  fs::path stub = stub_from(args, 0).path;
  fs::path notices = stub.parent_path() / "onefile-stub-notices.txt";
  std::error_code error;
  if (!fs::is_regular_file(notices, error)) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(notices)) +
                          ": no such file; the licence notices of a stub lie beside it");
  }
  std::vector<uint8_t> text = pack::read_whole_file(notices);
  if (!args.has("output")) {
    emit(stdout, std::string(text.begin(), text.end()));
    return 0;
  }
  fs::path output = pack::path_from_utf8(args.value("output"));
  check_destination(output, {notices, stub});
  pack::write_file_atomically(output, text);
  summary(args, "wrote " + pack::path_to_utf8(output));
  return 0;
}

}  // namespace

Command notices_command() {
  return {"notices",
          std::string(
              "Usage: onefile-pack notices [--stub STUB] [-o FILE]\n\n"
              "Writes the licence notices of the launcher stub: this project's licence and those\n"
              "of the libraries linked into it (zstd's decoder, zlib's CRC-32, the compiler's\n"
              "runtime). Every packed executable contains the stub, so whoever distributes one\n"
              "ships these notices with it. They are read from onefile-stub-notices.txt beside\n"
              "the stub.\n\n"
              "  --stub STUB           the stub whose notices to write (default: the stub that\n"
              "                        build uses)\n"
              "  -o, --output FILE     write them to FILE instead of standard output\n") +
              COMMON_HELP + "\nExample:\n  onefile-pack notices -o THIRD-PARTY-NOTICES.txt\n",
          joined({{{"stub", true}, {"output", true}}}),
          0,
          "",
          run_notices};
}

}  // namespace cli
