// onefile-pack list: the table and settings of an image or a packed executable, and on
// request what the dependency check finds in the packed files.
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "dependency_check.h"
#include "output.h"
#include "pack_core.h"
#include "platform.h"

namespace cli {

namespace {

// Entries larger than this are not read for the dependency check of a packed file, which
// holds each module it reads in memory.
constexpr uint64_t MAX_CHECKED_ENTRY = 256u << 20;

// The dependency findings as a JSON member or as lines after the listing.
std::string format_findings(const pack::DependencyReport& report, bool json) {
  if (json) {
    return ",\n  \"dependency_findings\": " + findings_json(report.findings, 2) +
           ",\n  \"dependency_notes\": " + notes_json(report.notes);
  }
  const std::vector<pack::Finding>& findings = report.findings;
  std::string out = "dependency check: " + std::to_string(findings.size()) +
                    (findings.size() == 1 ? " finding\n" : " findings\n");
  for (const pack::Finding& finding : findings) out += "  " + finding.text + "\n";
  return out;
}

int run_list(const Args& args) {
  const std::string& file = args.positionals[0];
  bool json = args.has("json");
  pack::CheckOptions options = check_options_from(args);
  bool check = args.has("check");
  if (!check && (args.has("strict") || args.has("assume-present") || args.has("dll-dir"))) {
    throw UsageError("--strict, --assume-present and --dll-dir go with --check");
  }
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  pack::ImageListing listing = about_file(file, [&] { return pack::list_image(loaded.bytes); });
  if (loaded.from_executable && listing.table_problem.empty()) {
    std::string main_name;
    std::vector<uint8_t> program;
    // Its headers say what kind of program it is; the rest, up to a gigabyte a stream from
    // someone else may hold, is not decoded for that.
    constexpr uint64_t HEADERS = 64 << 10;
    if (pack::read_main_program(loaded.bytes, &main_name, &program, HEADERS)) {
      pack::PackagedModule main;
      main.name = main_name;
      pack::MemoryReader reader(program);
      pack::read_module(&reader, &main);
      loaded.main_subsystem = main.imports.subsystem;
    }
  }
  std::string text = pack::format_listing(loaded, listing, json);
  pack::DependencyReport report;
  if (check && listing.table_problem.empty()) {
    report =
        pack::check_dependencies(pack::image_modules(loaded.bytes, MAX_CHECKED_ENTRY), options);
    std::string added = format_findings(report, json);
    // In JSON the findings go in before the object's closing brace.
    text = json ? text.substr(0, text.size() - 3) + added + "\n}\n" : text + added;
  }
  emit(stdout, text);
  warn_about(report, !json, false);
  if (!listing.table_problem.empty()) {
    return report_problems(file, {"the table is malformed: " + listing.table_problem});
  }
  enforce_strict(args, report, "", "");
  return 0;
}

}  // namespace

Command list_command() {
  return {
      "list",
      std::string("Usage: onefile-pack list FILE [--json] [--check [--strict]]\n\n"
                  "Shows the header sizes of the image in FILE (an image or a packed executable,\n"
                  "whose settings are shown too) and one line per entry: flags, size, CRC-32 and\n"
                  "name. Fails when the table breaks the launcher's rules.\n\n"
                  "  --json                the same as one JSON object, for scripts\n"
                  "  --check               add what the dependency check finds in the packed\n"
                  "                        files (each read from the image; files over 256 MiB\n"
                  "                        are not read and count as not checked)\n"
                  "  --dll-dir DIR         a folder the programs search too (again for more)\n"
                  "  --assume-present NAME take the DLL NAME as present (again for more)\n"
                  "  --strict              exit status 3 when the check finds anything\n") +
          COMMON_HELP + "\nExample:\n  onefile-pack list app-packed.exe --json --check\n",
      joined({{{"json", false},
               {"check", false},
               {"assume-present", true, true},
               {"dll-dir", true, true},
               {"strict", false}}}),
      1,
      "FILE",
      run_list};
}

}  // namespace cli
