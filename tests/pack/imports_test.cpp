// The import reader on modules made byte by byte: what a sound table yields in both PE
// formats, and damage of every kind ending in a reason instead of a crash or a long walk.
#include "executable/imports.h"

#include <gtest/gtest.h>

#include <functional>

#include "executable/dependencies.h"

namespace {

using pack::Bytes;

constexpr uint64_t SECTION_RVA = 0x1000, SECTION_RAW = 0x200;

// A module with one section at SECTION_RVA: its import directory at the section's start and
// `section` as the section's bytes. `edit` may change anything afterwards.
struct Module {
  bool pe32_plus = true;
  uint32_t machine = pack::MACHINE_X64;
  Bytes section = Bytes(0x400, 0);
  uint64_t import_rva = SECTION_RVA;
  uint64_t delay_rva = 0;

  Bytes build() const {
    const uint64_t coff = 0x44, optional = coff + 20;
    const uint64_t optional_size = pe32_plus ? 240 : 224;
    const uint64_t directories = optional + (pe32_plus ? 112 : 96);
    Bytes bytes(SECTION_RAW + section.size(), 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    pack::store_u32(&bytes, 0x3C, 0x40);
    bytes[0x40] = 'P';
    bytes[0x41] = 'E';
    pack::store_u16(&bytes, coff, machine);
    pack::store_u16(&bytes, coff + 2, 1);
    pack::store_u16(&bytes, coff + 16, static_cast<uint32_t>(optional_size));
    pack::store_u16(&bytes, optional, pe32_plus ? 0x20B : 0x10B);
    pack::store_u32(&bytes, optional + 60, SECTION_RAW);  // size of headers
    pack::store_u32(&bytes, directories - 4, 16);
    pack::store_u32(&bytes, directories + 8, static_cast<uint32_t>(import_rva));
    pack::store_u32(&bytes, directories + 13 * 8, static_cast<uint32_t>(delay_rva));
    uint64_t header = optional + optional_size;
    pack::store_u32(&bytes, header + 8, static_cast<uint32_t>(section.size()));
    pack::store_u32(&bytes, header + 12, SECTION_RVA);
    pack::store_u32(&bytes, header + 16, static_cast<uint32_t>(section.size()));
    pack::store_u32(&bytes, header + 20, SECTION_RAW);
    std::copy(section.begin(), section.end(), bytes.begin() + SECTION_RAW);
    return bytes;
  }
};

void put_text(Bytes* section, uint64_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), section->begin() + static_cast<std::ptrdiff_t>(at));
}

// An import descriptor at `at`: names at `thunks`, the DLL's name at `name` (offsets in the
// section).
void put_descriptor(Bytes* section, uint64_t at, uint64_t thunks, uint64_t name) {
  pack::store_u32(section, at, static_cast<uint32_t>(SECTION_RVA + thunks));
  pack::store_u32(section, at + 12, static_cast<uint32_t>(SECTION_RVA + name));
  pack::store_u32(section, at + 16, static_cast<uint32_t>(SECTION_RVA + thunks));
}

// One DLL, one function imported by name and one by ordinal.
Module sound(bool pe32_plus) {
  Module module;
  module.pe32_plus = pe32_plus;
  module.machine = pe32_plus ? pack::MACHINE_X64 : pack::MACHINE_X86;
  put_descriptor(&module.section, 0, 0x100, 0x80);
  put_text(&module.section, 0x80, "dep.dll");
  uint64_t width = pe32_plus ? 8 : 4;
  pack::store_u32(&module.section, 0x100, SECTION_RVA + 0x180);
  uint64_t by_ordinal = pe32_plus ? uint64_t{1} << 63 : uint64_t{1} << 31;
  if (pe32_plus) {
    pack::store_u64(&module.section, 0x100 + width, by_ordinal | 5);
  } else {
    pack::store_u32(&module.section, 0x100 + width, static_cast<uint32_t>(by_ordinal | 5));
  }
  put_text(&module.section, 0x182, "dep_value");
  return module;
}

struct Reading {
  pack::ImportReading kind;
  pack::ModuleImports imports;
  std::string why;
};

Reading read(const Bytes& bytes) {
  Reading reading;
  pack::MemoryReader reader(bytes);
  reading.kind = pack::read_imports(&reader, &reading.imports, &reading.why);
  return reading;
}

TEST(Imports, SoundTablesOfBothFormatsAndDelayedImports) {
  for (bool plus : {true, false}) {
    Module module = sound(plus);
    // A delayed DLL after it, in the form with offsets.
    module.delay_rva = SECTION_RVA + 0x200;
    pack::store_u32(&module.section, 0x200, 1);
    pack::store_u32(&module.section, 0x204, SECTION_RVA + 0x280);
    put_text(&module.section, 0x280, "later.dll");
    Reading reading = read(module.build());
    ASSERT_EQ(reading.kind, pack::ImportReading::read) << reading.why;
    EXPECT_EQ(reading.imports.machine, plus ? pack::MACHINE_X64 : pack::MACHINE_X86);
    ASSERT_EQ(reading.imports.dlls.size(), 2u);
    EXPECT_EQ(reading.imports.dlls[0].name, "dep.dll");
    EXPECT_FALSE(reading.imports.dlls[0].delayed);
    EXPECT_EQ(reading.imports.dlls[1].name, "later.dll");
    EXPECT_TRUE(reading.imports.dlls[1].delayed);
  }
  EXPECT_EQ(read(Bytes{'M', 'Z', 0, 0}).kind, pack::ImportReading::not_pe);
  EXPECT_EQ(read(Bytes(100, 'x')).kind, pack::ImportReading::not_pe);
}

TEST(Imports, DamagedTablesAreReportedWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(Module*)> damage;
    std::string why;
  };
  const Case cases[] = {
      {"DLL name past the file", [](Module* m) { pack::store_u32(&m->section, 12, 0x7FFFFF00); },
       "an imported DLL's name lies outside the sections"},
      {"function name past the file",
       [](Module* m) { pack::store_u32(&m->section, 0x100, 0x7FFFFF00); },
       "an imported function's name lies outside the sections"},
      {"DLL name without an end",
       [](Module* m) {
         pack::store_u32(&m->section, 12, SECTION_RVA + 0x380);
         put_text(&m->section, 0x380, std::string(0x80, 'a'));
       },
       "runs past its section"},
      {"function list without an end",
       [](Module* m) {
         for (uint64_t at = 0x100; at < 0x400; at += 8) {
           pack::store_u64(&m->section, at, (uint64_t{1} << 63) | 1);
         }
       },
       "a list of imported functions runs past its section"},
      {"no zero descriptor before the section's end",
       [](Module* m) {
         // 0x40: an empty list of functions.
         m->import_rva = SECTION_RVA + 0x104;
         for (uint64_t at = 0x104; at + 20 <= 0x400; at += 20)
           put_descriptor(&m->section, at, 0x40, 0x80);
       },
       "the import table lies outside the sections"},
      {"import directory outside the sections", [](Module* m) { m->import_rva = 0x90000; },
       "the import table lies outside the sections"},
      {"section table cut short", [](Module* m) { m->section.clear(); },
       "the section table is cut short"},
  };
  for (const Case& c : cases) {
    Module module = sound(true);
    c.damage(&module);
    Bytes bytes = module.build();
    if (module.section.empty()) bytes.resize(0x44 + 20 + 240 + 10);
    Reading reading = read(bytes);
    EXPECT_EQ(reading.kind, pack::ImportReading::damaged) << c.what;
    EXPECT_EQ(reading.why.find(c.why) == std::string::npos ? reading.why : c.why, c.why) << c.what;
  }
}

// A small file whose many descriptors all point at one long list of names, or that never
// ends its table: the reading stops at the budget and the limits, not at the numbers.
TEST(Imports, RepeatedReferencesAndAbsurdCountsStopAtTheBudget) {
  Module repeated;
  repeated.section.assign(0x40000, 0);
  const uint64_t names = 0x30000, list = 0x20000, descriptors = 0x1000;
  put_text(&repeated.section, names + 2, std::string(200, 'f'));
  for (uint64_t at = list; at < list + 0x8000; at += 8) {
    pack::store_u64(&repeated.section, at, SECTION_RVA + names);
  }
  put_text(&repeated.section, 0x1F000, "dep.dll");
  for (uint64_t i = 0; i < descriptors; ++i) {
    put_descriptor(&repeated.section, 20 * i, list, 0x1F000);
  }
  Reading reading = read(repeated.build());
  EXPECT_EQ(reading.kind, pack::ImportReading::damaged);
  EXPECT_EQ(reading.why, "the import tables refer to more data than the file holds");

  Module endless;
  endless.section.assign(0x20000, 0);
  put_text(&endless.section, 0x1F000, "dep.dll");
  for (uint64_t at = 0; at + 20 <= 0x1F000; at += 20) {
    put_descriptor(&endless.section, at, 0x1F100, 0x1F000);
  }
  reading = read(endless.build());
  EXPECT_EQ(reading.kind, pack::ImportReading::damaged);
  EXPECT_EQ(reading.why, "the import table has no end");
}

TEST(Imports, SectionsAreFoundWhateverTheirOrderButMayNotOverlap) {
  Module module = sound(true);
  Bytes bytes = module.build();
  // A second, empty section before the first in the table's order.
  const uint64_t table = 0x44 + 20 + 240;
  pack::store_u16(&bytes, 0x46, 2);
  std::copy(bytes.begin() + table, bytes.begin() + table + 40, bytes.begin() + table + 40);
  pack::store_u32(&bytes, table + 8, 0x100);
  pack::store_u32(&bytes, table + 12, 0x800);
  pack::store_u32(&bytes, table + 16, 0);
  Reading reading = read(bytes);
  ASSERT_EQ(reading.kind, pack::ImportReading::read) << reading.why;
  EXPECT_EQ(reading.imports.dlls.size(), 1u);
  pack::store_u32(&bytes, table + 8, 0x1000);  // now reaching into the other
  reading = read(bytes);
  EXPECT_EQ(reading.kind, pack::ImportReading::damaged);
  EXPECT_EQ(reading.why, "two sections overlap");
}

}  // namespace

namespace {

// Bytes cut off the end: the loader refuses the file, so the reader says where it ends
// instead of reading what is left as an empty table.
TEST(Imports, AModuleCutShortIsToldApartFromADamagedOne) {
  Bytes headers_only = sound(true).build();
  headers_only.resize(SECTION_RAW + 0x100);
  Reading section = read(headers_only);
  EXPECT_EQ(section.kind, pack::ImportReading::cut_short);
  EXPECT_EQ(section.why, "");
  EXPECT_EQ(section.imports.machine, pack::MACHINE_X64);
  EXPECT_EQ(section.imports.cut_short,
            "its section '' runs to byte 1536, but the file ends at 768");

  Bytes headers = sound(true).build();
  pack::store_u32(&headers, 0x44 + 20 + 60, 0x10000);  // size of headers
  Reading long_headers = read(headers);
  EXPECT_EQ(long_headers.kind, pack::ImportReading::cut_short);
  EXPECT_EQ(long_headers.imports.cut_short,
            "the headers run to byte 65536, but the file ends at 1536");
}

constexpr uint64_t DIRECTORIES = 0x44 + 20 + 112;

// An export table at 0x200 whose first function forwards to real.Function and whose second
// is code; `count` functions claimed.
Bytes with_exports(uint32_t count) {
  Module module = sound(true);
  pack::store_u32(&module.section, 0x200 + 20, count);
  pack::store_u32(&module.section, 0x200 + 28, SECTION_RVA + 0x240);
  pack::store_u32(&module.section, 0x240, SECTION_RVA + 0x260);
  pack::store_u32(&module.section, 0x244, SECTION_RVA + 0x300);
  put_text(&module.section, 0x260, "real.Function");
  Bytes bytes = module.build();
  pack::store_u32(&bytes, DIRECTORIES, SECTION_RVA + 0x200);
  pack::store_u32(&bytes, DIRECTORIES + 4, 0x80);
  return bytes;
}

TEST(Imports, ForwardedExportsNameTheirDllsOnceAndAbsurdCountsAreDamage) {
  Reading reading = read(with_exports(2));
  ASSERT_EQ(reading.kind, pack::ImportReading::read) << reading.why;
  EXPECT_EQ(reading.imports.forwards_to, std::vector<std::string>{"real"});
  reading = read(with_exports(0x7FFFFFFF));
  EXPECT_EQ(reading.kind, pack::ImportReading::damaged);
  EXPECT_EQ(reading.why, "the export table claims too many functions");
}

// Resource 24/1 in its first language, as the loader finds a program's manifest; a tree that
// leads nowhere gives none and is no damage.
TEST(Imports, TheEmbeddedManifestIsReadFromTheResourceTree) {
  Module module = sound(true);
  auto entry = [&](uint64_t table, uint32_t id, uint32_t target) {
    pack::store_u16(&module.section, table + 14, 1);
    pack::store_u32(&module.section, table + 16, id);
    pack::store_u32(&module.section, table + 20, target);
  };
  entry(0x300, 24, 0x80000020);
  entry(0x320, 1, 0x80000040);
  entry(0x340, 1033, 0x60);
  pack::store_u32(&module.section, 0x360, SECTION_RVA + 0x380);
  pack::store_u32(&module.section, 0x364, 5);
  put_text(&module.section, 0x380, "<xml>");
  Bytes bytes = module.build();
  pack::store_u32(&bytes, DIRECTORIES + 2 * 8, SECTION_RVA + 0x300);
  Reading reading = read(bytes);
  ASSERT_EQ(reading.kind, pack::ImportReading::read) << reading.why;
  EXPECT_EQ(reading.imports.manifest, "<xml>");

  pack::store_u32(&bytes, SECTION_RAW + 0x354, 0x7FFFFF00);  // the language's data far away
  reading = read(bytes);
  ASSERT_EQ(reading.kind, pack::ImportReading::read) << reading.why;
  EXPECT_EQ(reading.imports.manifest, "");
}

TEST(Dependencies, ToolchainRuntimesGetTheirHintAndFindingsCarryTheirFields) {
  pack::PackagedModule app;
  app.name = "bin\\app.exe";
  app.reading = pack::ImportReading::read;
  app.imports.machine = pack::MACHINE_X64;
  const char* runtimes[] = {"libgomp-1.dll", "libquadmath-0.dll", "libgfortran-5.dll",
                            "libssp-0.dll", "libatomic-1.dll"};
  for (const char* name : runtimes) app.imports.dlls.push_back({name, false});
  pack::DependencyReport report = pack::check_dependencies({app}, {});
  ASSERT_EQ(report.findings.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const pack::Finding& finding = report.findings[i];
    EXPECT_EQ(finding.file, "bin\\app.exe");
    EXPECT_EQ(finding.needs, runtimes[i]);
    EXPECT_EQ(finding.kind, "missing");
    EXPECT_EQ(finding.how, "imports");
    EXPECT_EQ(finding.text, "'bin\\app.exe' needs '" + std::string(runtimes[i]) +
                                "', which is neither in the package nor part of Windows (the "
                                "MinGW runtime: ship its DLLs beside the program or link it "
                                "statically)");
  }
  EXPECT_TRUE(report.notes.empty());
}

TEST(Dependencies, SearchFoldersMustStayInsideThePackage) {
  EXPECT_EQ(pack::dll_dir_problem("_internal"), "");
  EXPECT_EQ(pack::dll_dir_problem("lib/plugins\\x"), "");
  EXPECT_NE(pack::dll_dir_problem(""), "");
  EXPECT_NE(pack::dll_dir_problem("/opt/lib"), "");
  EXPECT_NE(pack::dll_dir_problem("C:\\lib"), "");
  EXPECT_NE(pack::dll_dir_problem("lib/../.."), "");
  EXPECT_EQ(pack::dll_dir_problem("lib/..x"), "");
}

}  // namespace
