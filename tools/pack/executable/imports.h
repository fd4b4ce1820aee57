// The DLLs a Windows program or DLL needs, from its import and delay-import tables, the DLLs
// its forwarded exports name, and its manifest. The files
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

constexpr uint32_t SUBSYSTEM_NATIVE = 1;

struct ModuleImports {
  uint32_t machine = 0;
  bool dll = false;
  uint32_t subsystem = 0;
  std::vector<ImportedDll> dlls;  // in table order, import table first
  // The DLLs that its forwarded exports name ("real" of "real.Function"), each once.
  std::vector<std::string> forwards_to;
  // The first manifest resource named 1: a program's own manifest, or the manifest of an
  // assembly that a DLL of the assembly's name carries. "" when there is none.
  std::string manifest;
  // For a module cut short: where its bytes end before its headers or sections do.
  std::string cut_short;
};

enum class ImportReading {
  not_pe,     // no MZ and PE signatures: a data file
  read,       // `imports` holds what the module needs
  damaged,    // a PE file whose headers or import tables cannot be read; `why` says what, and
              // `imports` holds the machine, kind and subsystem as far as they were read
  cut_short,  // headers or sections lie past the end of the file, which the loader refuses;
              // `imports` holds the headers' facts and `imports.cut_short` says where
};

ImportReading read_imports(RandomReader* file, ModuleImports* imports, std::string* why);

// A file of the package as the dependency check sees it.
struct PackagedModule {
  std::string name;  // stored name: UTF-8, backslashes between components
  ImportReading reading = ImportReading::not_pe;
  ModuleImports imports;
  std::string problem;  // why a damaged module could not be read
  std::string text;     // the bytes of a .manifest file (see reads_text)
};

// Reads what the check needs of the file `module->name`: a module's tables, or the text of a
// manifest file.
void read_module(RandomReader* file, PackagedModule* module);
// Whether the check reads the bytes of a file of this name that is no module (a manifest).
bool reads_text(const std::string& name);

constexpr uint32_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint32_t SUBSYSTEM_WINDOWS_CONSOLE = 3;

// Why the launcher could never start `main` as the application's program ("" when it can): a
// data file or a script, a DLL, a driver or a boot program, a file cut short, or a machine that
// 64-bit Windows does not run.
std::string main_program_problem(const PackagedModule& main);

// "x64", "x86 (32-bit)", ... or the number for machines the tool does not name.
std::string machine_name(uint32_t machine);

}  // namespace pack
