#include "executable/dependencies.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/upcase.h"

namespace pack {

namespace {

// The included file supplies the string literal itself; system_dlls() splits it into lines.
const char SYSTEM_DLL_LIST[] =
#include "system_dlls.inc"
    ;

// Modules checked per process folder; far more than any real package, and a bound on the
// work a hostile package's names can cause.
constexpr size_t MAX_VISITS = 1u << 20;

// A name as the loader compares it: letter case ignored as Windows ignores it, either slash.
std::u16string key_of(const std::string& name) {
  std::u16string units;
  try {
    units = utf8_to_utf16(name);
  } catch (const PackError&) {
    // The conversion threw before assigning, so `units` is still empty here. An undecodable name
    // thus still gets a key and can match the same bytes elsewhere.
    for (unsigned char c : name) units.push_back(c);  // the table's bytes, taken one by one
  }
  for (char16_t& unit : units) unit = unit == u'/' ? u'\\' : upcase_unit(unit);
  return units;
}

// The file the loader looks for: without an extension it adds ".dll"; a final dot says
// "no extension" and is dropped.
std::string loader_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  size_t slash = name.find_last_of('\\');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // The search begins after the last slash, so a dot in a folder name does not count: "v1.2\foo"
  // becomes "v1.2\foo.dll", while "foo." becomes "foo" and "foo.drv" stays.
  if (name.find('.', base) == std::string::npos) {
    name += ".dll";
  } else if (name.back() == '.') {
    name.pop_back();
  }
  return name;
}

// The prefix must be upper-case ASCII because keys are already upper-cased. A key shorter than the
// prefix does not match.
bool starts_with(const std::u16string& key, const char* prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i) {
    if (i >= key.size() || key[i] != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

bool is_api_set(const std::u16string& key) {
  return starts_with(key, "API-MS-") || starts_with(key, "EXT-MS-");
}

// Parsed once, on the first call. Entries pass through key_of() but not loader_name(), so each
// must be listed with its extension to match an import.
const std::set<std::u16string>& system_dlls() {
  static const std::set<std::u16string> names = [] {
    std::set<std::u16string> parsed;
    std::string list = SYSTEM_DLL_LIST;
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      // A last line without a newline is still taken; `start` then moves past the end and stops
      // the loop.
      if (end == std::string::npos) end = list.size();
      std::string line = list.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] != '#') parsed.insert(key_of(line));
    }
    return parsed;
  }();
  return names;
}

const char VISUAL_CPP[] =
    "the Visual C++ runtime: ship its DLLs beside the program or have users install the Visual "
    "C++ Redistributable";
const char OLD_VISUAL_CPP[] =
    "an older Visual C++ runtime: ship its DLLs beside the program or have users install that "
    "version's Visual C++ Redistributable";
const char DIRECTX[] =
    "part of the DirectX End-User Runtime, not of Windows: ship the DLL or have users install "
    "that runtime";
const char MINGW[] = "the MinGW runtime: ship its DLLs beside the program or link it statically";
const char MEDIA[] =
    "Media Foundation, which the N editions of Windows lack unless the Media Feature Pack is "
    "installed";

struct Hint {
  const char* prefix;
  const char* text;
};
// The first matching prefix wins.
const Hint HINTS[] = {
    {"VCRUNTIME140", VISUAL_CPP},
    {"MSVCP140", VISUAL_CPP},
    {"CONCRT140", VISUAL_CPP},
    {"VCCORLIB140", VISUAL_CPP},
    {"VCOMP140", VISUAL_CPP},
    {"MFC140", VISUAL_CPP},
    {"VCAMP140", VISUAL_CPP},
    {"MFPLAT.", MEDIA},
    {"MFREADWRITE.", MEDIA},
    {"MFPLAY.", MEDIA},
    {"MF.", MEDIA},
    {"MFCORE.", MEDIA},
    {"WMVCORE.", MEDIA},
    {"MSVCR", OLD_VISUAL_CPP},
    {"MSVCP", OLD_VISUAL_CPP},
    {"MFC", OLD_VISUAL_CPP},
    {"VCOMP", OLD_VISUAL_CPP},
    {"D3DX", DIRECTX},
    {"D3DCOMPILER_", DIRECTX},
    {"D3DCSX", DIRECTX},
    {"XINPUT1_", DIRECTX},
    {"XAUDIO2_", DIRECTX},
    {"X3DAUDIO", DIRECTX},
    {"XAPOFX", DIRECTX},
    {"XACTENGINE", DIRECTX},
    {"LIBGCC_S_", MINGW},
    {"LIBSTDC++-", MINGW},
    {"LIBWINPTHREAD-", MINGW},
    {"LIBGOMP-", MINGW},
    {"LIBQUADMATH-", MINGW},
    {"LIBGFORTRAN-", MINGW},
    {"LIBSSP-", MINGW},
    {"LIBATOMIC-", MINGW},
};

std::string hint_for(const std::u16string& key) {
  for (const Hint& hint : HINTS) {
    if (starts_with(key, hint.prefix)) return std::string(" (") + hint.text + ")";
  }
  return "";
}

// Modules of Windows' kernel: present on every machine, but only drivers can import them.
const char* const KERNEL_MODULES[] = {
    "NTOSKRNL.EXE", "NTKRNLPA.EXE", "NTKRNLMP.EXE", "HAL.DLL",      "NDIS.SYS",
    "FWPKCLNT.SYS", "WDFLDR.SYS",   "WDF01000.SYS", "FLTMGR.SYS",   "KSECDD.SYS",
    "CNG.SYS",      "NETIO.SYS",    "TDI.SYS",      "STORPORT.SYS", "CLASSPNP.SYS",
    "WMILIB.SYS",   "KS.SYS",       "PORTCLS.SYS",  "USBD.SYS",     "HIDCLASS.SYS",
    "HIDPARSE.SYS", "CLFS.SYS",     "CI.DLL",       "WIN32K.SYS",   "VIDEOPRT.SYS",
};

bool is_kernel_module(const std::u16string& key) {
  for (const char* name : KERNEL_MODULES) {
    if (key.size() == std::char_traits<char>::length(name) && starts_with(key, name)) return true;
  }
  return false;
}

// Drivers, boot and firmware programs: nothing of them runs in a user's process.
bool is_user_module(const PackagedModule& module) {
  uint32_t subsystem = module.imports.subsystem;
  return subsystem != SUBSYSTEM_NATIVE && !(subsystem >= 10 && subsystem <= 13) && subsystem != 16;
}

std::u16string base_of(const std::u16string& key) {
  size_t slash = key.find_last_of(u'\\');
  return slash == std::u16string::npos ? key : key.substr(slash + 1);
}

// Keeps the trailing backslash, so a file name can be appended directly: "bin\app.exe" gives
// "bin\", and a name at the top gives "".
std::string folder_of(const std::string& name) {
  size_t slash = name.find_last_of('\\');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

// ---- manifests ----

constexpr size_t MAX_ASSEMBLIES = 64;        // per program
constexpr size_t MAX_ASSEMBLY_FILES = 4096;  // per assembly
// Files redirected by the activation contexts of all programs together: many programs that
// name the same large assemblies cannot make the check's work grow as their product.
constexpr size_t MAX_REDIRECTIONS = 1u << 20;

// A manifest's text as UTF-8: a byte order mark dropped, UTF-16 converted.
std::string manifest_text(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return utf16_to_utf8(units);
  }
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  return bytes;
}

struct Tag {
  std::string local;  // the element's name without its namespace prefix
  bool closing = false;
  std::map<std::string, std::string> attributes;  // by local name
};

std::string without_prefix(const std::string& name) {
  size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string unescaped(const std::string& value) {
  static const std::pair<const char*, char> ENTITIES[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    bool replaced = false;
    for (const auto& entity : ENTITIES) {
      if (value.compare(i, std::char_traits<char>::length(entity.first), entity.first) == 0) {
        out += entity.second;
        i += std::char_traits<char>::length(entity.first) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += value[i];
  }
  return out;
}

// The tags of a manifest in order, read in one pass over the text: just what the loader's
// assembly lookup needs, not a general XML reader.
void for_each_tag(const std::string& xml, const std::function<void(const Tag&)>& visit) {
  size_t at = 0;
  while ((at = xml.find('<', at)) != std::string::npos) {
    if (xml.compare(at, 4, "<!--") == 0) {
      size_t end = xml.find("-->", at + 4);
      if (end == std::string::npos) return;
      at = end + 3;
      continue;
    }
    if (at + 1 < xml.size() && (xml[at + 1] == '?' || xml[at + 1] == '!')) {
      at = xml.find('>', at);
      if (at == std::string::npos) return;
      continue;
    }
    Tag tag;
    size_t i = at + 1;
    if (i < xml.size() && xml[i] == '/') {
      tag.closing = true;
      ++i;
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t name_start = i;
    while (i < xml.size() && !is_space(xml[i]) && xml[i] != '/' && xml[i] != '>') ++i;
    tag.local = without_prefix(xml.substr(name_start, i - name_start));
    for (;;) {
      while (i < xml.size() && is_space(xml[i])) ++i;
      if (i >= xml.size()) return;
      if (xml[i] == '>' || xml[i] == '/') break;
      size_t attribute_start = i;
      while (i < xml.size() && !is_space(xml[i]) && xml[i] != '=' && xml[i] != '>') ++i;
      std::string attribute = xml.substr(attribute_start, i - attribute_start);
      while (i < xml.size() && is_space(xml[i])) ++i;
      if (i >= xml.size() || xml[i] != '=') continue;
      ++i;
      while (i < xml.size() && is_space(xml[i])) ++i;
      if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return;
      size_t end = xml.find(xml[i], i + 1);
      if (end == std::string::npos) return;
      tag.attributes[without_prefix(attribute)] = unescaped(xml.substr(i + 1, end - i - 1));
      i = end + 1;
    }
    visit(tag);
    at = i;
  }
}

struct AssemblyReference {
  std::string name;
  bool shared = false;  // signed: it may be installed in the system's assembly store
};

// The assemblies that a program's manifest names as its dependencies.
std::vector<AssemblyReference> dependent_assemblies(const std::string& manifest) {
  std::vector<AssemblyReference> found;
  int depth = 0;
  for_each_tag(manifest_text(manifest), [&](const Tag& tag) {
    if (tag.local == "dependentAssembly") {
      depth = tag.closing ? 0 : 1;
    } else if (depth != 0 && !tag.closing && tag.local == "assemblyIdentity") {
      auto name = tag.attributes.find("name");
      if (name != tag.attributes.end() && !name->second.empty() && found.size() < MAX_ASSEMBLIES) {
        found.push_back({name->second, tag.attributes.count("publicKeyToken") != 0});
      }
      depth = 0;  // one identity per dependency
    }
  });
  return found;
}

// The files an assembly's manifest lists.
std::vector<std::string> assembly_files(const std::string& manifest) {
  std::vector<std::string> files;
  for_each_tag(manifest_text(manifest), [&](const Tag& tag) {
    auto name = tag.attributes.find("name");
    if (tag.local == "file" && !tag.closing && name != tag.attributes.end() &&
        files.size() < MAX_ASSEMBLY_FILES) {
      files.push_back(name->second);
    }
  });
  return files;
}

// ---- the check ----

enum class How { imports, delay_loads, forwards_to };

const char* how_name(How how) {
  switch (how) {
    case How::imports:
      return "imports";
    case How::delay_loads:
      return "delay_loads";
    case How::forwards_to:
      return "forwards_to";
  }
  return "";
}

const char* how_verb(How how) {
  switch (how) {
    case How::imports:
      return " needs ";
    case How::delay_loads:
      return " delay-loads ";
    case How::forwards_to:
      return " forwards exports to ";
  }
  return "";
}

// What one program's process finds where: its folder and the DLLs its activation context
// redirects to files of the package.
struct Process {
  size_t program;
  std::string folder;
  std::map<std::u16string, std::string> redirected;   // base name key -> stored name
  std::map<std::u16string, std::string> assembly_of;  // base name key -> the assembly
};

class Check {
 public:
  Check(const std::vector<PackagedModule>& modules, const CheckOptions& options)
      : modules_(modules), reached_(modules.size(), false) {
    for (size_t i = 0; i < modules.size(); ++i) {
      std::u16string key = key_of(modules[i].name);
      by_name_.emplace(key, i);
      by_base_.emplace(base_of(key), i);
    }
    for (const std::string& name : options.assume_present) {
      assumed_.emplace(key_of(loader_name(name)), name);
    }
    for (const std::string& given : options.dll_dirs) {
      std::string folder = given;
      std::replace(folder.begin(), folder.end(), '/', '\\');
      while (!folder.empty() && folder.back() == '\\') folder.pop_back();
      while (folder.compare(0, 2, ".\\") == 0) folder.erase(0, 2);
      if (folder == ".") folder.clear();
      if (!folder.empty()) folder += '\\';
      std::u16string prefix = key_of(folder);
      bool holds = false;
      for (const PackagedModule& module : modules) {
        holds = holds || key_of(module.name).compare(0, prefix.size(), prefix) == 0;
      }
      if (!holds) {
        report_.notes.push_back("--dll-dir " + in_quotes(given) +
                                ": no file of the package lies in that folder");
      }
      dll_dirs_.push_back(folder);
    }
    for (const LeftOutFile& file : options.left_out) {
      left_out_.emplace(key_of(file.name), file.pattern);
    }
  }

  DependencyReport run() {
    if (modules_.empty()) return std::move(report_);
    for (size_t i = 0; i < modules_.size(); ++i) {
      const PackagedModule& module = modules_[i];
      if (module.reading == ImportReading::damaged) {
        add(i, "", "unreadable", "",
            in_quotes(module.name) + ": its imports cannot be read (" + module.problem +
                "); what it needs was not checked");
      } else if (module.reading == ImportReading::cut_short) {
        add(i, "", "cut_short", "",
            in_quotes(module.name) + ": the file is cut short (" + module.imports.cut_short +
                "): Windows refuses to load it");
      }
    }
    // Each program is a process of its own, the main program's first.
    std::vector<size_t> programs = {0};
    for (size_t i = 1; i < modules_.size(); ++i) {
      if (checked(i) && !modules_[i].imports.dll) programs.push_back(i);
    }
    for (size_t program : programs) walk(program, program);
    std::map<uint32_t, size_t> first_of_machine;
    for (size_t program : programs) {
      first_of_machine.emplace(modules_[program].imports.machine, program);
    }
    // DLLs that no program reaches are plug-ins: of the main program, or of the first program
    // of their machine.
    for (size_t i = 0; i < modules_.size(); ++i) {
      if (!checked(i) || reached_[i]) continue;
      uint32_t machine = modules_[i].imports.machine;
      auto of_machine = first_of_machine.find(machine);
      size_t host = of_machine == first_of_machine.end() ? NONE : of_machine->second;
      // A main program that is no user program leaves nothing to compare machines with.
      if (host == NONE && !checked(0)) host = 0;
      if (host != NONE) {
        walk(host, i);
      } else {
        add(i, "", "no_host", "",
            in_quotes(modules_[i].name) + " is built for " + machine_name(machine) +
                ", but no program of the package is (" + in_quotes(modules_[0].name) + " is " +
                machine_name(modules_[0].imports.machine) +
                "): no program of the package can load it");
      }
    }
    for (const auto& assumed : assumed_) {
      if (!looked_for_.count(assumed.first)) {
        report_.notes.push_back("--assume-present " + in_quotes(assumed.second) +
                                ": no module of the package needs a DLL of that name");
      }
    }
    std::stable_sort(found_.begin(), found_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& finding : found_) report_.findings.push_back(std::move(finding.second));
    return std::move(report_);
  }

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);

  bool checked(size_t i) const {
    return modules_[i].reading == ImportReading::read && is_user_module(modules_[i]);
  }

  // Every module that loading `start` into the process of `program` brings in.
  void walk(size_t program, size_t start) {
    const Process& process = process_of(program);
    std::set<size_t>& visited = visited_[program];
    std::vector<size_t> pending = {start};
    while (!pending.empty()) {
      size_t importer = pending.back();
      pending.pop_back();
      if (!visited.insert(importer).second) continue;
      reached_[importer] = true;
      if (++visits_ > MAX_VISITS) {
        add(importer, "", "too_many", "",
            "the dependency check stopped: the package holds too many modules");
        return;
      }
      if (!checked(importer)) continue;
      const ModuleImports& imports = modules_[importer].imports;
      for (const ImportedDll& dll : imports.dlls) {
        size_t found =
            resolve(process, importer, dll.name, dll.delayed ? How::delay_loads : How::imports);
        if (found != NONE) pending.push_back(found);
      }
      for (const std::string& dll : imports.forwards_to) {
        size_t found = resolve(process, importer, dll, How::forwards_to);
        if (found != NONE) pending.push_back(found);
      }
    }
  }

  // The program's folder and activation context, worked out once per program.
  const Process& process_of(size_t program) {
    auto known = processes_.find(program);
    if (known != processes_.end()) return known->second;
    Process& process = processes_[program];
    process.program = program;
    process.folder = folder_of(modules_[program].name);
    // An embedded manifest takes precedence over a file beside the program.
    std::string manifest = modules_[program].imports.manifest;
    if (manifest.empty()) {
      auto beside = by_name_.find(key_of(modules_[program].name + ".manifest"));
      if (beside != by_name_.end()) manifest = modules_[beside->second].text;
    }
    for (const AssemblyReference& assembly : dependent_assemblies(manifest)) {
      std::u16string key = key_of(assembly.name);
      // The system's own assemblies (common controls, ...) live in its assembly store.
      if (starts_with(key, "MICROSOFT.WINDOWS.")) continue;
      std::string found_in;
      std::string text = assembly_manifest(process.folder, assembly.name, &found_in);
      if (found_in.empty()) {
        if (!assembly.shared) {
          add(program, assembly.name, "assembly_missing", "depends_on",
              in_quotes(modules_[program].name) + " depends on the assembly " +
                  in_quotes(assembly.name) + " (its manifest says so), whose manifest is neither " +
                  in_quotes(process.folder + assembly.name + ".manifest") + " nor " +
                  in_quotes(process.folder + assembly.name + "\\" + assembly.name + ".manifest") +
                  ": Windows refuses to start it");
        }
        continue;
      }
      auto parsed = assembly_files_.find(found_in);
      if (parsed == assembly_files_.end()) {
        parsed = assembly_files_.emplace(found_in, assembly_files(text)).first;
      }
      for (const std::string& file : parsed->second) {
        if (redirections_ == MAX_REDIRECTIONS) {
          add(program, "", "too_many", "",
              "the dependency check stopped following assemblies: the package's manifests "
              "list too many files");
          break;
        }
        ++redirections_;
        std::string stored = folder_of(found_in) + file;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        std::u16string base = base_of(key_of(file));
        process.redirected.emplace(base, stored);
        process.assembly_of.emplace(base, assembly.name);
      }
    }
    return process;
  }

  // The manifest of the private assembly `name`, probed where the loader probes: as a DLL or
  // a manifest file of its name in the program's folder, then in a subfolder of its name.
  std::string assembly_manifest(const std::string& folder, const std::string& name,
                                std::string* found_in) {
    for (const std::string& candidate :
         {folder + name + ".dll", folder + name + ".manifest", folder + name + "\\" + name + ".dll",
          folder + name + "\\" + name + ".manifest"}) {
      auto found = by_name_.find(key_of(candidate));
      if (found == by_name_.end()) continue;
      const PackagedModule& module = modules_[found->second];
      const std::string& text =
          module.reading == ImportReading::not_pe ? module.text : module.imports.manifest;
      if (text.empty()) continue;
      *found_in = module.name;
      return text;
    }
    return "";
  }

  // The package's module that `dll` loads, when it is one that should be walked; findings
  // for what is wrong.
  size_t resolve(const Process& process, size_t importer, const std::string& name, How how) {
    const PackagedModule& module = modules_[importer];
    std::string wanted = loader_name(name);
    std::u16string key = key_of(wanted);
    // A forwarder names its DLL without the extension the loader adds.
    const std::string& shown = how == How::forwards_to ? wanted : name;
    std::string lead = in_quotes(module.name) + how_verb(how) + in_quotes(shown) + ", which ";
    auto say = [&](const char* kind, const std::string& rest) {
      add(importer, shown, kind, how_name(how), lead + rest);
    };
    if (is_api_set(key)) return NONE;
    bool bare = key.find(u'\\') == std::u16string::npos;
    if (bare) looked_for_.insert(key);
    auto redirected = bare ? process.redirected.find(key) : process.redirected.end();
    if (redirected != process.redirected.end()) {
      auto file = by_name_.find(key_of(redirected->second));
      if (file == by_name_.end()) {
        say("assembly_file_missing", "the assembly " + in_quotes(process.assembly_of.at(key)) +
                                         " lists, is not in the package as " +
                                         in_quotes(redirected->second));
        return NONE;
      }
      return found(importer, file->second, say);
    }
    std::vector<std::string> folders = {process.folder};
    folders.insert(folders.end(), dll_dirs_.begin(), dll_dirs_.end());
    for (const std::string& folder : folders) {
      auto in_folder = by_name_.find(key_of(folder + wanted));
      if (in_folder != by_name_.end()) return found(importer, in_folder->second, say);
    }
    if (bare && system_dlls().count(key)) return NONE;
    if (assumed_.count(key)) return NONE;
    if (bare && is_kernel_module(key)) {
      say("kernel_only",
          "is part of Windows' kernel: only drivers can import it, and a program or DLL that "
          "does cannot be loaded");
      return NONE;
    }
    for (const std::string& folder : folders) {
      auto left_out = left_out_.find(key_of(folder + wanted));
      if (left_out != left_out_.end()) {
        say("left_out",
            "the exclude pattern " + in_quotes(left_out->second) + " left out of the package");
        return NONE;
      }
    }
    // The copy beside the importer is the likeliest one its developer meant.
    size_t elsewhere = NONE;
    auto beside = by_name_.find(key_of(folder_of(module.name) + wanted));
    auto anywhere = by_base_.find(base_of(key));
    if (beside != by_name_.end()) {
      elsewhere = beside->second;
    } else if (anywhere != by_base_.end()) {
      elsewhere = anywhere->second;
    }
    if (elsewhere != NONE) {
      say("other_folder", "is only in " + in_quotes(modules_[elsewhere].name) +
                              ": Windows looks for it in the folder of " +
                              in_quotes(modules_[process.program].name) + ", not in other folders");
    } else {
      say("missing", "is neither in the package nor part of Windows" + hint_for(key));
    }
    return NONE;
  }

  template <typename Say>
  size_t found(size_t importer, size_t target_index, const Say& say) {
    const PackagedModule& target = modules_[target_index];
    uint32_t machine = modules_[importer].imports.machine;
    if (target.reading == ImportReading::not_pe) {
      say("not_a_dll", "is not a Windows DLL");
    } else if ((target.reading == ImportReading::read ||
                target.reading == ImportReading::cut_short) &&
               target.imports.machine != machine) {
      say("wrong_machine", "is built for " + machine_name(target.imports.machine) + ", not " +
                               machine_name(machine));
    }
    return target_index;
  }

  void add(size_t about, const std::string& needs, const char* kind, const char* how,
           const std::string& text) {
    if (seen_.insert(text).second) {
      found_.emplace_back(about, Finding{modules_[about].name, needs, kind, how, text});
    }
  }

  const std::vector<PackagedModule>& modules_;
  std::map<std::u16string, size_t> by_name_;
  std::map<std::u16string, size_t> by_base_;  // the first module of each file name
  std::map<std::u16string, std::string> assumed_;
  std::set<std::u16string> looked_for_;
  std::vector<std::string> dll_dirs_;               // stored form, each ending in a backslash
  std::map<std::u16string, std::string> left_out_;  // name -> the pattern
  std::map<size_t, Process> processes_;
  std::map<std::string, std::vector<std::string>> assembly_files_;  // by the manifest's file
  size_t redirections_ = 0;
  std::map<size_t, std::set<size_t>> visited_;  // per program
  std::vector<bool> reached_;
  size_t visits_ = 0;
  std::set<std::string> seen_;
  std::vector<std::pair<size_t, Finding>> found_;
  DependencyReport report_;
};

}  // namespace

DependencyReport check_dependencies(const std::vector<PackagedModule>& modules,
                                    const CheckOptions& options) {
  return Check(modules, options).run();
}

// The non-empty results are predicates meant to follow the name in a message. A name without an
// extension passes, since Check completes it.
std::string assumed_name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.find_first_of("\\/:") != std::string::npos) {
    return "is not a file name (a DLL is named without its folder)";
  }
  return "";
}

std::string dll_dir_problem(const std::string& folder) {
  if (folder.empty()) return "is empty";
  if (folder[0] == '/' || folder[0] == '\\' || folder.find(':') != std::string::npos) {
    return "is not a folder of the package (name it relative to the package's root)";
  }
  size_t start = 0;
  while (start <= folder.size()) {
    size_t end = folder.find_first_of("/\\", start);
    if (end == std::string::npos) end = folder.size();
    if (folder.compare(start, end - start, "..") == 0 && end - start == 2) {
      return "leaves the package (it has a '..' component)";
    }
    start = end + 1;
  }
  return "";
}

}  // namespace pack
