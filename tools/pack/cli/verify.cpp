// onefile-pack verify: the whole stream decompressed and every file checked.
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "pack_core.h"

namespace cli {

namespace {

int run_verify(const Args& args) {
  const std::string& file = args.positionals[0];
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  std::vector<std::string> problems = pack::verify_image(loaded.bytes, !args.has("quiet"));
  if (loaded.from_executable) {
    try {
      pack::check_settings(loaded.settings);
    } catch (const pack::PackError& error) {
      problems.push_back(std::string("settings: ") + error.what());
    }
  }
  if (!problems.empty()) return report_problems(file, problems);
  pack::ImageListing listing = pack::list_image(loaded.bytes);
  uint64_t total = 0;
  for (const pack::ListedEntry& entry : listing.entries) total += entry.size;
  summary(args, pack::printable(file) + ": " + std::to_string(listing.entries.size()) +
                    " entries, " + std::to_string(total) +
                    " bytes unpacked, every checksum matches");
  return 0;
}

}  // namespace

Command verify_command() {
  return {
      "verify",
      std::string("Usage: onefile-pack verify FILE [--quiet]\n\n"
                  "Decompresses the whole stream of FILE (an image or a packed executable) and\n"
                  "checks every entry's size and CRC-32 against the table, the table's end, the\n"
                  "names, the settings of an executable, and that nothing follows; prints every\n"
                  "problem and fails on any.\n\n") +
          COMMON_HELP + "\nExample:\n  onefile-pack verify app-packed.exe\n",
      joined({}),
      1,
      "FILE",
      run_verify};
}

}  // namespace cli
