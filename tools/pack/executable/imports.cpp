#include "executable/imports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/pack_error.h"
#include "common/text.h"

namespace pack {

bool MemoryReader::read(uint64_t offset, size_t length, uint8_t* out) {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
  return true;
}

FileReader::FileReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
  std::error_code error;
  size_ = std::filesystem::file_size(path, error);
  if (!in_ || error) throw PackError(in_quotes(path_to_utf8(path)) + ": cannot be read");
}

bool FileReader::read(uint64_t offset, size_t length, uint8_t* out) {
  if (offset > size_ || length > size_ - offset) return false;
  // The reads of one table lie close together: they are served from one window of the file.
  if (offset < window_start_ || offset + length > window_start_ + window_.size()) {
    window_.resize(
        static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(length, WINDOW), size_ - offset)));
    window_start_ = offset;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(window_.data()), static_cast<std::streamsize>(window_.size()));
    if (static_cast<size_t>(in_.gcount()) != window_.size()) {
      window_.clear();
      return false;
    }
  }
  if (length != 0) std::memcpy(out, window_.data() + (offset - window_start_), length);
  return true;
}

std::string main_program_problem(const PackagedModule& main) {
  switch (main.reading) {
    case ImportReading::not_pe:
      return "is not a Windows program (no MZ and PE headers); a script or a data file cannot "
             "be the main program";
    case ImportReading::damaged:
      // Headers that say what it is, with damage further on, are the dependency check's to
      // name; without them it is no program.
      if (main.imports.subsystem == 0) {
        return "cannot be read as a Windows program: " + main.problem;
      }
      break;
    case ImportReading::cut_short:
      return "is cut short (" + main.imports.cut_short + "); Windows refuses to start it";
    case ImportReading::read:
      break;
  }
  const ModuleImports& headers = main.imports;
  if (headers.dll) return "is a DLL, not a program; name the program that loads it";
  if (headers.machine != MACHINE_X64 && headers.machine != MACHINE_X86 &&
      headers.machine != MACHINE_ARM64) {
    return "is built for " + machine_name(headers.machine) + ", which 64-bit Windows cannot run";
  }
  if (headers.subsystem != SUBSYSTEM_WINDOWS_GUI &&
      headers.subsystem != SUBSYSTEM_WINDOWS_CONSOLE) {
    return "is not a program of the window or the console subsystem (subsystem " +
           std::to_string(headers.subsystem) +
           (headers.subsystem == SUBSYSTEM_NATIVE ? ", a driver" : "") +
           "); Windows does not start it as an application";
  }
  return "";
}

std::string machine_name(uint32_t machine) {
  switch (machine) {
    case MACHINE_X64:
      return "x64";
    case MACHINE_X86:
      return "x86 (32-bit)";
    case MACHINE_ARM64:
      return "ARM64";
    case 0x1C4:
      return "ARM (32-bit)";
    default:
      char text[32];
      std::snprintf(text, sizeof text, "machine 0x%04X", machine);
      return text;
  }
}

namespace {

constexpr uint32_t MAGIC_PE32 = 0x10B, MAGIC_PE32_PLUS = 0x20B;
constexpr uint32_t FILE_DLL = 0x2000;
constexpr uint32_t DIRECTORY_EXPORT = 0, DIRECTORY_IMPORT = 1, DIRECTORY_RESOURCE = 2,
                   DIRECTORY_DELAY_IMPORT = 13;
constexpr uint32_t RESOURCE_MANIFEST_TYPE = 24;
constexpr uint64_t IMPORT_DESCRIPTOR_SIZE = 20, DELAY_DESCRIPTOR_SIZE = 32;
// Far above what real modules have; a table that claims more is damage, and the limits keep
// the reading of a hostile file short whatever its size.
constexpr uint64_t MAX_DESCRIPTORS = 4096;       // per table
constexpr uint64_t MAX_THUNKS = 1u << 20;        // per module
constexpr uint64_t MAX_NAME_BYTES = 4096;        // one DLL or function name, its NUL included
constexpr uint64_t MAX_READ = 16u << 20;         // bytes of import structures per module
constexpr uint64_t MAX_FORWARD_TARGETS = 4096;   // distinct DLLs named by forwarded exports
constexpr uint64_t MAX_MANIFEST = 256u << 10;    // bytes of an embedded manifest
constexpr uint64_t MAX_RESOURCE_ENTRIES = 4096;  // entries looked at per resource directory
constexpr size_t PIECE = 4096;

struct Damaged {
  std::string why;
};

[[noreturn]] void damaged(const std::string& why) { throw Damaged{why}; }

// One stretch of the memory image: [rva, end) of which the first `file_bytes` come from the
// file at `file_offset` and the rest reads as zeros.
struct Region {
  uint64_t rva;
  uint64_t end;
  uint64_t file_offset;
  uint64_t file_bytes;
};

// The module as the loader lays it out, read on demand.
class MappedModule {
 public:
  MappedModule(RandomReader* file, std::vector<Region> regions)
      : file_(file), regions_(std::move(regions)) {
    // Hostile files cannot make the reading outgrow their own size by pointing at the same
    // bytes again and again.
    budget_ = std::min<uint64_t>(MAX_READ, 65536 + 2 * file->size());
  }

  // `length` bytes at `rva`, all in one region; zeros past the region's file bytes. Callers
  // spend() what they use of them.
  void read(uint64_t rva, size_t length, uint8_t* out, const char* what) {
    const Region& region = region_at(rva, length, what);
    uint64_t within = rva - region.rva;
    size_t from_file =
        within >= region.file_bytes
            ? 0
            : static_cast<size_t>(std::min<uint64_t>(length, region.file_bytes - within));
    if (from_file != 0 && !file_->read(region.file_offset + within, from_file, out)) {
      damaged(std::string(what) + " cannot be read from the file");
    }
    std::memset(out + from_file, 0, length - from_file);
  }

  // The bytes up to the NUL at `rva`; damage when there is none within the limit or the region.
  std::string name(uint64_t rva, const char* what) {
    std::string text;
    uint8_t piece[256];
    for (;;) {
      uint64_t left = room_at(rva, what);
      // Most names are short: a small first piece keeps many of them cheap to read.
      uint64_t want = text.empty() ? 64 : sizeof piece;
      size_t take = static_cast<size_t>(std::min<uint64_t>({want, left, MAX_NAME_BYTES}));
      read(rva, take, piece, what);
      const uint8_t* end = static_cast<const uint8_t*>(std::memchr(piece, 0, take));
      size_t used = end == nullptr ? take : static_cast<size_t>(end - piece);
      spend(used + 1);
      text.append(reinterpret_cast<const char*>(piece), used);
      if (end != nullptr) return text;
      if (text.size() >= MAX_NAME_BYTES) damaged(std::string(what) + " has no end");
      rva += take;
      if (take == left) damaged(std::string(what) + " runs past its section");
    }
  }

  // How many bytes from `rva` to the end of its region.
  uint64_t room_at(uint64_t rva, const char* what) {
    const Region& region = region_at(rva, 1, what);
    return region.end - rva;
  }

  void spend(uint64_t bytes) {
    if (bytes > budget_) damaged("the import tables refer to more data than the file holds");
    budget_ -= bytes;
  }

 private:
  const Region& region_at(uint64_t rva, uint64_t length, const char* what) {
    auto after = std::upper_bound(regions_.begin(), regions_.end(), rva,
                                  [](uint64_t at, const Region& r) { return at < r.rva; });
    if (after == regions_.begin()) damaged(std::string(what) + " lies outside the sections");
    const Region& region = *(after - 1);
    if (rva >= region.end || length > region.end - rva) {
      damaged(std::string(what) + " lies outside the sections");
    }
    return region;
  }

  RandomReader* file_;
  std::vector<Region> regions_;
  uint64_t budget_;
};

Bytes read_at(RandomReader* file, uint64_t offset, uint64_t length, const char* what) {
  if (offset > file->size() || length > file->size() - offset) {
    damaged(std::string(what) + " is cut short");
  }
  Bytes bytes(static_cast<size_t>(length));
  if (!file->read(offset, bytes.size(), bytes.data()))
    damaged(std::string(what) + " cannot be read");
  return bytes;
}

struct Headers {
  uint32_t machine = 0;
  bool dll = false;
  bool pe32_plus = false;
  uint64_t image_base = 0;
  uint32_t subsystem = 0;
  // import, delay import, export, resource: rva, size
  uint64_t directory[4][2] = {};
  std::string cut_short;  // where the file ends before its headers or sections do
};

// The headers and the memory layout; false when the file carries no PE signature at all.
bool read_layout(RandomReader* file, Headers* headers, std::vector<Region>* regions) {
  if (file->size() < 64) return false;
  Bytes dos = read_at(file, 0, 64, "the DOS header");
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  uint64_t pe = load_u32(dos, 0x3C);
  if (pe > file->size() || file->size() - pe < 24) return false;
  Bytes coff = read_at(file, pe, 24, "the PE header");
  if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) return false;

  headers->machine = load_u16(coff, 4);
  uint32_t sections = load_u16(coff, 6);
  uint64_t optional_size = load_u16(coff, 20);
  headers->dll = (load_u16(coff, 22) & FILE_DLL) != 0;
  if (optional_size < 2) damaged("the file has no optional header");
  Bytes optional = read_at(file, pe + 24, optional_size, "the optional header");
  uint32_t magic = load_u16(optional, 0);
  if (magic != MAGIC_PE32 && magic != MAGIC_PE32_PLUS) damaged("the optional header is unknown");
  headers->pe32_plus = magic == MAGIC_PE32_PLUS;
  uint64_t count_at = headers->pe32_plus ? 108 : 92;
  if (optional_size < count_at + 4) damaged("the optional header is cut short");
  headers->image_base = headers->pe32_plus ? load_u64(optional, 24) : load_u32(optional, 28);
  headers->subsystem = load_u16(optional, 68);
  uint64_t size_of_headers = load_u32(optional, 60);
  uint64_t directories = load_u32(optional, count_at);
  const uint32_t wanted[4] = {DIRECTORY_IMPORT, DIRECTORY_DELAY_IMPORT, DIRECTORY_EXPORT,
                              DIRECTORY_RESOURCE};
  for (int i = 0; i < 4; ++i) {
    uint64_t at = count_at + 4 + 8 * static_cast<uint64_t>(wanted[i]);
    if (wanted[i] >= directories || at + 8 > optional_size) continue;
    headers->directory[i][0] = load_u32(optional, at);
    headers->directory[i][1] = load_u32(optional, at + 4);
  }

  Bytes table = read_at(file, pe + 24 + optional_size, 40 * static_cast<uint64_t>(sections),
                        "the section table");
  // The loader maps every byte the headers and sections claim from the file, and refuses a
  // file that ends before them (a download or a copy cut short).
  const uint64_t file_size = file->size();
  auto cut = [&](const std::string& what, const char* runs, uint64_t end) {
    if (end > file_size && headers->cut_short.empty()) {
      headers->cut_short =
          what + runs + std::to_string(end) + ", but the file ends at " + std::to_string(file_size);
    }
  };
  cut("the headers", " run to byte ", size_of_headers);
  std::vector<Region> found;
  for (uint32_t i = 0; i < sections; ++i) {
    uint64_t at = 40 * static_cast<uint64_t>(i);
    uint64_t virtual_size = load_u32(table, at + 8), rva = load_u32(table, at + 12);
    uint64_t raw_size = load_u32(table, at + 16), raw_pointer = load_u32(table, at + 20);
    uint64_t extent = virtual_size != 0 ? virtual_size : raw_size;
    if (extent == 0) continue;
    if (raw_size != 0) {
      std::string name;
      for (size_t c = 0; c < 8 && table[at + c] != 0; ++c) {
        char letter = static_cast<char>(table[at + c]);
        name += letter >= 0x21 && letter < 0x7F ? letter : '?';
      }
      cut("its section '" + name + "'", " runs to byte ", raw_pointer + std::min(raw_size, extent));
    }
    uint64_t in_file = raw_pointer >= file->size() ? 0 : file->size() - raw_pointer;
    found.push_back({rva, rva + extent, raw_pointer, std::min({raw_size, extent, in_file})});
  }
  std::sort(found.begin(), found.end(),
            [](const Region& a, const Region& b) { return a.rva < b.rva; });
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i].rva < found[i - 1].end) damaged("two sections overlap");
  }
  // The headers are mapped too, up to the first section.
  uint64_t header_end = std::min(size_of_headers, found.empty() ? size_of_headers : found[0].rva);
  if (header_end != 0) {
    found.insert(found.begin(), {0, header_end, 0, std::min(header_end, file->size())});
  }
  *regions = std::move(found);
  return true;
}

class ImportWalk {
 public:
  ImportWalk(MappedModule* module, const Headers& headers, ModuleImports* imports)
      : module_(module), headers_(headers), imports_(imports) {}

  void imports() {
    uint64_t rva = headers_.directory[0][0];
    if (rva == 0) return;
    for (uint64_t i = 0;; ++i, rva += IMPORT_DESCRIPTOR_SIZE) {
      if (i == MAX_DESCRIPTORS) damaged("the import table has no end");
      uint8_t raw[IMPORT_DESCRIPTOR_SIZE];
      module_->read(rva, sizeof raw, raw, "the import table");
      module_->spend(sizeof raw);
      Bytes d(raw, raw + sizeof raw);
      uint64_t names = load_u32(d, 0), dll = load_u32(d, 12), addresses = load_u32(d, 16);
      // The loader's walk ends at the first entry without a name or addresses.
      if (dll == 0 || addresses == 0) return;
      imports_->dlls.push_back({module_->name(dll, "an imported DLL's name"), false});
      thunks(names != 0 ? names : addresses);
    }
  }

  // The DLL part of every forwarder ("real.Function" or "real.#7") in the export table.
  void forwarders() {
    uint64_t directory = headers_.directory[2][0], size = headers_.directory[2][1];
    if (directory == 0 || size == 0) return;
    uint8_t raw[40];
    module_->read(directory, sizeof raw, raw, "the export table");
    module_->spend(sizeof raw);
    Bytes d(raw, raw + sizeof raw);
    uint64_t count = load_u32(d, 20), rva = load_u32(d, 28);
    if (count == 0) return;
    if (count > MAX_THUNKS) damaged("the export table claims too many functions");
    uint8_t piece[PIECE];
    for (uint64_t done = 0; done < count;) {
      uint64_t room = module_->room_at(rva, "the exported functions' addresses");
      size_t take =
          static_cast<size_t>(std::min<uint64_t>({room, PIECE, 4 * (count - done)}) / 4 * 4);
      if (take == 0) damaged("the exported functions' addresses run past their section");
      module_->read(rva, take, piece, "the exported functions' addresses");
      Bytes entries(piece, piece + take);
      for (size_t at = 0; at < take; at += 4, ++done) {
        uint64_t target = load_u32(entries, at);
        module_->spend(4);
        // An address inside the export directory is a forwarder's text, not code.
        if (target < directory || target >= directory + size) continue;
        std::string text = module_->name(target, "a forwarded export");
        std::string dll = text.substr(0, text.find('.'));
        if (dll.empty() || text.find('.') == std::string::npos) {
          damaged("a forwarded export names no DLL");
        }
        if (!forward_targets_.insert(dll).second) continue;
        if (forward_targets_.size() > MAX_FORWARD_TARGETS) {
          damaged("the exports forward to too many DLLs");
        }
        imports_->forwards_to.push_back(dll);
      }
      rva += take;
    }
  }

  // The data of the manifest resource named 1, in the first language it has. A tree that
  // cannot be followed gives none: the loader would not find a manifest there either.
  void manifest() {
    uint64_t root = headers_.directory[3][0];
    if (root == 0) return;
    try {
      uint64_t types = entry_of(root, root, RESOURCE_MANIFEST_TYPE, true);
      if (types == 0) return;
      uint64_t names = entry_of(root, types, 1, true);
      if (names == 0) return;
      uint64_t data = entry_of(root, names, ANY, false);
      if (data == 0) return;
      uint8_t raw[16];
      module_->read(data, sizeof raw, raw, "a resource entry");
      module_->spend(sizeof raw);
      Bytes d(raw, raw + sizeof raw);
      uint64_t rva = load_u32(d, 0), length = load_u32(d, 4);
      if (length == 0 || length > MAX_MANIFEST) return;
      std::string text(static_cast<size_t>(length), '\0');
      module_->read(rva, text.size(), reinterpret_cast<uint8_t*>(&text[0]), "the manifest");
      module_->spend(text.size());
      imports_->manifest = std::move(text);
    } catch (const Damaged&) {
    }
  }

  void delay_imports() {
    uint64_t rva = headers_.directory[1][0];
    if (rva == 0) return;
    for (uint64_t i = 0;; ++i, rva += DELAY_DESCRIPTOR_SIZE) {
      if (i == MAX_DESCRIPTORS) damaged("the delay-import table has no end");
      uint8_t raw[DELAY_DESCRIPTOR_SIZE];
      module_->read(rva, sizeof raw, raw, "the delay-import table");
      module_->spend(sizeof raw);
      Bytes d(raw, raw + sizeof raw);
      uint64_t attributes = load_u32(d, 0), dll = load_u32(d, 4), names = load_u32(d, 16);
      if (dll == 0) return;
      // Old tables hold addresses instead of offsets; only the DLL's name is read from them.
      bool relative = (attributes & 1) != 0;
      if (!relative) {
        if (dll < headers_.image_base) damaged("a delay-loaded DLL's name lies outside the file");
        dll -= headers_.image_base;
      }
      imports_->dlls.push_back({module_->name(dll, "a delay-loaded DLL's name"), true});
      if (relative && names != 0) thunks(names);
    }
  }

 private:
  // The names or ordinals of one DLL's functions, up to the zero that ends them.
  void thunks(uint64_t rva) {
    const size_t width = headers_.pe32_plus ? 8 : 4;
    const uint64_t by_ordinal = headers_.pe32_plus ? uint64_t{1} << 63 : uint64_t{1} << 31;
    uint8_t piece[PIECE];
    for (;;) {
      uint64_t room = module_->room_at(rva, "a list of imported functions");
      size_t take = static_cast<size_t>(std::min<uint64_t>(room, PIECE) / width * width);
      if (take == 0) damaged("a list of imported functions runs past its section");
      module_->read(rva, take, piece, "a list of imported functions");
      Bytes entries(piece, piece + take);
      for (size_t at = 0; at < take; at += width) {
        uint64_t entry = width == 8 ? load_u64(entries, at) : load_u32(entries, at);
        module_->spend(width);
        if (entry == 0) return;
        if (++thunk_count_ > MAX_THUNKS) damaged("the lists of imported functions have no end");
        if ((entry & by_ordinal) == 0) {
          module_->name((entry & 0x7FFFFFFF) + 2, "an imported function's name");
        }
      }
      if (take == room) damaged("a list of imported functions runs past its section");
      rva += take;
    }
  }

  static constexpr uint32_t ANY = UINT32_MAX;

  // The rva of what the entry numbered `id` (or the first entry for ANY) of the resource
  // directory at `table` leads to, 0 when there is none; `directory` says which kind it must be.
  uint64_t entry_of(uint64_t root, uint64_t table, uint32_t id, bool directory) {
    uint8_t raw[16];
    module_->read(table, sizeof raw, raw, "a resource directory");
    module_->spend(sizeof raw);
    Bytes d(raw, raw + sizeof raw);
    uint64_t named = load_u16(d, 12), numbered = load_u16(d, 14);
    uint64_t first = id == ANY ? 0 : named;
    uint64_t last = std::min(named + numbered, first + MAX_RESOURCE_ENTRIES);
    for (uint64_t i = first; i < last; ++i) {
      uint8_t entry[8];
      module_->read(table + 16 + 8 * i, sizeof entry, entry, "a resource directory");
      module_->spend(sizeof entry);
      Bytes e(entry, entry + sizeof entry);
      if (id != ANY && load_u32(e, 0) != id) continue;
      uint64_t offset = load_u32(e, 4);
      bool is_directory = (offset & 0x80000000u) != 0;
      if (is_directory != directory) return 0;
      return root + (offset & 0x7FFFFFFFu);
    }
    return 0;
  }

  MappedModule* module_;
  const Headers& headers_;
  ModuleImports* imports_;
  std::set<std::string> forward_targets_;
  uint64_t thunk_count_ = 0;
};

}  // namespace

ImportReading read_imports(RandomReader* file, ModuleImports* imports, std::string* why) {
  ModuleImports read;
  Headers headers;
  try {
    std::vector<Region> regions;
    if (!read_layout(file, &headers, &regions)) return ImportReading::not_pe;
    read.machine = headers.machine;
    read.dll = headers.dll;
    read.subsystem = headers.subsystem;
    if (!headers.cut_short.empty()) {
      read.cut_short = headers.cut_short;
      *imports = std::move(read);
      return ImportReading::cut_short;
    }
    MappedModule module(file, std::move(regions));
    ImportWalk walk(&module, headers, &read);
    walk.imports();
    walk.delay_imports();
    walk.forwarders();
    walk.manifest();
  } catch (const Damaged& damage) {
    *why = damage.why;
    // What the headers said before the damage: whether it is a program at all.
    imports->machine = headers.machine;
    imports->dll = headers.dll;
    imports->subsystem = headers.subsystem;
    return ImportReading::damaged;
  }
  *imports = std::move(read);
  return ImportReading::read;
}

void read_module(RandomReader* file, PackagedModule* module) {
  module->reading = read_imports(file, &module->imports, &module->problem);
  if (module->reading == ImportReading::not_pe && reads_text(module->name) &&
      file->size() <= MAX_MANIFEST) {
    std::string text(static_cast<size_t>(file->size()), '\0');
    if (text.empty() || file->read(0, text.size(), reinterpret_cast<uint8_t*>(&text[0]))) {
      module->text = std::move(text);
    }
  }
}

bool reads_text(const std::string& name) {
  const char suffix[] = ".manifest";
  const size_t length = sizeof suffix - 1;
  if (name.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[name.size() - length + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
  }
  return true;
}

}  // namespace pack
