#include "packing.h"

#include <algorithm>
#include <system_error>

#include "dependency_check.h"
#include "destination.h"
#include "output.h"

namespace cli {

namespace fs = std::filesystem;
using pack::in_quotes;

pack::CompressionOptions compression_from(const Args& args) {
  pack::CompressionOptions options;
  options.level = parse_number(args, "level", 19, 1, 22);
  options.threads = parse_number(args, "threads", 0, 1, 256);
  options.long_window = args.has("long");
  if (args.has("frames")) {
    std::string text = args.value("frames");
    if (text == "single") {
      options.single_frame = true;
    } else {
      uint64_t value = 0;
      bool ok = text.size() >= 2 && text.size() <= 6;
      for (size_t i = 0; ok && i + 1 < text.size(); ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      }
      char unit = text.empty() ? 0 : text.back();
      ok = ok && (unit == 'K' || unit == 'M');
      value <<= unit == 'K' ? 10 : 20;
      if (!ok || value < pack::MIN_FRAME_SIZE || value > pack::MAX_FRAME_SIZE) {
        throw UsageError("--frames must be 'single' or a size from 64K to 32M");
      }
      options.frame_size = value;
    }
  }
  options.quiet = args.has("quiet");
  return options;
}

namespace {

pack::Exclusions exclusions_from(const Args& args) {
  std::vector<std::string> patterns = args.all("exclude");
  if (args.has("exclude-from")) {
    std::vector<uint8_t> text =
        pack::read_whole_file(pack::path_from_utf8(args.value("exclude-from")));
    for (const std::string& pattern :
         pack::exclude_file_patterns(std::string(text.begin(), text.end()))) {
      patterns.push_back(pattern);
    }
  }
  pack::Exclusions exclusions;
  for (const std::string& pattern : patterns) {
    try {
      exclusions.add(pattern);
    } catch (const pack::PackError& error) {
      throw UsageError(error.what());
    }
  }
  return exclusions;
}

// What every program of the package needs, read from the files on disk.
pack::DependencyReport check_dependencies(const Args& args,
                                          const std::vector<pack::InputFile>& files,
                                          const pack::LeftOut& left_out) {
  std::vector<pack::PackagedModule> modules;
  for (const pack::InputFile& file : files) {
    pack::PackagedModule module;
    module.name = file.name;
    pack::FileReader reader(file.source);
    pack::read_module(&reader, &module);
    modules.push_back(std::move(module));
  }
  pack::CheckOptions options = check_options_from(args);
  for (const auto& file : left_out.named) options.left_out.push_back({file.first, file.second});
  return pack::check_dependencies(modules, options);
}

}  // namespace

uint32_t main_program_subsystem(const pack::InputFile& main, const char* consequence) {
  pack::PackagedModule module;
  module.name = main.name;
  pack::FileReader reader(main.source);
  pack::read_module(&reader, &module);
  std::string problem = pack::main_program_problem(module);
  if (!problem.empty()) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(main.source)) + ": the main program " +
                          problem + consequence);
  }
  return module.imports.subsystem;
}

Collected collect(const Args& args, const fs::path& output) {
  fs::path root = pack::path_from_utf8(args.required("root"));
  std::vector<std::string> warnings;
  pack::Exclusions exclusions = exclusions_from(args);
  check_options_from(args);
  Collected collected;
  collected.files = pack::collect_folder(root, args.required("main"), &warnings, &exclusions,
                                         &collected.left_out);
  keep_output_out_of_package(root, output, &collected.files);
  collected.main_subsystem =
      main_program_subsystem(collected.files.front(), output.empty() ? "" : ": nothing written");
  // After the main program's check, whose error says more than a warning about it would.
  for (const std::string& warning : warnings) warn(warning);
  // Counted now: the output may replace a file of the folder once it is written.
  collected.bytes = total_size(collected.files);
  collected.report = check_dependencies(args, collected.files, collected.left_out);
  // A JSON check prints its findings itself, and then applies --strict.
  bool json = args.has("json");
  warn_about(collected.report, !json, !json);
  if (!json)
    enforce_strict(args, collected.report, " (above)", output.empty() ? "" : ": nothing written");
  return collected;
}

std::string left_out_text(const Args& args, const pack::LeftOut& left_out) {
  if (args.all("exclude").empty() && !args.has("exclude-from")) return "";
  return "; " + std::to_string(left_out.files) + (left_out.files == 1 ? " file, " : " files, ") +
         std::to_string(left_out.bytes) + " bytes left out";
}

uint64_t total_size(const std::vector<pack::InputFile>& files) {
  uint64_t total = 0;
  std::error_code error;
  for (const pack::InputFile& file : files) total += fs::file_size(file.source, error);
  return total;
}

}  // namespace cli
