// Packing real launchers for end-to-end tests: a staging folder of files, the packing library,
// and the stub from the same build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack_core.h"
#include "support/process.h"

struct AppFile {
  std::string name;      // as stored, backslashes between components
  std::string contents;  // the bytes, unless `source` is set
  std::wstring source;   // a file to copy the bytes from
};

inline AppFile file_with(const std::string& name, const std::string& contents) {
  return {name, contents, L""};
}
inline AppFile copy_of(const std::string& name, const std::wstring& source) {
  return {name, "", source};
}

// A work folder for one test, removed at the end.
class WorkFolder {
 public:
  WorkFolder() : path_(make_temp_directory(L"onefile-e2e")) {}
  ~WorkFolder() { remove_tree(path_); }
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

std::wstring stub_path(bool console = false);
// The GUI stub built for tests, whose unpack waits before each piece until the test lets it on
// (a semaphore "onefile-test-pace-<launcher's process id>"); never shipped.
std::wstring paced_stub_path(bool console = false);
std::wstring test_child_path();
// The test child built as a GUI program, with an icon and the product name "Lumen Viewer".
std::wstring gui_test_child_path();

// The settings of this build with another directory template.
pack::Settings settings_with_template(const std::wstring& directory_template);

// Packs `files` (the first is the program) into `output` with `settings`, into the console
// stub when `console`, with the long window when `long_window`. Small frames, so that even the
// tests' small applications are cut into several.
void pack_launcher(const std::wstring& output, const std::vector<AppFile>& files,
                   const pack::Settings& settings, bool console = false, bool long_window = false);
// The same into the given stub.
void pack_launcher_into(const std::wstring& stub, const std::wstring& output,
                        const std::vector<AppFile>& files, const pack::Settings& settings);
// The same into the default or console stub with other compression options.
void pack_launcher(const std::wstring& output, const std::vector<AppFile>& files,
                   const pack::Settings& settings, const pack::CompressionOptions& options,
                   bool console = false);
// The options pack_launcher uses: fast, one thread, frames of the smallest size.
pack::CompressionOptions test_compression();
// The image of `files` with `options`.
std::vector<uint8_t> image_of_files(const std::vector<AppFile>& files,
                                    const pack::CompressionOptions& options);
// Attaches arbitrary image bytes, valid or not, to the default stub or to `stub`.
void embed_raw_image(const std::wstring& output, const std::vector<uint8_t>& image,
                     const pack::Settings& settings, const std::wstring& stub = L"");

// Runs a packed launcher with arguments (each quoted).
ProcessResult run_launcher(const std::wstring& exe, const std::vector<std::wstring>& arguments = {},
                           const ProcessOptions& options = {});

// The last-write time of a file as one 64-bit count of 100-ns intervals.
uint64_t last_write_time(const std::wstring& path);
// Sets it; throws when it cannot.
void set_last_write_time(const std::wstring& path, uint64_t time);
// The present as the same count.
uint64_t now_filetime();
// Which file a name leads to (its file index; 0 when it cannot be opened): a file replaced
// under the same name is another file.
uint64_t file_identity(const std::wstring& path);
