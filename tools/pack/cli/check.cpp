// onefile-pack check: the dependency check of build on a folder alone, writing nothing.
#include <cstddef>
#include <string>

#include "args.h"
#include "commands.h"
#include "dependency_check.h"
#include "output.h"
#include "pack_core.h"
#include "packing.h"
#include "platform.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
int run_check(const Args& args) {
  require(args, {"root", "main"});
  Collected collected = collect(args, fs::path());
  size_t files = collected.files.size();
  size_t findings = collected.report.findings.size();
  if (args.has("json")) {
    emit(stdout, "{\n  \"files\": " + std::to_string(files) +
                     ",\n  \"left_out\": {\"files\": " + std::to_string(collected.left_out.files) +
                     ", \"bytes\": " + std::to_string(collected.left_out.bytes) +
                     "},\n  \"findings\": " + findings_json(collected.report.findings, 2) +
                     ",\n  \"notes\": " + notes_json(collected.report.notes) + "\n}\n");
    enforce_strict(args, collected.report, "", "");
    return 0;
  }
  summary(args, "checked " + std::to_string(files) + (files == 1 ? " file: " : " files: ") +
                    std::to_string(findings) + (findings == 1 ? " finding" : " findings") +
                    left_out_text(args, collected.left_out));
  return 0;
}

}  // namespace

Command check_command() {
  return {
      "check",
      std::string("Usage: onefile-pack check --root DIR --main REL [options]\n\n"
                  "Runs the dependency check of build on a folder alone and writes nothing:\n"
                  "one warning per DLL that a user's Windows would not find for a program of\n"
                  "the folder. The loader's rules it follows: a program finds its DLLs in its\n"
                  "own folder, then among the DLLs every supported 64-bit Windows has (the\n"
                  "current folder and PATH are the user's and do not count); a DLL loaded into\n"
                  "a program finds its own DLLs in the program's folder, not in its own; a DLL\n"
                  "that no program imports is a plug-in of the main program.\n\n") +
          FOLDER_HELP + CHECK_HELP +
          "  --json                the findings as one JSON object on standard output, each\n"
          "                        with its fields: file, needs, kind, how, message\n" +
          "Other:\n" + COMMON_HELP +
          "\nExample:\n  onefile-pack check --root dist --main app.exe --strict\n",
      joined({FOLDER_OPTIONS, {{"json", false}}}),
      0,
      "",
      run_check};
}

}  // namespace cli
