// The temporary files the tool writes its outputs through: named after the output and the
// writing process, removed when the user interrupts the tool, and cleared away by a later run
// once their writer has ended. Made in byte_stream.cpp, beside TemporaryFile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pack {

// From here on, SIGINT and SIGTERM (on Windows, every console event) remove the temporary files
// being written before the process ends as it would have without the handler.
void remove_temporary_files_on_interrupt();

// A temporary file's name is held while it may exist; at most a few at once. Throws when no
// place is left or the name is too long to be held.
int hold_temporary_name(const std::filesystem::path& path);
void release_temporary_name(int slot);

// "<output>.<kind>-<process id>-<number>": what TemporaryFile names its files.
std::filesystem::path temporary_name(const std::filesystem::path& output, const char* kind,
                                     unsigned number);

// Removes the temporary files of `output` that a run of this tool left behind (killed before
// it could remove them): only names of that form, only regular files, and only when the
// process that wrote one no longer runs. Returns what was removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& output);

}  // namespace pack
