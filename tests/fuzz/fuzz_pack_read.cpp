// Fuzz target: the packing tool's reading paths, on a file from someone else.
//
// The input is the whole file that `list`, `verify` and `extract` are given: a packed
// executable or a bare image. It is listed in both forms, verified, and extracted into a
// sandbox folder a few levels below a fence folder. Afterwards nothing but the sandbox may lie
// inside the fence, nothing in it may be a link, and no text for the user may carry a raw
// control character. The same bytes are also read as `build` reads a main program (its
// resources) and an icon file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "executable/identity.h"
#include "executable/imports.h"
#include "fuzz/fuzz_check.h"
#include "pack_core.h"

namespace {

namespace fs = std::filesystem;

// Decoding is linear in the declared sizes, and writing linear in the folders the names make;
// bigger inputs go through every check but those, which would only make the run slow.
constexpr uint64_t MAX_DECODED = 16u << 20;
constexpr size_t MAX_FOLDER_LEVELS = 256;

void require_printable(const std::string& text, bool newlines) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    FUZZ_REQUIRE(c >= 0x20 || (newlines && c == '\n'));
    FUZZ_REQUIRE(c != 0x7F);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    FUZZ_REQUIRE(!c1);
    // U+061C, U+200E, U+200F, U+202A-U+202E and U+2066-U+2069.
    auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    FUZZ_REQUIRE(!(c == 0xD8 && next(1) == 0x9C));
    bool reorders = c == 0xE2 && ((next(1) == 0x80 && (next(2) == 0x8E || next(2) == 0x8F ||
                                                       (next(2) >= 0xAA && next(2) <= 0xAE))) ||
                                  (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9));
    FUZZ_REQUIRE(!reorders);
  }
}

// What `build` reads of a main program and of an icon file: warnings, never a crash.
void read_as_program_and_icon(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> warnings;
  pack::read_program_facts(bytes, "main.exe", &warnings);
  for (const std::string& warning : warnings) require_printable(warning, false);
  try {
    pack::icons_from_file(bytes);
  } catch (const pack::PackError& error) {
    require_printable(error.what(), false);
  }
}

const fs::path& fence() {
  static const fs::path path = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("onefile-fuzz-pack-" + std::to_string(getpid()));
    fs::remove_all(made);
    fs::create_directories(made);
    return made;
  }();
  // Registered once the path exists, so that it runs before the path is destroyed.
  static const bool cleaned_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        fs::remove_all(fence(), ignored);
                                      }) == 0;
  (void)cleaned_at_exit;
  return path;
}

// Names may climb at most this many levels and still land inside the fence.
const char* const SANDBOX_LEVELS[] = {"one", "two", "three", "four", "sandbox"};

fs::path sandbox() {
  fs::path path = fence();
  for (const char* level : SANDBOX_LEVELS) path /= level;
  return path;
}

// Compares text rather than path components: the chains of folders a name may make are deep.
void require_contained() {
  std::vector<std::string> on_the_way;
  fs::path level_path = fence();
  for (const char* level : SANDBOX_LEVELS) on_the_way.push_back((level_path /= level).native());
  const std::string inside = sandbox().native() + "/";
  for (auto walk = fs::recursive_directory_iterator(fence());
       walk != fs::recursive_directory_iterator(); ++walk) {
    FUZZ_REQUIRE(!walk->is_symlink());
    const std::string& path = walk->path().native();
    bool passage = std::find(on_the_way.begin(), on_the_way.end(), path) != on_the_way.end();
    FUZZ_REQUIRE(passage || path.compare(0, inside.size(), inside) == 0);
  }
}

// The dependency check's reader on the same bytes, taken as a module of a package: the DLLs
// or a reason, within the budget its size allows.
void read_imports_of(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  pack::MemoryReader reader(bytes);
  pack::ModuleImports imports;
  std::string why;
  pack::ImportReading reading = pack::read_imports(&reader, &imports, &why);
  FUZZ_REQUIRE(reading == pack::ImportReading::damaged || why.empty());
  require_printable(why, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  read_as_program_and_icon(bytes);
  read_imports_of(data, size);
  pack::LoadedImage loaded;
  pack::ImageListing listing;
  try {
    loaded = pack::image_from_file_bytes(bytes, "fuzz.exe");
    listing = pack::list_image(loaded.bytes);
  } catch (const pack::PackError& error) {
    require_printable(error.what(), false);
    return 0;
  }
  require_printable(pack::format_listing(loaded, listing, false), true);
  require_printable(pack::format_listing(loaded, listing, true), true);

  uint64_t total = 0;
  size_t levels = 0;
  for (const pack::ListedEntry& entry : listing.entries) {
    total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    levels += static_cast<size_t>(std::count(entry.name.begin(), entry.name.end(), '\\'));
  }
  uint64_t stream_size = listing.stream_size;
  bool refused_unread = total / (128 * 1024) > stream_size / 4;
  if (total > MAX_DECODED && !refused_unread) return 0;

  for (const std::string& problem : pack::verify_image(loaded.bytes)) {
    require_printable(problem, false);
  }
  if (levels > MAX_FOLDER_LEVELS) return 0;
  std::error_code ignored;
  fs::remove_all(fence() / "one", ignored);
  try {
    for (const std::string& problem : pack::extract_image(loaded.bytes, sandbox())) {
      require_printable(problem, false);
    }
  } catch (const pack::PackError& error) {
    require_printable(error.what(), false);
  }
  require_contained();
  fs::remove_all(fence() / "one", ignored);
  return 0;
}
