// onefile-pack image: the payload image of a folder alone, for embed or for inspection.
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "destination.h"
#include "output.h"
#include "pack_core.h"
#include "packing.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
int run_image(const Args& args) {
  require(args, {"root", "main", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  pack::CompressionOptions options = compression_from(args);
  check_destination(output, {pack::path_from_utf8(args.value("exclude-from"))});
  Collected collected = collect(args, output);
  const std::vector<pack::InputFile>& files = collected.files;
  uint64_t written = pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_image(files, options, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(files.size()) +
                    (files.size() == 1 ? " file, " : " files, ") + std::to_string(collected.bytes) +
                    " bytes packed into " + std::to_string(written) +
                    left_out_text(args, collected.left_out));
  return 0;
}

}  // namespace

Command image_command() {
  return {
      "image",
      std::string("Usage: onefile-pack image --root DIR --main REL -o IMAGE [options]\n\n"
                  "Writes the payload image of DIR (the file table and one compressed stream),\n"
                  "with the same checks as build, for 'embed' or for inspection.\n\n") +
          FOLDER_HELP + "  -o, --output IMAGE    the image file to write\n" + CHECK_HELP +
          COMPRESSION_HELP + "Other:\n" + COMMON_HELP +
          "\nExample:\n  onefile-pack image --root dist --main app.exe -o app.img\n",
      joined({FOLDER_OPTIONS, {{"output", true}}, COMPRESSION_OPTIONS}),
      0,
      "",
      run_image};
}

}  // namespace cli
