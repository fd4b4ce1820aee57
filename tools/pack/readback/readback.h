// Looking into an image, bare or inside a packed executable: its listing, a full check and
// unpacking to look at the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "executable/dependencies.h"
#include "executable/settings.h"
#include "executable/shown_identity.h"

namespace pack {

// An image as found in a file: a bare image, or the payload of a packed executable.
struct LoadedImage {
  std::vector<uint8_t> bytes;  // the image alone
  bool from_executable = false;
  uint64_t image_rva = 0;
  uint64_t file_offset = 0;
  Settings settings;              // what the executable carries; empty for a bare image
  ShownIdentity shown;            // what the executable shows of itself
  std::string launcher_version;   // the stub's version; "" when it carries none
  uint32_t settings_version = 0;  // of the executable's settings block
  uint16_t subsystem = 0;         // of the launcher: 2 the window stub, 3 the console stub
  uint32_t main_subsystem = 0;    // of the main program, when the reader looked (0: unknown)
  // Only the image's header and table are in `bytes`; `image_size` is the whole image's.
  bool table_only = false;
  uint64_t image_size = 0;
};
constexpr uint16_t SUBSYSTEM_WINDOWS_CUI = 3;
inline bool console_stub(const LoadedImage& loaded) {
  return loaded.subsystem == SUBSYSTEM_WINDOWS_CUI;
}
// "given" or "derived" for a packed executable that records it, otherwise "".
std::string identity_origin_text(const LoadedImage& loaded);
// Takes `file` as a packed executable when it is a PE file, otherwise as a bare image.
LoadedImage load_image(const std::filesystem::path& file);
// The same, reading only the executable's part in front of its image and the image's header
// and table: memory and time follow the stub and the table, not the files packed.
LoadedImage load_image_table(const std::filesystem::path& file);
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
  // The stream's frames: from its index when it has one the launcher can use (`frame_size` the
  // largest decoded size), otherwise counted as far as they can be walked (`frame_size` 0).
  uint64_t frames = 0;
  uint64_t frame_size = 0;
  bool frame_index = false;
  std::vector<ListedEntry> entries;  // as far as the table can be read
  std::string table_problem;         // "" when the table obeys the entry and end rules
};
// Throws when the header does not pass the launcher's checks.
ImageListing list_image(const std::vector<uint8_t>& image);
// The table of an image loaded whole or as its table alone (no frame counts then).
ImageListing list_loaded_table(const LoadedImage& loaded);
std::string format_listing(const LoadedImage& loaded, const ImageListing& listing, bool json);

// Decompresses the whole stream and checks it against the table; every problem found, none
// when the image is sound. Progress goes to standard error when `progress` is set and it is a
// terminal.
std::vector<std::string> verify_image(const std::vector<uint8_t>& image, bool progress = false);

// The first entry's name and bytes, the main program; false when the table or the stream
// cannot supply them or it is too large to read in memory. With `keep`, only its first `keep`
// bytes are decoded (its headers, for what kind of program it is).
bool read_main_program(const std::vector<uint8_t>& image, std::string* name,
                       std::vector<uint8_t>* bytes, uint64_t keep = UINT64_MAX);

// Writes every file under `dir`, which must be empty or absent. Refuses the whole image,
// before writing anything, when a name could leave `dir` or is unusable on Windows; returns
// the problems met while unpacking (the files stay to be looked at).
std::vector<std::string> extract_image(const std::vector<uint8_t>& image,
                                       const std::filesystem::path& dir);

// The modules of an image for the dependency check, decoded in table order; an entry larger
// than `max_size` bytes is not read and counts as not checked.
std::vector<PackagedModule> image_modules(const std::vector<uint8_t>& image, uint64_t max_size);

// A JSON string of UTF-8 text from someone else, safe on a terminal too.
std::string json_quoted(const std::string& text);

// What changed between two builds, from their tables alone.
struct DiffEntry {
  std::string name;  // the new build's name where both have the file
  uint64_t old_size = 0, new_size = 0;
  uint32_t old_checksum = 0, new_checksum = 0;
  std::string old_name;  // of a renamed file
};
// What the first start of the new build does where the old one was started.
enum class FirstStart {
  same_folder,  // both unpack into one folder: the changed and added files are written there
  take_over,    // the new build takes the old build's folder over under its own name
  own_folder,   // the new build writes all its files into a folder of its own
};
struct ImageDiff {
  std::vector<DiffEntry> added, removed, changed;
  std::vector<DiffEntry> renamed;  // the same size and checksum under another name
  uint64_t unchanged = 0;
  FirstStart first_start = FirstStart::same_folder;
  bool same_folder = true;                    // first_start is not own_folder
  std::string folder_note;                    // why a folder of its own
  uint64_t write_files = 0, write_bytes = 0;  // what its first start writes
  uint64_t keep_files = 0, remove_files = 0;  // of the old build's files, on a take-over
  uint64_t all_files = 0, all_bytes = 0;      // of the new build
  std::string other_application;  // why they are builds of different applications, or ""
  // Each build's application id and whether the packer gave it ("given", "derived", or "" when
  // not recorded); empty ids for bare images and executables from before the id.
  std::string old_id, new_id, old_identity, new_identity;
  // Why one id does not prove one application (it was derived), or "".
  std::string identity_note;
  uint16_t old_subsystem = 0, new_subsystem = 0;  // the launchers' (0: a bare image)
};
// Throws when a table cannot be read.
ImageDiff diff_images(const LoadedImage& old_image, const LoadedImage& new_image);
std::string format_diff(const ImageDiff& diff, bool json);

}  // namespace pack
