// onefile-pack embed: an image file attached to a copy of the stub, with the settings.
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "destination.h"
#include "output.h"
#include "pack_core.h"
#include "stub.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using pack::in_quotes;

int run_embed(const Args& args) {
  require(args, {"image", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  fs::path image_path = pack::path_from_utf8(args.required("image"));
  choices_from(args);
  std::vector<fs::path> inputs = possible_stubs(args);
  inputs.push_back(image_path);
  inputs.push_back(pack::path_from_utf8(args.value("icon")));
  check_destination(output, inputs);
  std::vector<uint8_t> image = pack::read_whole_file(image_path);
  // Malformed images stay attachable on request: tests of the launcher need them.
  bool allow_invalid = args.has("allow-invalid");
  std::vector<std::string> problems = pack::verify_image(image);
  if (!problems.empty()) {
    std::string text =
        in_quotes(pack::path_to_utf8(image_path)) + " does not validate: " + problems.front() +
        (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
    if (!allow_invalid) {
      throw pack::PackError(text +
                            "; a packed executable of it could never start (--allow-invalid "
                            "attaches it all the same): nothing written");
    }
    warn(text);
  }
  // The main program is the image's first entry; an image that cannot supply it is packed
  // under the output's name.
  std::string main_name = pack::path_to_utf8(output.filename());
  std::vector<uint8_t> program;
  bool has_main = pack::read_main_program(image, &main_name, &program);
  uint32_t main_subsystem = 0;
  if (has_main) {
    pack::PackagedModule main;
    main.name = main_name;
    pack::MemoryReader reader(program);
    pack::read_module(&reader, &main);
    std::string problem = pack::main_program_problem(main);
    main_subsystem = main.imports.subsystem;
    if (!problem.empty()) {
      std::string text = in_quotes(pack::path_to_utf8(image_path)) + ": the main program " +
                         in_quotes(main_name) + " " + problem;
      if (!allow_invalid) {
        throw pack::PackError(text +
                              " (--allow-invalid attaches it all the same): nothing written");
      }
      warn(text);
    }
  }
  ChosenStub chosen = stub_from(args, main_subsystem);
  const fs::path& stub = chosen.path;
  pack::Identity identity = identity_for(args, program, main_name, output);
  pack::MemorySource digest_source(image);
  pack::ExecutableHead head = plan_for_stub(stub, &digest_source, identity, main_name);
  pack::MemorySource source(image);
  pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_executable(head, &source, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(image.size()) +
                    " bytes of image attached" + stub_text(chosen));
  return 0;
}

}  // namespace

Command embed_command() {
  return {
      "embed",
      std::string("Usage: onefile-pack embed --image IMAGE -o OUT.exe [options]\n\n"
                  "Attaches the bytes of IMAGE to a copy of the stub and writes the settings into\n"
                  "it. An image that does not validate, or whose main program is no Windows\n"
                  "program, is refused.\n\n"
                  "  --image IMAGE         the image file\n"
                  "  --allow-invalid       attach it all the same, with a warning (for tests of\n"
                  "                        the launcher with damaged images)\n"
                  "  -o, --output OUT.exe  the executable to write (through a temporary file)\n") +
          STUB_HELP + SETTINGS_HELP + "Other:\n" + COMMON_HELP +
          "\nExample:\n  onefile-pack embed --image app.img -o app-packed.exe --product Demo\n",
      joined({{{"image", true},
               {"output", true},
               {"stub", true},
               {"console", false},
               {"gui", false},
               {"allow-invalid", false}},
              SETTING_OPTIONS}),
      0,
      "",
      run_embed};
}

}  // namespace cli
