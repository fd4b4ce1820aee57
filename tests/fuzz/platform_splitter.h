// The platform's own reading of a command line, the judge of the quoting. Only a target that
// runs on the platform (its replay under Wine) has it; elsewhere the answer is that there is
// none, and the round trip is left to that replay.
#pragma once

#include <string>
#include <vector>

#include "text/utf16.h"

using Text = std::basic_string<Utf16>;

// False when no splitter is at hand; otherwise true with the arguments the platform reads.
bool platform_split(const Text& line, std::vector<Text>* arguments);
