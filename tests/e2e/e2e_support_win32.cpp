#include <windows.h>

#include <stdexcept>

#include "e2e/e2e_support.h"

std::wstring stub_path(bool console) {
  return build_bin_directory() + (console ? L"\\onefile-stub-console.exe" : L"\\onefile-stub.exe");
}

std::wstring paced_stub_path(bool console) {
  return build_bin_directory() +
         (console ? L"\\onefile-stub-console-paced.exe" : L"\\onefile-stub-paced.exe");
}

std::wstring test_child_path() { return build_bin_directory() + L"\\onefile-test-child.exe"; }

std::wstring gui_test_child_path() {
  return build_bin_directory() + L"\\onefile-test-gui-child.exe";
}

pack::Settings settings_with_template(const std::wstring& directory_template) {
  pack::Settings settings = pack::default_settings();
  settings.directory_template = wide_to_utf8(directory_template);
  return settings;
}

pack::CompressionOptions test_compression() {
  pack::CompressionOptions options;
  options.level = 3;  // fast: the tests are about the launcher, not the ratio
  options.threads = 1;
  options.frame_size = pack::MIN_FRAME_SIZE;
  return options;
}

std::vector<uint8_t> image_of_files(const std::vector<AppFile>& files,
                                    const pack::CompressionOptions& options) {
  std::wstring staging = make_temp_directory(L"onefile-stage");
  std::vector<pack::InputFile> inputs;
  for (const AppFile& file : files) {
    std::wstring source = file.source;
    // A file with no source is staged from its contents, including an empty one; when both are
    // set, the source wins.
    if (source.empty()) {
      // The staged name is the count of inputs so far, so the third file is staged as "2" if it
      // needs staging. Stored names such as lib\core.dll therefore need no subfolders here and
      // can't collide.
      source = staging + L"\\" + std::to_wstring(inputs.size());
      write_file(source, file.contents);
    }
    // The stored name travels apart from the path the bytes are read from. The order is kept,
    // because the first file is the program.
    inputs.push_back({file.name, std::filesystem::path(source)});
  }
  std::vector<uint8_t> image = pack::build_image(inputs, options);
  // The staging folder can go only now, after build_image has read the files in it.
  remove_tree(staging);
  return image;
}

namespace {

void pack_into(const std::wstring& stub, const std::wstring& output,
               const std::vector<AppFile>& files, const pack::Settings& settings,
               const pack::CompressionOptions& options) {
  std::vector<uint8_t> image = image_of_files(files, options);
  std::vector<uint8_t> exe =
      pack::embed_image(pack::read_whole_file(std::filesystem::path(stub)), image, settings);
  pack::write_file_atomically(std::filesystem::path(output), exe);
}

}  // namespace

void pack_launcher(const std::wstring& output, const std::vector<AppFile>& files,
                   const pack::Settings& settings, bool console, bool long_window) {
  pack::CompressionOptions options = test_compression();
  // The fixed smallest frame size from test_compression is replaced too, so a long-window pack
  // isn't cut the way the other test packs are.
  if (long_window) {
    options.long_window = true;
    options.frame_size = 0;
  }
  pack_into(stub_path(console), output, files, settings, options);
}

void pack_launcher(const std::wstring& output, const std::vector<AppFile>& files,
                   const pack::Settings& settings, const pack::CompressionOptions& options,
                   bool console) {
  pack_into(stub_path(console), output, files, settings, options);
}

void pack_launcher_into(const std::wstring& stub, const std::wstring& output,
                        const std::vector<AppFile>& files, const pack::Settings& settings) {
  pack_into(stub, output, files, settings, test_compression());
}

void embed_raw_image(const std::wstring& output, const std::vector<uint8_t>& image,
                     const pack::Settings& settings, const std::wstring& stub) {
  std::vector<uint8_t> exe = pack::embed_image(
      pack::read_whole_file(std::filesystem::path(stub.empty() ? stub_path() : stub)), image,
      settings);
  pack::write_file_atomically(std::filesystem::path(output), exe);
}

ProcessResult run_launcher(const std::wstring& exe, const std::vector<std::wstring>& arguments,
                           const ProcessOptions& options) {
  // The program's path is quoted like the arguments, since a space in it would split it into
  // several words.
  std::wstring command = quote_argument(exe);
  for (const std::wstring& argument : arguments) command += L" " + quote_argument(argument);
  return run_process(command, options);
}

uint64_t last_write_time(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A missing file throws here, whereas file_identity reports it as 0.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    throw std::runtime_error("no attributes for " + wide_to_utf8(path));
  }
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
         data.ftLastWriteTime.dwLowDateTime;
}

void set_last_write_time(const std::wstring& path, uint64_t time) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME written = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &written);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the last-write time of " + wide_to_utf8(path));
}

uint64_t now_filetime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

uint64_t file_identity(const std::wstring& path) {
  // Asking only for attributes and sharing everything lets the query work while others have the
  // file open, and doesn't block them from replacing it.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Because a missing file gives 0, comparing the values from before and after a launch also
  // counts a newly created file as replaced.
  return known ? static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow : 0;
}
