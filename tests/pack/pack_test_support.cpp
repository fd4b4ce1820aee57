#include "pack/pack_test_support.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/little_endian.h"
#include "image/descriptor.h"
#include "image/image_format.h"
#include "integrity/checksum.h"
#include "pack_core.h"

namespace packtest {

// create_directory returns false for a folder that already exists, so a name in use leads to
// another draw and an existing folder is never adopted and later deleted.
TempDir::TempDir() {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        fs::temp_directory_path() / ("onefile-pack-test-" + std::to_string(entropy()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// The error_code overload keeps a failed removal, such as a file still open on Windows, from
// throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // A bare file name has an empty parent path, which create_directories must not be given.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> to_vector(const std::string& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string to_string(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Lists folders as well as files, relative to the root and with forward slashes. Sorting is needed
// because directory iteration has no specified order.
std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform. Each
// byte is the low eight bits of one draw, which leaves a compressor almost nothing to gain.
std::string noise(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::string pe_lookalike() {
  const size_t coff = 0x44, optional = coff + 20, optional_size = 112;
  std::string bytes(optional + optional_size, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;
  std::memcpy(&bytes[0x40], "PE\0\0", 4);
  bytes[coff] = 0x64;  // x86-64, no sections
  bytes[coff + 1] = static_cast<char>(0x86);
  bytes[coff + 16] = static_cast<char>(optional_size);
  bytes[coff + 18] = 0x22;  // executable, large-address aware
  bytes[optional] = 0x0B;   // PE32+, no data directories: nothing imported
  bytes[optional + 1] = 0x02;
  bytes[optional + 68] = 0x02;  // the window subsystem
  return bytes;
}

namespace {

// Writes the lowest byte first whatever the host's byte order: 0x8664 with width 2 becomes 64 86.
// The buffer must already reach at + width, since nothing grows it.
void put(std::vector<uint8_t>* bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Widens each byte to one UTF-16 unit, which is right for ASCII only. No terminator is written;
// the zeroed buffer supplies it.
void put_text(std::vector<uint8_t>* bytes, size_t at, const char* text) {
  for (size_t i = 0; text[i] != 0; ++i) put(bytes, at + 2 * i, static_cast<uint8_t>(text[i]), 2);
}

}  // namespace

std::vector<uint8_t> fake_stub(const std::string& launcher_version) {
  // The section lies further into memory than into the file, so that an RVA taken for a file
  // offset shows.
  const size_t headers = 0x200, section_rva = 0x4000, descriptor_in_section = 0x40;
  const size_t section_size = descriptor_in_section + sizeof(PayloadDescriptor);
  const size_t raw_size = (section_size + 0x1FF) / 0x200 * 0x200;
  std::vector<uint8_t> stub(headers + raw_size, 0);
  stub[0] = 'M';
  stub[1] = 'Z';
  put(&stub, 0x3C, 0x40, 4);
  std::memcpy(&stub[0x40], "PE\0\0", 4);
  const size_t coff = 0x44, optional = coff + 20, section = optional + 240;
  put(&stub, coff, 0x8664, 2);     // x86-64
  put(&stub, coff + 2, 1, 2);      // one section
  put(&stub, coff + 16, 240, 2);   // optional header size
  put(&stub, coff + 18, 0x22, 2);  // executable, large-address aware
  put(&stub, optional, 0x20B, 2);  // PE32+
  put(&stub, optional + 24, 0x140000000, 8);
  put(&stub, optional + 32, 0x1000, 4);  // section alignment
  put(&stub, optional + 36, 0x200, 4);   // file alignment
  put(&stub, optional + 56, (section_rva + section_size + 0xFFF) / 0x1000 * 0x1000, 4);
  put(&stub, optional + 60, headers, 4);
  put(&stub, optional + 68, 2, 2);  // GUI subsystem, as the default stub
  put(&stub, optional + 108, 16, 4);
  std::memcpy(&stub[section], ".rdata", 6);
  put(&stub, section + 8, section_size, 4);
  put(&stub, section + 12, section_rva, 4);
  put(&stub, section + 16, raw_size, 4);
  put(&stub, section + 20, headers, 4);
  put(&stub, section + 36, 0x40000040, 4);  // initialised data, readable

  const size_t descriptor = headers + descriptor_in_section;
  std::memcpy(&stub[descriptor], DESCRIPTOR_MARKER, sizeof DESCRIPTOR_MARKER);
  put(&stub, descriptor + offsetof(PayloadDescriptor, version), DESCRIPTOR_VERSION, 4);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, directory_template),
           DEFAULT_DIRECTORY_TEMPLATE);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, company), DEFAULT_COMPANY);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, product), DEFAULT_PRODUCT);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, version_text), DEFAULT_VERSION);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, file_version), DEFAULT_FILE_VERSION);
  put_text(&stub, descriptor + offsetof(PayloadDescriptor, product_version),
           DEFAULT_PRODUCT_VERSION);
  static_assert(sizeof(LauncherVersion) <= descriptor_in_section, "room before the descriptor");
  if (!launcher_version.empty()) {
    std::memcpy(&stub[headers], VERSION_MARKER, sizeof VERSION_MARKER);
    std::memcpy(&stub[headers + offsetof(LauncherVersion, text)], launcher_version.data(),
                std::min<size_t>(launcher_version.size(), VERSION_TEXT_BYTES));
  }
  return stub;
}

// The callback receives the section's RVA because resource data entries hold RVAs, while the other
// links in a tree are offsets from its start.
std::vector<uint8_t> stub_with_tree(const std::function<std::vector<uint8_t>(uint32_t rva)>& tree,
                                    uint32_t empty) {
  const std::vector<uint8_t> stub = fake_stub();
  const size_t optional = 0x58, table = optional + 240, old_headers = 0x200;
  const size_t count = 2 + empty;
  // Leaves room for one header beyond those in use. With no empty sections 328 + 120 bytes round
  // up to 0x200; with two, 328 + 200 bytes need 0x400.
  const size_t headers = (table + 40 * (count + 1) + 0x1FF) / 0x200 * 0x200;
  const size_t first_raw = stub.size() - old_headers;
  const uint32_t tree_rva = 0x10000;  // after the stub's own section
  std::vector<uint8_t> bytes = tree(tree_rva);
  const size_t tree_raw = (bytes.size() + 0x1FF) / 0x200 * 0x200;
  std::vector<uint8_t> out(headers + first_raw + tree_raw, 0);
  std::memcpy(out.data(), stub.data(), table + 40);
  std::memcpy(&out[headers], &stub[old_headers], first_raw);
  std::memcpy(&out[headers + first_raw], bytes.data(), bytes.size());
  // The first section's contents move when the headers grow, so its file offset is rewritten. Its
  // RVA stays the same.
  put(&out, table + 20, headers, 4);
  // The resource header takes the last slot. The slots between it and the first stay zero and are
  // the empty sections, counted in the header all the same.
  const size_t last = table + 40 * (count - 1);
  std::memcpy(&out[last], ".rsrc", 5);
  put(&out, last + 8, bytes.size(), 4);
  put(&out, last + 12, tree_rva, 4);
  put(&out, last + 16, tree_raw, 4);
  put(&out, last + 20, headers + first_raw, 4);
  put(&out, last + 36, 0x40000040, 4);
  put(&out, 0x44 + 2, count, 2);
  put(&out, optional + 56, tree_rva + (bytes.size() + 0xFFF) / 0x1000 * 0x1000, 4);
  put(&out, optional + 60, headers, 4);
  // Data directory 2 is the resource directory; its size is the exact tree length, not the padded
  // one.
  put(&out, optional + 112 + 2 * 8, tree_rva, 4);
  put(&out, optional + 112 + 2 * 8 + 4, bytes.size(), 4);
  return out;
}

// Every name entry points to the same string and the same language table, and every language to
// the same data entry. A small tree thus stands for names × languages resources, and grows greatly
// if a reader copies out each path.
std::vector<uint8_t> one_text_tree(uint32_t rva, uint32_t type, uint32_t names, uint32_t units,
                                   uint32_t languages) {
  const uint32_t name_table = 16 + 8, language_table = name_table + 16 + 8 * names;
  const uint32_t data_entry = language_table + 16 + 8 * languages, text = data_entry + 16;
  // Aligns the data to four bytes after the length-prefixed text. With one name, unit and language
  // the text starts at 88, ends at 92, and the tree is 100 bytes long.
  const uint32_t data = (text + 2 + 2 * units + 3) / 4 * 4;
  std::vector<uint8_t> tree(data + 8, 0);
  pack::store_u16(&tree, 14, 1);
  pack::store_u32(&tree, 16, type);
  // The high bit marks an offset to a subdirectory. In the first field of an entry it marks an
  // offset to a name string instead of a numeric id.
  pack::store_u32(&tree, 20, 0x80000000u | name_table);
  pack::store_u16(&tree, name_table + 12, names);
  for (uint32_t i = 0; i < names; ++i) {
    pack::store_u32(&tree, name_table + 16 + 8 * i, 0x80000000u | text);
    pack::store_u32(&tree, name_table + 16 + 8 * i + 4, 0x80000000u | language_table);
  }
  pack::store_u16(&tree, language_table + 14, languages);
  for (uint32_t i = 0; i < languages; ++i) {
    pack::store_u32(&tree, language_table + 16 + 8 * i, 1033);
    pack::store_u32(&tree, language_table + 16 + 8 * i + 4, data_entry);
  }
  pack::store_u32(&tree, data_entry, rva + data);
  pack::store_u32(&tree, data_entry + 4, 8);
  pack::store_u16(&tree, text, units);
  for (uint32_t i = 0; i < units; ++i) pack::store_u16(&tree, text + 2 + 2 * i, 'A');
  return tree;
}

// All root entries share one name, "T", and one empty directory of 16 zero bytes. Three types put
// that directory at 40 and the name at 56.
std::vector<uint8_t> wide_root_tree(uint32_t types) {
  const uint32_t empty = 16 + 8 * types, text = empty + 16;
  std::vector<uint8_t> tree(text + 4, 0);
  pack::store_u16(&tree, 12, types);
  for (uint32_t i = 0; i < types; ++i) {
    pack::store_u32(&tree, 16 + 8 * i, 0x80000000u | text);
    pack::store_u32(&tree, 16 + 8 * i + 4, 0x80000000u | empty);
  }
  pack::store_u16(&tree, text, 1);
  pack::store_u16(&tree, text + 2, 'T');
  return tree;
}

// Appends the contents in table order without clearing the string. At least one piece is required,
// because the last entry receives the end flag.
std::vector<TableEntry> table_of(const std::vector<Piece>& pieces, std::string* contents) {
  std::vector<TableEntry> entries;
  for (const Piece& piece : pieces) {
    TableEntry entry;
    entry.checksum = nonzero_checksum(buffer_checksum(piece.content.data(), piece.content.size()));
    entry.size = piece.content.size();
    entry.name = pack::utf8_to_utf16(piece.name);
    entries.push_back(entry);
    *contents += piece.content;
  }
  entries.back().flags = ENTRY_FLAG_LAST;
  return entries;
}

std::vector<uint8_t> handmade_image(const std::vector<Piece>& pieces,
                                    const std::function<void(std::vector<TableEntry>*)>& edit) {
  std::string all;
  std::vector<TableEntry> entries = table_of(pieces, &all);
  // The edit comes after sizes and checksums are computed and before serialization, so it can make
  // the table disagree with the stream, which keeps the original contents.
  if (edit) edit(&entries);
  std::vector<uint8_t> stream(ZSTD_compressBound(all.size()));
  // The buffer starts at zstd's worst-case size and is then trimmed to the bytes actually
  // produced.
  stream.resize(ZSTD_compress(stream.data(), stream.size(), all.data(), all.size(), 3));
  return assemble_image(serialize_table(entries), stream);
}

}  // namespace packtest
