// Fixtures shared by the host tests of the packing tool: throw-away folders, files, and a
// minimal stub that carries the payload descriptor like the real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/image_writer.h"

namespace packtest {

namespace fs = std::filesystem;

// A new empty folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes `bytes` to `path`, creating the folders above it.
void write_bytes(const fs::path& path, const std::string& bytes);
std::string read_bytes(const fs::path& path);
std::vector<uint8_t> to_vector(const std::string& bytes);
std::string to_string(const std::vector<uint8_t>& bytes);
// Every file and folder below `root`, relative, with '/' between components, sorted.
std::vector<std::string> list_tree(const fs::path& root);

// Bytes that do not compress (a fixed sequence for a given seed).
std::string noise(size_t length, uint32_t seed);
// The smallest file that passes for a 64-bit Windows program of the window subsystem: MZ header
// pointing at "PE\0\0", file and optional headers, no sections and nothing imported.
std::string pe_lookalike();
// A 64-bit PE file with one read-only section holding an empty payload descriptor, laid out
// like the launcher stubs (file alignment 0x200, section alignment 0x1000, the descriptor at
// an offset in the section so that RVA and file offset differ). A non-empty
// `launcher_version` adds a version block with those bytes at the start of the section.
std::vector<uint8_t> fake_stub(const std::string& launcher_version = "");

// fake_stub() followed by `empty` sections that hold no bytes and a last section whose bytes
// `tree` makes for the address it is given, named as the resource directory. The headers grow
// to hold the table, with room for one more section.
std::vector<uint8_t> stub_with_tree(const std::function<std::vector<uint8_t>(uint32_t rva)>& tree,
                                    uint32_t empty = 0);

// Resource trees that ask a reader for much work in few bytes. One type whose `names` names all
// carry one text of `units` units, each leading to one table of `languages` entries that all
// name language 1033 and one datum.
std::vector<uint8_t> one_text_tree(uint32_t rva, uint32_t type, uint32_t names, uint32_t units,
                                   uint32_t languages);
// A root of `types` types, all named by one text and leading to one empty table.
std::vector<uint8_t> wide_root_tree(uint32_t types);

struct Piece {
  std::string name;  // UTF-8
  std::string content;
};
// The table entries of `pieces` in order (the last one carries ENTRY_FLAG_LAST), and their
// contents one after another, as the stream holds them.
std::vector<TableEntry> table_of(const std::vector<Piece>& pieces, std::string* contents);
// An image made by hand, for damage the packer itself never produces: `edit` may change the
// table entries (the last one carries ENTRY_FLAG_LAST) before they are written.
std::vector<uint8_t> handmade_image(const std::vector<Piece>& pieces,
                                    const std::function<void(std::vector<TableEntry>*)>& edit = {});

}  // namespace packtest
