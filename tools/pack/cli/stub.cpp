#include "stub.h"

#include <optional>
#include <system_error>

#include "executable/pe_file.h"
#include "image/descriptor.h"
#include "output.h"
#include "platform.h"
#include "version.h"

namespace cli {

namespace fs = std::filesystem;
using pack::in_quotes;

namespace {

size_t utf16_units(const std::string& option, const std::string& text) {
  try {
    return pack::utf8_to_utf16(text).size();
  } catch (const pack::PackError&) {
    throw pack::PackError("--" + option + " is not valid UTF-8");
  }
}

// A text given on the command line that its field cannot hold is refused naming the option,
// before it reaches the fields it fills (the product is also the display name, the progress
// text and the description).
void check_given_texts(const Args& args) {
  const size_t text = TEXT_SETTING_UNITS - 1;
  const size_t product =
      args.has("progress-text")
          ? text
          : text - utf16_units("product", pack::shown_progress_text(pack::Settings()));
  const struct {
    const char* option;
    size_t limit;
  } fields[] = {{"template", TEMPLATE_SETTING_UNITS - 1},
                {"company", text},
                {"product", product},
                {"app-version", text},
                {"version", text},
                {"file-version", text},
                {"product-version", text},
                {"description", text},
                {"copyright", text},
                {"progress-text", text},
                {"app-id", text}};
  for (const auto& field : fields) {
    if (!args.has(field.option)) continue;
    const std::string& value = args.value(field.option);
    size_t units = utf16_units(field.option, value);
    if (units > field.limit) {
      throw pack::PackError("--" + std::string(field.option) + " " + in_quotes(value) + " is " +
                            std::to_string(units) + " UTF-16 units long; the stub holds at most " +
                            std::to_string(field.limit) +
                            (std::string(field.option) == "product" && field.limit < text
                                 ? " (it is also the display name, inside the progress text)"
                                 : ""));
    }
  }
}

}  // namespace

pack::Choices choices_from(const Args& args) {
  if (args.has("app-version") && args.has("version")) {
    throw UsageError("--app-version and --version (its old spelling) exclude each other");
  }
  if (args.has("execution-level")) {
    const std::string& level = args.value("execution-level");
    bool known = false;
    for (const char* name : pack::EXECUTION_LEVELS) known = known || level == name;
    if (!known) {
      throw UsageError("--execution-level " + in_quotes(level) +
                       " is none of asInvoker, highestAvailable, requireAdministrator");
    }
  }
  pack::Choices choices;
  auto take = [&](const char* name, std::optional<std::string>* value) {
    if (args.has(name)) *value = args.value(name);
  };
  take("template", &choices.directory_template);
  take("company", &choices.company);
  take("product", &choices.product);
  take("version", &choices.version);
  take("app-version", &choices.version);
  take("file-version", &choices.file_version);
  take("product-version", &choices.product_version);
  take("description", &choices.description);
  take("copyright", &choices.copyright);
  take("execution-level", &choices.execution_level);
  take("app-id", &choices.app_id);
  choices.icon_file = args.value("icon");
  choices.no_icon = args.has("no-icon");
  if (choices.no_icon && args.has("icon"))
    throw UsageError("--icon and --no-icon exclude each other");
  take("progress-text", &choices.progress_text);
  choices.no_progress_window = args.has("no-progress-window");
  if (choices.no_progress_window && args.has("progress-text"))
    throw UsageError("--progress-text and --no-progress-window exclude each other");
  return choices;
}

fs::path beside_tool(const std::string& name) {
  fs::path directory = tool_directory();
  for (const fs::path& candidate :
       {directory / name, directory.parent_path() / "share" / "onefile" / name}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  throw pack::PackError(in_quotes(name) + ": not beside this tool (" +
                        pack::path_to_utf8(directory) + ") nor in its ../share/onefile");
}

namespace {

const char WINDOW_STUB[] = "onefile-stub.exe";
const char CONSOLE_STUB[] = "onefile-stub-console.exe";

void check_stub_options(const Args& args) {
  if (args.has("stub") && args.has("console"))
    throw UsageError("--stub and --console exclude each other");
  if (args.has("stub") && args.has("gui")) throw UsageError("--stub and --gui exclude each other");
  if (args.has("console") && args.has("gui"))
    throw UsageError("--console and --gui exclude each other");
}

}  // namespace

ChosenStub stub_from(const Args& args, uint32_t main_subsystem) {
  check_stub_options(args);
  ChosenStub chosen;
  if (args.has("stub")) {
    chosen.path = pack::path_from_utf8(args.value("stub"));
    chosen.why = "--stub";
    return chosen;
  }
  if (args.has("console") || args.has("gui")) {
    chosen.console = args.has("console");
    chosen.why = chosen.console ? "--console" : "--gui";
  } else {
    chosen.console = main_subsystem == pack::SUBSYSTEM_WINDOWS_CONSOLE;
    // Only an image attached with --allow-invalid can have neither.
    chosen.why = chosen.console ? "the main program is a console program"
                 : main_subsystem == pack::SUBSYSTEM_WINDOWS_GUI
                     ? "the main program is a window program"
                     : "no console program was read as the main program";
  }
  try {
    chosen.path = beside_tool(chosen.console ? CONSOLE_STUB : WINDOW_STUB);
  } catch (const pack::PackError& error) {
    throw pack::PackError(std::string(error.what()) + "; name a stub with --stub");
  }
  return chosen;
}

std::vector<fs::path> possible_stubs(const Args& args) {
  check_stub_options(args);
  if (args.has("stub")) return {pack::path_from_utf8(args.value("stub"))};
  std::vector<fs::path> stubs;
  for (const char* name : {WINDOW_STUB, CONSOLE_STUB}) {
    try {
      stubs.push_back(beside_tool(name));
    } catch (const pack::PackError&) {
      // Missing stubs are reported once one is chosen.
    }
  }
  return stubs;
}

std::string stub_text(const ChosenStub& stub) {
  if (stub.why == "--stub") return "; stub " + in_quotes(pack::path_to_utf8(stub.path));
  return std::string(stub.console ? "; console stub (" : "; window stub (") + stub.why + ")";
}

namespace {

void warn_shared_template(const pack::Settings& settings) {
  if (pack::template_starts_per_user(settings.directory_template)) return;
  warn("the directory template " + in_quotes(settings.directory_template) +
       " does not start with {CACHE_DIR}, {HOME} or {TEMP}: a folder that other users can "
       "write to lets them replace what the executable starts");
}

}  // namespace

pack::Identity identity_for(const Args& args, const std::vector<uint8_t>& program,
                            const std::string& main_name, const fs::path& output) {
  check_given_texts(args);
  if (args.has("version")) {
    warn(
        "--version V is now --app-version V (--version alone is the tool's own); the old "
        "spelling goes in the next release");
  }
  std::vector<std::string> warnings;
  pack::ProgramFacts facts = pack::read_program_facts(program, main_name, &warnings);
  pack::Identity identity = pack::resolve_identity(
      choices_from(args), facts, main_name, pack::path_to_utf8(output.filename()), &warnings);
  for (const std::string& warning : warnings) warn(warning);
  if (args.has("keep-old-builds")) {
    identity.settings.options |= DESCRIPTOR_OPTION_KEEP_OLD_BUILDS;
  }
  identity.settings.application_id = args.value("app-id");
  pack::Settings early = identity.settings;
  pack::settle_build_folder(&early, main_name, std::string(16, '0'));
  pack::check_settings(early);
  warn_shared_template(early);
  // Only a folder that names the build is ever taken over by another build.
  if (!(identity.settings.options & DESCRIPTOR_OPTION_IDENTITY_GIVEN) &&
      pack::template_names_build(identity.settings.directory_template)) {
    warn("the application id is derived from the main program (" + in_quotes(early.application_id) +
         "); builds of this package will take each other's folders over only when started from "
         "the same path: give --app-id");
  }
  return identity;
}

pack::ExecutableHead plan_for_stub(const fs::path& stub_path, pack::ByteSource* image,
                                   pack::Identity identity, const std::string& main_name) {
  uint64_t image_size = image->size();
  if (pack::template_names_build(identity.settings.directory_template)) {
    pack::settle_build_folder(&identity.settings, main_name, pack::image_digest_text(image));
  }
  pack::check_settings(identity.settings);
  std::vector<uint8_t> stub = pack::read_whole_file(stub_path);
  // A stub left from another release makes a launcher of that release; one that carries no
  // version at all is not ours to judge.
  std::string version = pack::find_launcher_version(stub, stub.size());
  if (!version.empty() && version != ONEFILE_VERSION) {
    warn(in_quotes(pack::path_to_utf8(stub_path)) + " carries launcher " + version + ", not " +
         ONEFILE_VERSION + ": the executable gets that release's launcher");
  }
  try {
    return pack::plan_executable(pack::dress_stub(stub, identity), image_size, identity.settings);
  } catch (const pack::PackError& error) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(stub_path)) + ": " + error.what());
  }
}

}  // namespace cli
