#include "stub.h"

#include <optional>
#include <system_error>

#include "image/descriptor.h"
#include "output.h"
#include "platform.h"

namespace cli {

namespace fs = std::filesystem;
using pack::in_quotes;

pack::Choices choices_from(const Args& args) {
  pack::Choices choices;
  auto take = [&](const char* name, std::optional<std::string>* value) {
    if (args.has(name)) *value = args.value(name);
  };
  take("template", &choices.directory_template);
  take("company", &choices.company);
  take("product", &choices.product);
  take("version", &choices.version);
  take("file-version", &choices.file_version);
  take("product-version", &choices.product_version);
  take("description", &choices.description);
  take("copyright", &choices.copyright);
  take("execution-level", &choices.execution_level);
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

fs::path stub_from(const Args& args) {
  if (args.has("stub")) {
    if (args.has("console")) throw UsageError("--stub and --console exclude each other");
    return pack::path_from_utf8(args.value("stub"));
  }
  try {
    return beside_tool(args.has("console") ? "onefile-stub-console.exe" : "onefile-stub.exe");
  } catch (const pack::PackError& error) {
    throw pack::PackError(std::string(error.what()) + "; name a stub with --stub");
  }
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
  try {
    return pack::plan_executable(pack::dress_stub(stub, identity), image_size, identity.settings);
  } catch (const pack::PackError& error) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(stub_path)) + ": " + error.what());
  }
}

}  // namespace cli
