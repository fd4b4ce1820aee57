// onefile-pack extract: the files of an image written into an empty folder, for
// inspection.
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "pack_core.h"

namespace cli {

namespace {

int run_extract(const Args& args) {
  const std::string& file = args.positionals[0];
  const std::string& dir = args.positionals[1];
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  std::vector<std::string> problems = about_file(
      file, [&] { return pack::extract_image(loaded.bytes, pack::path_from_utf8(dir)); });
  if (!problems.empty()) return report_problems(file, problems);
  summary(args, "unpacked " + pack::printable(file) + " into " + pack::printable(dir));
  return 0;
}

}  // namespace

Command extract_command() {
  return {
      "extract",
      std::string("Usage: onefile-pack extract FILE DIR\n\n"
                  "Unpacks the files of FILE (an image or a packed executable) into DIR, which\n"
                  "must be empty or absent. A name that could leave DIR or that Windows cannot\n"
                  "use refuses the whole image before anything is written; files whose checksum\n"
                  "does not match are written, reported, and make the command fail.\n\n") +
          COMMON_HELP + "\nExample:\n  onefile-pack extract app-packed.exe unpacked\n",
      joined({}),
      2,
      "FILE and DIR",
      run_extract};
}

}  // namespace cli
