// The launch trace on the host: the steps that run over the fake file system trace as they do
// in the launcher, and a test reads back the folder lines ("update: ...", "clean-up: ...",
// "extract: ...") they wrote, in order, to check why a step did what it did.
#pragma once

#include <string>
#include <vector>

// Every folder line traced since the last call, oldest first; the capture starts empty again.
std::vector<std::string> take_trace_lines();
