// Attaching an image to a copy of the launcher stub, without compiler or linker: the image
// becomes a new read-only section at the end of the executable, and the descriptor block in
// the stub's read-only data learns where it lies and what the settings are.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "pack_core.h"
#include "payload/descriptor.h"
#include "pe_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pack {

namespace {

// Only initialized-data and read are set on the new section, neither write nor execute, so the
// mapped image cannot be changed or run in place.
constexpr uint32_t SCN_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEMORY_READ = 0x40000000;
constexpr uint64_t MAX_IMAGE_SIZE = 0xC0000000;  // the loader maps the whole image
// Counted from zero, so this is the fifth data directory, the one that locates an Authenticode
// signature.
constexpr uint64_t SECURITY_DIRECTORY = 4;
constexpr uint64_t PAGE_SIZE = 4096;

// Rounds up to a multiple and leaves an exact multiple alone: 0x1234 to 0x200 gives 0x1400, and
// 0x1400 stays. The alignment must not be zero, which embed_image checks before its first call.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// `units` is the field's whole capacity in UTF-16 units, terminator included, so a character
// outside the BMP uses two of them.
void put_text(std::vector<uint8_t>* out, size_t at, size_t units, const std::string& utf8,
              const char* what) {
  std::u16string text = utf8_to_utf16(utf8);
  if (text.size() + 1 > units) {
    throw PackError(std::string("the ") + what + " is too long: " + std::to_string(text.size()) +
                    " UTF-16 units, at most " + std::to_string(units - 1));
  }
  // Every unit of the field is written, so nothing of its former content survives; the length
  // check above leaves room for at least one closing zero. With 4 units, "ab" becomes a, b, 0, 0.
  for (size_t i = 0; i < units; ++i) store_u16(out, at + 2 * i, i < text.size() ? text[i] : 0);
}

// The optional header's checksum: 16-bit one's-complement style sum with carries folded,
// the checksum field itself counted as zero, plus the file length.
uint32_t pe_checksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  uint64_t sum = 0;
  for (size_t at = 0; at < file.size(); at += 2) {
    // The checksum field is four bytes long, hence two words to pass over. The loop visits even
    // offsets, so the field has to start on one.
    if (at == checksum_offset || at == checksum_offset + 2) continue;
    // In a file of odd length the last byte counts as the low half of a word whose high half is
    // zero.
    uint32_t word = file[at] | (at + 1 < file.size() ? file[at + 1] << 8 : 0);
    sum += word;
    // Folding at each step keeps the sum within 16 bits: 0xFFFF + 0x0002 = 0x10001 folds to
    // 0x0002, and the largest case, 0x1FFFE, folds to 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace

// The stub stays untouched: its layout is checked first, then a copy is extended with the image
// and patched. Text settings are measured only as they are written, so one that is too long throws
// after the copy was made, and nothing is returned.
std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub,
                                 const std::vector<uint8_t>& image, const Settings& settings) {
  PeLayout layout;
  std::string why;
  if (!read_pe_layout(stub, &layout, &why)) {
    throw PackError("the stub is not a 64-bit Windows executable: " + why);
  }
  uint64_t section_alignment = load_u32(stub, layout.optional + 32);
  uint64_t file_alignment = load_u32(stub, layout.optional + 36);
  uint64_t size_of_headers = load_u32(stub, layout.optional + 60);
  // The format allows a file alignment that is a power of two from 512 to 64 KiB and a section
  // alignment that is a power of two no smaller (equal below a page); both size the output.
  auto power_of_two = [](uint64_t value) { return value != 0 && (value & (value - 1)) == 0; };
  // This has to come before any align_up call, which divides by these values. File 0x200 with
  // section 0x1000 passes; file 0x200 with section 0x800 fails, because below a page the two must
  // be equal.
  if (!power_of_two(file_alignment) || file_alignment < 512 || file_alignment > 0x10000 ||
      !power_of_two(section_alignment) || section_alignment < file_alignment ||
      (section_alignment < PAGE_SIZE && section_alignment != file_alignment)) {
    char values[64];
    std::snprintf(values, sizeof values, "file alignment 0x%llx and section alignment 0x%llx",
                  static_cast<unsigned long long>(file_alignment),
                  static_cast<unsigned long long>(section_alignment));
    throw PackError(std::string("the stub is not a 64-bit Windows executable: ") + values +
                    " are outside what the format allows");
  }
  // A signature would no longer match the edited file, and it sits where the section goes.
  uint64_t directories = load_u32(stub, layout.optional + 108);
  uint64_t security = layout.optional + 112 + 8 * SECURITY_DIRECTORY;
  // An entry is an address and then a size, four bytes each, so +4 reads the size. The entry
  // exists only if the directory count goes past it and it lies within the optional header's
  // stated size.
  if (directories > SECURITY_DIRECTORY && security + 8 <= layout.optional + layout.optional_size &&
      load_u32(stub, security + 4) != 0) {
    throw PackError(
        "the stub is signed; attach the payload to an unsigned stub and sign the result");
  }

  std::vector<uint64_t> markers = find_descriptor_markers(stub);
  // Several markers are refused like none, since nothing would tell which one is the real
  // descriptor.
  if (markers.size() != 1) {
    throw PackError("the stub is not a launcher stub of this tool (no payload descriptor)");
  }
  uint64_t descriptor = markers.front();
  if (load_u32(stub, descriptor + offsetof(PayloadDescriptor, version)) != DESCRIPTOR_VERSION) {
    throw PackError("the stub was made by another version of this tool");
  }
  // Zero here means that no image is attached yet; the new section's address is stored in this
  // field below.
  if (load_u64(stub, descriptor + offsetof(PayloadDescriptor, image_rva)) != 0) {
    throw PackError("the stub already carries a payload");
  }

  const SectionSlot slot = free_section_slot(stub, layout, size_of_headers);
  const uint64_t virtual_end = slot.virtual_end, new_header = slot.header;
  if (image.empty() || image.size() > MAX_IMAGE_SIZE) {
    throw PackError("the image size " + std::to_string(image.size()) + " cannot be attached");
  }

  uint64_t virtual_address = align_up(virtual_end, section_alignment);
  // On a page boundary in the file the loader can map the payload straight from the file;
  // elsewhere it copies the whole section into private memory at every start.
  uint64_t raw_pointer = align_up(stub.size(), std::max<uint64_t>(file_alignment, PAGE_SIZE));
  uint64_t raw_size = align_up(image.size(), file_alignment);
  uint64_t size_of_image = align_up(virtual_address + image.size(), section_alignment);
  // The header fields are 32 bits wide, while these sums are made in 64 bits. Passing this check
  // is what makes the narrowing casts below lossless.
  if (size_of_image > 0xFFFFFFFFull || raw_pointer + raw_size > 0xFFFFFFFFull) {
    throw PackError("the payload is too large for one executable");
  }

  std::vector<uint8_t> out(stub);
  // Padding to raw_pointer first makes the insert at the end land exactly on that offset.
  out.resize(raw_pointer, 0);
  out.insert(out.end(), image.begin(), image.end());
  out.resize(raw_pointer + raw_size, 0);

  // The name fills all eight bytes of the header field and has no terminator, so it is spelled as
  // single characters; a string literal would need a ninth.
  static const char name[8] = {'.', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  std::memcpy(&out[new_header], name, sizeof name);
  // The virtual size is the image's exact length, whereas the raw size two fields on includes the
  // zero padding.
  store_u32(&out, new_header + 8, static_cast<uint32_t>(image.size()));
  store_u32(&out, new_header + 12, static_cast<uint32_t>(virtual_address));
  store_u32(&out, new_header + 16, static_cast<uint32_t>(raw_size));
  store_u32(&out, new_header + 20, static_cast<uint32_t>(raw_pointer));
  store_u32(&out, new_header + 36, SCN_INITIALIZED_DATA | SCN_MEMORY_READ);

  // The loader reads only as many section headers as this count states, so the new one would go
  // unnoticed without it.
  store_u16(&out, layout.coff + 2, static_cast<uint32_t>(layout.sections.size() + 1));
  uint64_t initialized_data = layout.optional + 8;
  store_u32(&out, initialized_data,
            load_u32(out, initialized_data) + static_cast<uint32_t>(raw_size));
  // The image size must reach past the new section, or the loader would not accept the file.
  store_u32(&out, layout.optional + 56, static_cast<uint32_t>(size_of_image));

  // The descriptor was located in the stub, but its offset holds for the copy too, because bytes
  // were only appended.
  store_u64(&out, descriptor + offsetof(PayloadDescriptor, image_rva), virtual_address);
  store_u64(&out, descriptor + offsetof(PayloadDescriptor, image_size), image.size());
  put_text(&out, descriptor + offsetof(PayloadDescriptor, directory_template),
           TEMPLATE_SETTING_UNITS, settings.directory_template, "directory template");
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

  uint64_t checksum_offset = layout.optional + 64;
  // The sum covers the whole file, so this must remain the last change to `out`.
  store_u32(&out, checksum_offset, pe_checksum(out, checksum_offset));
  return out;
}

std::vector<uint8_t> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError(path.u8string() + ": cannot open: " + std::strerror(errno));
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, which must be caught before the size is used to allocate.
  if (size < 0) throw PackError(path.u8string() + ": cannot read its size");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    throw PackError(path.u8string() + ": cannot read: " + std::strerror(errno));
  }
  return bytes;
}

// The bytes go to a temporary file in the target's own folder, which then takes the target's name.
// The rename thus stays on one file system, and a failed write leaves an existing target as it
// was.
void write_file_atomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::random_device entropy;
  std::filesystem::path temporary = path;
  temporary += ".partial-" + std::to_string(entropy());
  {
    // The enclosing block ends the stream's life before the move, since Windows would not rename
    // the file while it is open here.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError(path.u8string() + ": cannot create: " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes are pushed out now so that a full disk shows in the check below and not
    // unnoticed in the destructor.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw PackError(path.u8string() + ": cannot write: " + std::strerror(errno));
    }
  }
#if defined(_WIN32)
  // Without the replace flag the move would fail whenever the target already exists.
  bool moved = MoveFileExW(temporary.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  std::string reason = moved ? "" : "error " + std::to_string(GetLastError());
#else
  // The mode is set before the rename, so the program does not appear under its final name without
  // its execute bits.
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
