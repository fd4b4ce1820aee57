#include "dependency_check.h"

#include "output.h"

namespace cli {

using pack::in_quotes;

pack::CheckOptions check_options_from(const Args& args) {
  pack::CheckOptions options;
  options.assume_present = args.all("assume-present");
  for (const std::string& name : options.assume_present) {
    std::string problem = pack::assumed_name_problem(name);
    if (!problem.empty()) throw UsageError("--assume-present " + in_quotes(name) + " " + problem);
  }
  options.dll_dirs = args.all("dll-dir");
  for (const std::string& folder : options.dll_dirs) {
    std::string problem = pack::dll_dir_problem(folder);
    if (!problem.empty()) throw UsageError("--dll-dir " + in_quotes(folder) + " " + problem);
  }
  return options;
}

void warn_about(const pack::DependencyReport& report, bool notes, bool findings) {
  if (notes) {
    for (const std::string& note : report.notes) warn(note);
  }
  if (findings) {
    for (const pack::Finding& finding : report.findings) warn(finding.text);
  }
}

std::string notes_json(const std::vector<std::string>& notes) {
  std::string out = "[";
  for (size_t i = 0; i < notes.size(); ++i) {
    out += (i == 0 ? "" : ", ") + pack::json_quoted(notes[i]);
  }
  return out + "]";
}

void enforce_strict(const Args& args, const pack::DependencyReport& report, const char* where,
                    const char* outcome) {
  size_t count = report.findings.size();
  if (count == 0 || !args.has("strict")) return;
  throw StrictFindings(std::to_string(count) +
                       (count == 1 ? " dependency finding" : " dependency findings") + where +
                       " and --strict" + outcome);
}

namespace {

std::string json_or_null(const std::string& text) {
  return text.empty() ? "null" : pack::json_quoted(text);
}

}  // namespace

std::string findings_json(const std::vector<pack::Finding>& findings, size_t indent) {
  std::string out = "[";
  std::string pad(indent + 2, ' ');
  for (size_t i = 0; i < findings.size(); ++i) {
    const pack::Finding& f = findings[i];
    out += (i == 0 ? "\n" : ",\n") + pad + "{\"file\": " + pack::json_quoted(f.file) +
           ", \"needs\": " + json_or_null(f.needs) + ", \"kind\": " + pack::json_quoted(f.kind) +
           ", \"how\": " + json_or_null(f.how) + ", \"message\": " + pack::json_quoted(f.text) +
           "}";
  }
  return out + (findings.empty() ? "]" : "\n" + std::string(indent, ' ') + "]");
}

}  // namespace cli
