// The launcher stub and what build and embed write into it: the stub to use, the settings
// and what Explorer shows, and the executable's head for an image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "executable/identity.h"
#include "pack_core.h"

namespace cli {

// The stubs (and their notices) sit beside the tool, or in share/onefile of an installed tree.
std::filesystem::path beside_tool(const std::string& name);
// The stub to dress and why it is that one: --stub, --console or --gui when given, otherwise
// the console stub for a console main program and the window stub for any other.
struct ChosenStub {
  std::filesystem::path path;
  bool console = false;  // the console stub beside the tool (unknown for --stub)
  std::string why;
};
ChosenStub stub_from(const Args& args, uint32_t main_subsystem);
// Every stub the command may read, for the check that the output is none of them.
std::vector<std::filesystem::path> possible_stubs(const Args& args);
// "; console stub (the main program is a console program)", for the summary line.
std::string stub_text(const ChosenStub& stub);
pack::Choices choices_from(const Args& args);

// The settings and what Explorer shows, from the command line and the main program; checked
// before anything slow happens (the template, when it is the default, waits for the image).
pack::Identity identity_for(const Args& args, const std::vector<uint8_t>& program,
                            const std::string& main_name, const std::filesystem::path& output);

// Everything of the executable in front of the image: the default template takes the image's
// digest (`image` is read once, in pieces), and the stub is dressed as the application before
// it is laid out for an image of that size. The stub's faults name the stub.
pack::ExecutableHead plan_for_stub(const std::filesystem::path& stub_path, pack::ByteSource* image,
                                   pack::Identity identity, const std::string& main_name);

}  // namespace cli
