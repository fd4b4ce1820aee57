// The packing tool's work as a library: the command-line program, its Windows build and the
// end-to-end tests all pack through these calls. Failures throw PackError with a message that
// names the file and the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "shown_identity.h"

namespace pack {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One file of the application: its name as stored (UTF-8, backslashes between components)
// and where its bytes come from.
struct InputFile {
  std::string name;
  std::filesystem::path source;
};

struct CompressionOptions {
  int level = 19;
  int threads = 0;  // 0: every core
  bool long_window = false;
  bool quiet = true;  // progress on standard error only when false and it is a terminal
};

// The build-time settings written into the stub (UTF-8).
struct Settings {
  std::string directory_template;
  std::string company;
  std::string product;
  std::string version;
  std::string file_version;
  std::string product_version;
  uint32_t options = 0;  // DESCRIPTOR_OPTION_* bits
  // Empty: the product. The launcher titles its own windows with it.
  std::string display_name;
  // Empty: "Preparing <display name> for its first start…".
  std::string progress_text;
};
Settings default_settings();
// The display name and progress text as they are written into the stub.
std::string shown_display_name(const Settings& settings);
std::string shown_progress_text(const Settings& settings);

// Every regular file below `root`: the main program first, the rest in a fixed order. Checks
// every name and the main program; throws on the first problem. Symbolic links and other
// non-regular files are refused; empty folders are left out. Warnings (a main program that
// does not look like a Windows executable) go to `warnings`, or to standard error without it.
std::vector<InputFile> collect_folder(const std::filesystem::path& root, const std::string& main,
                                      std::vector<std::string>* warnings = nullptr);

// Why a stored name (UTF-8, backslashes between components) cannot be used on Windows, or ""
// when it can.
std::string name_problem(const std::string& utf8_name);
// Names that would land on the same file or folder on Windows, where letter case does not
// count: one message per clash, empty when there is none.
std::vector<std::string> name_clashes(const std::vector<std::string>& utf8_names);

// Throws when the directory template does not scan cleanly with the launcher's own reader or
// a setting does not fit its field in the stub.
void check_settings(const Settings& settings);

// Whether the template starts with a folder of the user's own ({CACHE_DIR}, {HOME}, {TEMP}).
// A warm start trusts what it finds in the target folder, so a folder that others can write
// to lets them choose what runs.
bool template_starts_per_user(const std::string& directory_template);

// Writes a complete image of `files` in table order to `out`, reading each file in pieces:
// memory does not grow with the application.
void write_image(const std::vector<InputFile>& files, const CompressionOptions& options,
                 ByteSink* out);
// The same image in memory.
std::vector<uint8_t> build_image(const std::vector<InputFile>& files,
                                 const CompressionOptions& options);

// Everything of a packed executable in front of its image: the stub with the new section and
// `settings` filled in, and where the header checksum goes once the whole file is known.
struct ExecutableHead {
  std::vector<uint8_t> bytes;
  uint64_t image_size = 0;
  uint64_t file_size = 0;  // head, image and the padding of the last section
  uint64_t checksum_offset = 0;
};
// Checks the stub and the settings, and lays out an executable for an image of `image_size`
// bytes; writes nothing.
ExecutableHead plan_executable(const std::vector<uint8_t>& stub, uint64_t image_size,
                               const Settings& settings);
// Writes the head, the image copied from `image` in pieces and the padding to `out`, then the
// header checksum over all of it.
void write_executable(const ExecutableHead& head, ByteSource* image, ByteSink* out);
// A copy of `stub` carrying `image` and `settings`, in memory.
std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub,
                                 const std::vector<uint8_t>& image, const Settings& settings);

// Converts UTF-8 to UTF-16; throws on bytes that are not valid UTF-8.
std::u16string utf8_to_utf16(const std::string& text);
// Text from someone else made safe for a terminal: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become escapes such as \x1B and \u009B; everything else stays.
std::string printable(const std::string& text);
// A name or path for a message: printable, between single quotes.
std::string in_quotes(const std::string& text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD and makes `valid` false.
std::string utf16_to_utf8(const std::u16string& text, bool* valid = nullptr);
// Paths from and to UTF-8 text, whatever the platform's own encoding.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// An image as found in a file: a bare image, or the payload of a packed executable.
struct LoadedImage {
  std::vector<uint8_t> bytes;  // the image alone
  bool from_executable = false;
  uint64_t image_rva = 0;
  uint64_t file_offset = 0;
  Settings settings;             // what the executable carries; empty for a bare image
  ShownIdentity shown;           // what the executable shows of itself
  std::string launcher_version;  // the stub's version; "" when it carries none
};
// Takes `file` as a packed executable when it is a PE file, otherwise as a bare image.
LoadedImage load_image(const std::filesystem::path& file);
LoadedImage image_from_file_bytes(std::vector<uint8_t> bytes, const std::string& file_label);

struct ListedEntry {
  uint32_t flags = 0;
  uint32_t checksum = 0;
  uint64_t size = 0;
  std::string name;           // UTF-8
  bool name_valid = true;     // false when the stored name is not valid UTF-16
  uint64_t table_offset = 0;  // from the table start
};
struct ImageListing {
  uint64_t image_size = 0;
  uint64_t table_size = 0;
  uint64_t stream_size = 0;
  std::vector<ListedEntry> entries;  // as far as the table can be read
  std::string table_problem;         // "" when the table obeys the entry and end rules
};
// Throws when the header does not pass the launcher's checks.
ImageListing list_image(const std::vector<uint8_t>& image);
std::string format_listing(const LoadedImage& loaded, const ImageListing& listing, bool json);

// Decompresses the whole stream and checks it against the table; every problem found, none
// when the image is sound. Progress goes to standard error when `progress` is set and it is a
// terminal.
std::vector<std::string> verify_image(const std::vector<uint8_t>& image, bool progress = false);

// Writes every file under `dir`, which must be empty or absent. Refuses the whole image,
// before writing anything, when a name could leave `dir` or is unusable on Windows; returns
// the problems met while unpacking (the files stay for inspection).
// The first entry's name and bytes, the main program; false when the table or the stream
// cannot supply them or it is too large to read in memory.
bool read_main_program(const std::vector<uint8_t>& image, std::string* name,
                       std::vector<uint8_t>* bytes);

std::vector<std::string> extract_image(const std::vector<uint8_t>& image,
                                       const std::filesystem::path& dir);

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path);
// Writes through a temporary file in the same folder and a rename; nothing is left on failure.
// The first form hands `write` the temporary file and returns the size written.
uint64_t write_file_atomically(const std::filesystem::path& path,
                               const std::function<void(ByteSink*)>& write);
void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace pack
