// The file a command writes, checked before anything slow happens: never '-', never a device,
// a folder or anything but a regular file, never one of the command's own inputs; and the
// temporary files of earlier runs of it that were cut short, cleared away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pack_core.h"

namespace cli {

// `inputs` are the files the command reads besides a folder's (the stub, the icon, the image,
// a pattern file); those that do not exist are passed over.
void check_destination(const std::filesystem::path& output,
                       const std::vector<std::filesystem::path>& inputs);

// Whether `file` is something this tool wrote: a packed executable or an image.
bool written_by_this_tool(const std::filesystem::path& file);

// An output inside the folder being packed: a file of the folder that is the output is left
// out of the package when an earlier run of this tool wrote it, and refused otherwise (the
// main program above all). Notes what it did.
void keep_output_out_of_package(const std::filesystem::path& root,
                                const std::filesystem::path& output,
                                std::vector<pack::InputFile>* files);

}  // namespace cli
