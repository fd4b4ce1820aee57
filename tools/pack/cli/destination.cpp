#include "destination.h"

#include <algorithm>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "args.h"
#include "output.h"

namespace cli {

namespace fs = std::filesystem;
using pack::in_quotes;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

bool lies_inside(const fs::path& root, const fs::path& output) {
  std::error_code error;
  fs::path absolute_root = fs::weakly_canonical(root, error);
  if (error) return false;
  fs::path absolute_output = fs::weakly_canonical(output, error);
  if (error) return false;
  // Windows' file names ignore letter case: "APP\out.exe" lies inside "app" there.
  auto same_name = [](const fs::path& a, const fs::path& b) {
#if defined(_WIN32)
    const std::wstring &x = a.native(), &y = b.native();
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
  };
  auto mismatch = std::mismatch(absolute_root.begin(), absolute_root.end(), absolute_output.begin(),
                                absolute_output.end(), same_name);
  return mismatch.first == absolute_root.end();
}

}  // namespace

void check_destination(const fs::path& output, const std::vector<fs::path>& inputs) {
  const std::string named = pack::path_to_utf8(output);
  if (named.empty()) throw UsageError("-o needs the name of the file to write");
  if (named == "-") {
    throw UsageError(
        "-o - would write a file named '-', not standard output; name the file "
        "to write");
  }
#if defined(_WIN32)
  // Windows opens a device under these names wherever they stand.
  std::string leaf = pack::path_to_utf8(output.filename());
  std::string problem = pack::name_problem(leaf);
  if (named.compare(0, 4, "\\\\.\\") == 0 ||
      problem.find("reserved device name") != std::string::npos) {
    throw pack::PackError(in_quotes(named) +
                          ": the output names a device, not a file; name a file to write: "
                          "nothing written");
  }
#endif
  std::error_code error;
  fs::file_status status = fs::status(output, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw pack::PackError(in_quotes(named) +
                          (fs::is_directory(status) ? ": the output is a folder"
                                                    : ": the output exists and is not a regular "
                                                      "file (a device, a pipe or a socket)") +
                          "; name a file to write: nothing written");
  }
  // Found out now rather than after the packing, when only the move into place would fail.
  fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  fs::file_status folder_status = fs::status(folder, error);
  if (!fs::is_directory(folder_status)) {
    throw pack::PackError(in_quotes(named) + ": the output's folder " +
                          in_quotes(pack::path_to_utf8(folder)) +
                          (fs::exists(folder_status) ? " is not a folder" : " does not exist") +
                          "; make it first: nothing written");
  }
  for (const fs::path& input : inputs) {
    if (!input.empty() && same_file(input, output)) {
      throw pack::PackError(in_quotes(named) + ": the output is " +
                            in_quotes(pack::path_to_utf8(input)) +
                            ", which this command reads; write it elsewhere: nothing written");
    }
  }
  for (const fs::path& stale : pack::remove_stale_temporaries(output)) {
    warn("removed " + in_quotes(pack::path_to_utf8(stale)) +
         ", left behind by an earlier run that was cut short");
  }
}

bool written_by_this_tool(const fs::path& file) {
  try {
    pack::LoadedImage loaded = pack::load_image_table(file);
    return pack::list_loaded_table(loaded).table_problem.empty();
  } catch (const std::exception&) {
    return false;
  }
}

void keep_output_out_of_package(const fs::path& root, const fs::path& output,
                                std::vector<pack::InputFile>* files) {
  if (output.empty() || !lies_inside(root, output)) return;
  const std::string named = pack::path_to_utf8(output);
  auto packed = std::find_if(files->begin(), files->end(), [&](const pack::InputFile& file) {
    return same_file(file.source, output);
  });
  if (packed == files->begin()) {
    throw pack::PackError(in_quotes(named) +
                          ": the output is the main program; writing it would replace the "
                          "program with the launcher: write it outside the folder: nothing "
                          "written");
  }
  if (packed != files->end()) {
    if (!written_by_this_tool(packed->source)) {
      throw pack::PackError(in_quotes(named) + ": the output is the package's file " +
                            in_quotes(packed->name) +
                            "; write it outside the folder: nothing written");
    }
    files->erase(packed);
  }
  warn(in_quotes(named) +
       ": the output lies inside the folder being packed; it is left out of the package");
}

}  // namespace cli
