// The dependency check as the commands run it: its options, its warnings, its findings as
// JSON and what --strict makes of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "args.h"
#include "pack_core.h"

namespace cli {

// The dependency check's options, checked before any file is read.
pack::CheckOptions check_options_from(const Args& args);
// Notes on the command line and findings as warnings, unless the output carries them.
void warn_about(const pack::DependencyReport& report, bool notes, bool findings);
// Under --strict, findings end the command with their own exit status.
void enforce_strict(const Args& args, const pack::DependencyReport& report, const char* where,
                    const char* outcome);

std::string notes_json(const std::vector<std::string>& notes);
// The findings as a JSON array of objects, one a line, indented by `indent` spaces.
std::string findings_json(const std::vector<pack::Finding>& findings, size_t indent);

}  // namespace cli
