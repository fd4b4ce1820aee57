// onefile-pack diff: what changed between two builds, from their tables alone.
#include <string>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "pack_core.h"
#include "platform.h"

namespace cli {

namespace {

using pack::in_quotes;

// A table that cannot be compared is named by its own file: the comparison does not say which
// of the two it was, and reading the old one alone again tells (only when it failed).
pack::ImageDiff diff_naming_the_file(const std::string& old_file,
                                     const pack::LoadedImage& old_image,
                                     const std::string& new_file,
                                     const pack::LoadedImage& new_image) {
  try {
    return pack::diff_images(old_image, new_image);
  } catch (const pack::PackError& error) {
    pack::ImageListing old_listing =
        about_file(old_file, [&] { return pack::list_loaded_table(old_image); });
    const std::string& at_fault = old_listing.table_problem.empty() ? new_file : old_file;
    throw pack::PackError(in_quotes(at_fault) + ": " + error.what());
  }
}

int run_diff(const Args& args) {
  const std::string& old_file = args.positionals[0];
  const std::string& new_file = args.positionals[1];
  pack::LoadedImage old_image = pack::load_image_table(pack::path_from_utf8(old_file));
  pack::LoadedImage new_image = pack::load_image_table(pack::path_from_utf8(new_file));
  pack::ImageDiff diff = diff_naming_the_file(old_file, old_image, new_file, new_image);
  emit(stdout, pack::format_diff(diff, args.has("json")));
  return 0;
}

}  // namespace

Command diff_command() {
  return {
      "diff",
      std::string("Usage: onefile-pack diff OLD NEW [--json]\n\n"
                  "Compares the tables of two builds (images or packed executables): the files\n"
                  "added, removed, renamed and changed (by size and CRC-32), a change of stub,\n"
                  "builds of different applications, and what the first start of NEW does on a\n"
                  "machine where OLD was started: with a template naming the build (the\n"
                  "default) it takes OLD's folder over, writing the changed and added files,\n"
                  "keeping the unchanged ones and removing the rest; with a fixed template it\n"
                  "writes the changed and added files into that folder; where the templates\n"
                  "name different folders it writes everything. Only the tables are read.\n\n"
                  "  --json                the same as one JSON object, for scripts\n") +
          COMMON_HELP + "\nExample:\n  onefile-pack diff app-1.0.exe app-1.1.exe\n",
      joined({{{"json", false}}}),
      2,
      "OLD and NEW",
      run_diff};
}

}  // namespace cli
