// Attaching an image to a copy of the launcher stub, without compiler or linker: the image
// becomes a new read-only section at the end of the executable, and the descriptor block in
// the stub's read-only data learns where it lies and what the settings are.
#include "executable/embed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/byte_stream.h"
#include "common/pack_error.h"
#include "common/text.h"
#include "executable/pe_file.h"
#include "image/descriptor.h"

namespace pack {

namespace {

constexpr uint64_t MAX_IMAGE_SIZE = 0xC0000000;  // the loader maps the whole image
constexpr uint64_t SECURITY_DIRECTORY = 4;
constexpr uint64_t PAGE_SIZE = 4096;

void put_text(std::vector<uint8_t>* out, size_t at, size_t units, const std::string& utf8,
              const char* what) {
  std::u16string text = utf8_to_utf16(utf8);
  if (text.size() + 1 > units) {
    throw PackError(std::string("the ") + what + " is too long: " + std::to_string(text.size()) +
                    " UTF-16 units, at most " + std::to_string(units - 1));
  }
  for (size_t i = 0; i < units; ++i) store_u16(out, at + 2 * i, i < text.size() ? text[i] : 0);
}

// The optional header's checksum: the file's 16-bit little-endian words added with their
// carries folded back in (the checksum field itself counted as zero), plus the file length.
// The folded sum is the total modulo 0xFFFF, written as 1..0xFFFF once any word is not zero,
// so the words can be added in any pieces.
class PeChecksum {
 public:
  void add(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i, ++offset_) {
      sum_ += offset_ % 2 == 0 ? data[i] : static_cast<uint64_t>(data[i]) << 8;
    }
  }
  uint32_t value() const {
    uint64_t folded = sum_ == 0 ? 0 : (sum_ - 1) % 0xFFFF + 1;
    return static_cast<uint32_t>(folded + offset_);
  }

 private:
  uint64_t sum_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace

ExecutableHead plan_executable(const std::vector<uint8_t>& stub, uint64_t image_size,
                               const Settings& settings) {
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
  if (directories > SECURITY_DIRECTORY && security + 8 <= layout.optional + layout.optional_size &&
      load_u32(stub, security + 4) != 0) {
    throw PackError(
        "the stub is signed; attach the payload to an unsigned stub and sign the result");
  }

  std::vector<uint64_t> markers = find_descriptor_markers(stub);
  if (markers.size() != 1) {
    throw PackError("the stub is not a launcher stub of this tool (no payload descriptor)");
  }
  uint64_t descriptor = markers.front();
  if (load_u32(stub, descriptor + offsetof(PayloadDescriptor, version)) != DESCRIPTOR_VERSION) {
    throw PackError("the stub was made by another version of this tool");
  }
  if (load_u64(stub, descriptor + offsetof(PayloadDescriptor, image_rva)) != 0) {
    throw PackError("the stub already carries a payload");
  }

  const SectionSlot slot = free_section_slot(stub, layout, size_of_headers);
  const uint64_t virtual_end = slot.virtual_end, new_header = slot.header;
  if (image_size == 0 || image_size > MAX_IMAGE_SIZE) {
    throw PackError("the image size " + std::to_string(image_size) + " cannot be attached");
  }

  uint64_t virtual_address = align_up(virtual_end, section_alignment);
  // On a page boundary in the file the loader can map the payload straight from the file;
  // elsewhere it copies the whole section into private memory at every start.
  uint64_t raw_pointer = align_up(stub.size(), std::max<uint64_t>(file_alignment, PAGE_SIZE));
  uint64_t raw_size = align_up(image_size, file_alignment);
  uint64_t size_of_image = align_up(virtual_address + image_size, section_alignment);
  if (size_of_image > 0xFFFFFFFFull || raw_pointer + raw_size > 0xFFFFFFFFull) {
    throw PackError("the payload is too large for one executable");
  }

  // Every field that changes lies in the stub's headers or its data; the image follows.
  ExecutableHead head;
  head.image_size = image_size;
  head.file_size = raw_pointer + raw_size;
  head.checksum_offset = layout.optional + 64;
  std::vector<uint8_t>& out = head.bytes;
  out = stub;
  out.resize(raw_pointer, 0);

  add_data_section(&out, layout, new_header,
                   {{'.', 'p', 'a', 'y', 'l', 'o', 'a', 'd'},
                    virtual_address,
                    image_size,
                    raw_pointer,
                    raw_size,
                    size_of_image});

  store_u64(&out, descriptor + offsetof(PayloadDescriptor, image_rva), virtual_address);
  store_u64(&out, descriptor + offsetof(PayloadDescriptor, image_size), image_size);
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
  store_u32(&out, descriptor + offsetof(PayloadDescriptor, options), settings.options);
  put_text(&out, descriptor + offsetof(PayloadDescriptor, display_name), TEXT_SETTING_UNITS,
           shown_display_name(settings), "display name");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, progress_text), TEXT_SETTING_UNITS,
           shown_progress_text(settings), "progress text");
  put_text(&out, descriptor + offsetof(PayloadDescriptor, application_id), TEXT_SETTING_UNITS,
           settings.application_id, "application id");

  store_u32(&out, head.checksum_offset, 0);
  return head;
}

void write_executable(const ExecutableHead& head, ByteSource* image, ByteSink* out) {
  if (image->size() != head.image_size) {
    throw PackError("the image is " + std::to_string(image->size()) + " bytes, not the " +
                    std::to_string(head.image_size) + " planned for");
  }
  uint64_t start = out->size();
  PeChecksum checksum;
  checksum.add(head.bytes.data(), head.bytes.size());
  out->write(head.bytes.data(), head.bytes.size());
  for_each_piece(image, [&](const uint8_t* data, size_t length) {
    checksum.add(data, length);
    out->write(data, length);
  });
  std::vector<uint8_t> padding(head.file_size - head.bytes.size() - head.image_size, 0);
  checksum.add(padding.data(), padding.size());
  out->write(padding.data(), padding.size());
  std::vector<uint8_t> value(4);
  store_u32(&value, 0, checksum.value());
  out->overwrite(start + head.checksum_offset, value.data(), value.size());
}

std::vector<uint8_t> embed_image(const std::vector<uint8_t>& stub,
                                 const std::vector<uint8_t>& image, const Settings& settings) {
  ExecutableHead head = plan_executable(stub, image.size(), settings);
  MemorySource source(image);
  MemorySink executable;
  write_executable(head, &source, &executable);
  return std::move(executable.bytes);
}

}  // namespace pack
