// onefile-pack build: a folder packed into one executable in one go.
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "destination.h"
#include "output.h"
#include "pack_core.h"
#include "packing.h"
#include "stub.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using pack::in_quotes;

int run_build(const Args& args) {
  require(args, {"root", "main", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  pack::CompressionOptions options = compression_from(args);
  choices_from(args);
  std::vector<fs::path> inputs = possible_stubs(args);
  inputs.push_back(pack::path_from_utf8(args.value("icon")));
  inputs.push_back(pack::path_from_utf8(args.value("exclude-from")));
  check_destination(output, inputs);
  Collected collected = collect(args, output);
  ChosenStub chosen = stub_from(args, collected.main_subsystem);
  const fs::path& stub = chosen.path;
  if (!fs::exists(stub))
    throw pack::PackError(in_quotes(pack::path_to_utf8(stub)) + ": no such stub");
  const std::vector<pack::InputFile>& files = collected.files;
  pack::Identity identity =
      identity_for(args, pack::read_whole_file(files[0].source), files[0].name, output);
  // The image goes to a file of its own first, so that no size of application has to fit in
  // memory; the executable is then the dressed stub's head and a copy of that file.
  pack::TemporaryFile image_file(output, "image-partial");
  pack::FileSink image_out(image_file.path(), output);
  pack::write_image(files, options, &image_out);
  image_out.close();
  pack::ExecutableHead head;
  {
    pack::FileSource image(image_file.path());
    head = plan_for_stub(stub, &image, identity, files[0].name);
  }
  pack::FileSource image(image_file.path());
  uint64_t written = pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_executable(head, &image, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(files.size()) +
                    (files.size() == 1 ? " file, " : " files, ") + std::to_string(collected.bytes) +
                    " bytes packed into " + std::to_string(written) +
                    left_out_text(args, collected.left_out) + stub_text(chosen));
  return 0;
}

}  // namespace

Command build_command() {
  return {
      "build",
      std::string(
          "Usage: onefile-pack build --root DIR --main REL -o OUT.exe [options]\n\n"
          "Packs every file below DIR into OUT.exe in one go: the image, the stub and the\n"
          "settings. Nothing is written when a check fails.\n\n"
          "Examples:\n"
          "  onefile-pack build --root dist --main app.exe -o MyApp.exe --app-id "
          "com.example.myapp\n"
          "      pack dist/ with app.exe as the program to start; the stub follows app.exe\n"
          "  onefile-pack build --root dist --main app.exe -o MyApp.exe --app-id "
          "com.example.myapp \\\n"
          "      --product \"My App\" --exclude '*.pdb' --strict\n"
          "      name it, leave debug files out, and fail when a DLL it needs is missing\n"
          "  onefile-pack diff MyApp-1.0.exe MyApp.exe\n"
          "      what the new build changes and what its first start does on users'\n"
          "      machines\n\n") +
          FOLDER_HELP +
          "  -o, --output OUT.exe  the executable to write (through a temporary file; never one\n"
          "                        of the files it reads, a folder or a device)\n" +
          STUB_HELP + CHECK_HELP + SETTINGS_HELP + COMPRESSION_HELP + "Other:\n" + COMMON_HELP,
      joined({FOLDER_OPTIONS,
              {{"output", true}, {"stub", true}, {"console", false}, {"gui", false}},
              SETTING_OPTIONS,
              COMPRESSION_OPTIONS}),
      0,
      "",
      run_build};
}

}  // namespace cli
