// Attaching an image to a copy of the launcher stub, without compiler or linker: the image
// becomes a new read-only section at the end of the executable, and the descriptor block in
// the stub's read-only data learns where it lies and what the settings are.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "pack_core.h"
#include "payload/descriptor.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pack {

namespace {

constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t SCN_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEMORY_READ = 0x40000000;
constexpr uint16_t MACHINE_AMD64 = 0x8664;
constexpr uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr uint64_t MAX_IMAGE_SIZE = 0xC0000000;  // the loader maps the whole image

uint32_t get_u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
  return get_u16(b, at) | static_cast<uint32_t>(get_u16(b, at + 2)) << 16;
}
void put_u16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  put_u16(b, at, v & 0xFFFF);
  put_u16(b, at + 2, v >> 16);
}
void put_u64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  put_u32(b, at, static_cast<uint32_t>(v));
  put_u32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The layout facts of a PE32+ file that the edit needs.
struct PeLayout {
  size_t coff;              // offset of the COFF file header
  size_t optional;          // offset of the optional header
  size_t section_table;     // offset of the first section header
  uint32_t sections;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint32_t size_of_headers;
  uint64_t raw_end;         // end of the last section's bytes in the file
  uint64_t virtual_end;     // end of the last section in memory
  uint64_t first_raw;       // where the first section's bytes start
};

PeLayout read_layout(const std::vector<uint8_t>& stub) {
  auto fail = [](const std::string& why) -> PeLayout {
    throw PackError("the stub is not a 64-bit Windows executable: " + why);
  };
  if (stub.size() < 0x40 || stub[0] != 'M' || stub[1] != 'Z') return fail("no MZ header");
  PeLayout layout{};
  size_t pe = get_u32(stub, 0x3C);
  if (pe > stub.size() - 24 || std::memcmp(&stub[pe], "PE\0\0", 4) != 0) {
    return fail("no PE signature");
  }
  layout.coff = pe + 4;
  if (get_u16(stub, layout.coff) != MACHINE_AMD64) return fail("not built for x86-64");
  layout.sections = get_u16(stub, layout.coff + 2);
  uint32_t optional_size = get_u16(stub, layout.coff + 16);
  layout.optional = layout.coff + 20;
  if (optional_size < 112 || layout.optional + optional_size > stub.size() ||
      get_u16(stub, layout.optional) != OPTIONAL_MAGIC_PE32_PLUS) {
    return fail("no PE32+ optional header");
  }
  layout.section_alignment = get_u32(stub, layout.optional + 32);
  layout.file_alignment = get_u32(stub, layout.optional + 36);
  layout.size_of_headers = get_u32(stub, layout.optional + 60);
  if (layout.file_alignment == 0 || layout.section_alignment == 0) return fail("bad alignment");
  uint32_t directories = get_u32(stub, layout.optional + 108);
  // A signature would no longer match the edited file, and it sits where the section goes.
  if (directories > 4 && optional_size >= 112 + 8 * 5 &&
      get_u32(stub, layout.optional + 112 + 8 * 4 + 4) != 0) {
    throw PackError("the stub is signed; attach the payload to an unsigned stub and sign the result");
  }
  layout.section_table = layout.optional + optional_size;
  if (layout.section_table + SECTION_HEADER_SIZE * layout.sections > stub.size()) {
    return fail("section table cut short");
  }
  layout.first_raw = stub.size();
  for (uint32_t i = 0; i < layout.sections; ++i) {
    size_t header = layout.section_table + SECTION_HEADER_SIZE * i;
    uint64_t virtual_size = get_u32(stub, header + 8);
    uint64_t virtual_address = get_u32(stub, header + 12);
    uint64_t raw_size = get_u32(stub, header + 16);
    uint64_t raw_pointer = get_u32(stub, header + 20);
    layout.virtual_end = std::max(layout.virtual_end,
                                  virtual_address + std::max(virtual_size, raw_size));
    if (raw_size > 0) {
      layout.raw_end = std::max(layout.raw_end, raw_pointer + raw_size);
      layout.first_raw = std::min(layout.first_raw, raw_pointer);
    }
  }
  if (layout.raw_end > stub.size()) return fail("a section lies past the end of the file");
  return layout;
}

size_t find_descriptor(const std::vector<uint8_t>& stub) {
  const uint8_t* marker = reinterpret_cast<const uint8_t*>(DESCRIPTOR_MARKER);
  size_t found = 0;
  int count = 0;
  for (size_t at = 0; at + sizeof(PayloadDescriptor) <= stub.size(); ++at) {
    if (stub[at] == marker[0] && std::memcmp(&stub[at], marker, sizeof DESCRIPTOR_MARKER) == 0) {
      found = at;
      ++count;
    }
  }
  if (count != 1) throw PackError("the stub is not a launcher stub of this tool (no payload descriptor)");
  return found;
}

void put_text(std::vector<uint8_t>* out, size_t at, size_t units, const std::string& utf8,
              const char* what) {
  std::u16string text = utf8_to_utf16(utf8);
  if (text.size() + 1 > units) {
    throw PackError(std::string("the ") + what + " is too long: " + std::to_string(text.size()) +
                    " UTF-16 units, at most " + std::to_string(units - 1));
  }
  for (size_t i = 0; i < units; ++i) put_u16(out, at + 2 * i, i < text.size() ? text[i] : 0);
}

// The optional header's checksum: 16-bit one's-complement style sum with carries folded,
// the checksum field itself counted as zero, plus the file length.
uint32_t pe_checksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  uint64_t sum = 0;
  for (size_t at = 0; at < file.size(); at += 2) {
    if (at == checksum_offset || at == checksum_offset + 2) continue;
    uint32_t word = file[at] | (at + 1 < file.size() ? file[at + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace

std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& image,
                                 const Settings& settings) {
  PeLayout layout = read_layout(stub);
  size_t descriptor = find_descriptor(stub);
  if (get_u32(stub, descriptor + offsetof(PayloadDescriptor, version)) != DESCRIPTOR_VERSION) {
    throw PackError("the stub was made by another version of this tool");
  }
  if (get_u32(stub, descriptor + offsetof(PayloadDescriptor, image_rva)) != 0 ||
      get_u32(stub, descriptor + offsetof(PayloadDescriptor, image_rva) + 4) != 0) {
    throw PackError("the stub already carries a payload");
  }
  if (stub.size() != layout.raw_end) {
    throw PackError("the stub has data after its last section (not stripped, or already edited)");
  }
  size_t new_header = layout.section_table + SECTION_HEADER_SIZE * layout.sections;
  if (new_header + SECTION_HEADER_SIZE > std::min<uint64_t>(layout.size_of_headers, layout.first_raw)) {
    throw PackError("the stub has no room for one more section header");
  }
  for (size_t i = 0; i < SECTION_HEADER_SIZE; ++i) {
    if (stub[new_header + i] != 0) throw PackError("the stub's header area is not free");
  }
  if (image.empty() || image.size() > MAX_IMAGE_SIZE) {
    throw PackError("the image size " + std::to_string(image.size()) + " cannot be attached");
  }

  uint64_t virtual_address = align_up(layout.virtual_end, layout.section_alignment);
  uint64_t raw_pointer = align_up(stub.size(), layout.file_alignment);
  uint64_t raw_size = align_up(image.size(), layout.file_alignment);
  uint64_t size_of_image = align_up(virtual_address + image.size(), layout.section_alignment);
  if (size_of_image > 0xFFFFFFFFull || raw_pointer + raw_size > 0xFFFFFFFFull) {
    throw PackError("the payload is too large for one executable");
  }

  std::vector<uint8_t> out(stub);
  out.resize(raw_pointer, 0);
  out.insert(out.end(), image.begin(), image.end());
  out.resize(raw_pointer + raw_size, 0);

  static const char name[8] = {'.', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  std::memcpy(&out[new_header], name, sizeof name);
  put_u32(&out, new_header + 8, static_cast<uint32_t>(image.size()));
  put_u32(&out, new_header + 12, static_cast<uint32_t>(virtual_address));
  put_u32(&out, new_header + 16, static_cast<uint32_t>(raw_size));
  put_u32(&out, new_header + 20, static_cast<uint32_t>(raw_pointer));
  put_u32(&out, new_header + 36, SCN_INITIALIZED_DATA | SCN_MEMORY_READ);

  put_u16(&out, layout.coff + 2, layout.sections + 1);
  put_u32(&out, layout.optional + 8, get_u32(out, layout.optional + 8) + static_cast<uint32_t>(raw_size));
  put_u32(&out, layout.optional + 56, static_cast<uint32_t>(size_of_image));

  put_u64(&out, descriptor + offsetof(PayloadDescriptor, image_rva), virtual_address);
  put_u64(&out, descriptor + offsetof(PayloadDescriptor, image_size), image.size());
  put_text(&out, descriptor + offsetof(PayloadDescriptor, directory_template), TEMPLATE_SETTING_UNITS,
           settings.directory_template, "directory template");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, company), TEXT_SETTING_UNITS,
           settings.company, "company");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, product), TEXT_SETTING_UNITS,
           settings.product, "product");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, version_text), TEXT_SETTING_UNITS,
           settings.version, "version");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, file_version), TEXT_SETTING_UNITS,
           settings.file_version, "file version");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, product_version), TEXT_SETTING_UNITS,
           settings.product_version, "product version");

  size_t checksum_offset = layout.optional + 64;
  put_u32(&out, checksum_offset, pe_checksum(out, checksum_offset));
  return out;
}

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError(path.u8string() + ": cannot open: " + std::strerror(errno));
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) throw PackError(path.u8string() + ": cannot read its size");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    throw PackError(path.u8string() + ": cannot read: " + std::strerror(errno));
  }
  return bytes;
}

void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::random_device entropy;
  std::filesystem::path temporary = path;
  temporary += ".partial-" + std::to_string(entropy());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError(path.u8string() + ": cannot create: " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw PackError(path.u8string() + ": cannot write: " + std::strerror(errno));
    }
  }
#if defined(_WIN32)
  bool moved = MoveFileExW(temporary.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  std::string reason = moved ? "" : "error " + std::to_string(GetLastError());
#else
  chmod(temporary.c_str(), 0755);
  bool moved = std::rename(temporary.c_str(), path.c_str()) == 0;
  std::string reason = moved ? "" : std::strerror(errno);
#endif
  if (!moved) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw PackError(path.u8string() + ": cannot put in place: " + reason);
  }
}

}  // namespace pack
