// The DLLs a Windows program or DLL needs, from its import and delay-import tables. The files
// come from others: every number in them is checked before it is used, sections are found by
// a binary search, and the reading a file may cause is budgeted by the file's own size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/little_endian.h"

namespace pack {

// Reads at any offset of a file's bytes, in memory or on disk.
class RandomReader {
 public:
  virtual ~RandomReader() = default;
  virtual uint64_t size() const = 0;
  // `length` bytes at `offset`, which the caller keeps within size(); false on a read error.
  virtual bool read(uint64_t offset, size_t length, uint8_t* out) = 0;
};

class MemoryReader : public RandomReader {
 public:
  explicit MemoryReader(const Bytes& bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, size_t length, uint8_t* out) override;

 private:
  const Bytes& bytes_;
};

// Throws PackError when the file cannot be opened.
class FileReader : public RandomReader {
 public:
  explicit FileReader(const std::filesystem::path& path);
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, size_t length, uint8_t* out) override;

 private:
  static constexpr size_t WINDOW = 64 * 1024;
  std::ifstream in_;
  uint64_t size_ = 0;
  Bytes window_;
  uint64_t window_start_ = 0;
};

constexpr uint32_t MACHINE_X86 = 0x14C;
constexpr uint32_t MACHINE_X64 = 0x8664;
constexpr uint32_t MACHINE_ARM64 = 0xAA64;

struct ImportedDll {
  std::string name;  // as the table writes it
  bool delayed = false;
};

struct ModuleImports {
  uint32_t machine = 0;
  bool dll = false;
  std::vector<ImportedDll> dlls;  // in table order, import table first
};

enum class ImportReading {
  not_pe,   // no MZ and PE signatures: a data file
  read,     // `imports` holds what the module needs
  damaged,  // a PE file whose headers or import tables cannot be read; `why` says what
};

ImportReading read_imports(RandomReader* file, ModuleImports* imports, std::string* why);

// "x64", "x86 (32-bit)", ... or the number for machines the tool does not name.
std::string machine_name(uint32_t machine);

}  // namespace pack
