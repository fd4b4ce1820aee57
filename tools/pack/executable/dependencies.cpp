/*
 * Simulates which packaged modules end up in which process and reports the imports that would not
 * be found there. check_dependencies builds a Check, which indexes the modules by name; its run()
 * walks the import graph from each program and then from the DLLs left over. For every import met,
 * the walk asks resolve(), which either gives the next module to visit or records a finding
 * through add(). Names are compared as key_of() forms them, so the indexes, the system list, the
 * assumed names and the hint prefixes must all share that form. Findings come out in the order of
 * the package's table.
 */
#include "executable/dependencies.h"

#include <algorithm>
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

// Prefixes are written in the form of keys, and a longer one must stand before a shorter one that
// it begins with: MSVCP140.DLL has to meet "MSVCP140" before "MSVCP". The dot in "MF." keeps that
// entry from catching the MFC names.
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
};

std::string hint_for(const std::u16string& key) {
  for (const Hint& hint : HINTS) {
    if (starts_with(key, hint.prefix)) return std::string(" (") + hint.text + ")";
  }
  return "";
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

// Holds a reference to the caller's modules, which must outlive it. Visits and findings
// accumulate, so one object serves one run.
class Check {
 public:
  Check(const std::vector<PackagedModule>& modules, const std::vector<std::string>& assumed)
      : modules_(modules), reached_(modules.size(), false) {
    for (size_t i = 0; i < modules.size(); ++i) {
      std::u16string key = key_of(modules[i].name);
      // emplace keeps the earlier entry, so among equal keys the first module in table order wins.
      by_name_.emplace(key, i);
      by_base_.emplace(base_of(key), i);
    }
    // Completed as an import would be, so vouching for "foo" covers an import of "foo.dll".
    for (const std::string& name : assumed) assumed_.insert(key_of(loader_name(name)));
  }

  std::vector<std::string> run() {
    if (modules_.empty()) return {};
    for (size_t i = 0; i < modules_.size(); ++i) {
      // Reported up front, whether or not anything imports the module, because walk() passes over
      // such modules silently.
      if (modules_[i].reading == ImportReading::damaged) {
        add(i, in_quotes(modules_[i].name) + ": its imports cannot be read (" +
                   modules_[i].problem + "); what it needs was not checked");
      }
    }
    // Each program is a process of its own, the main program's first; DLLs that no program
    // reaches are plug-ins of the main program.
    std::vector<size_t> programs = {0};
    // Starts at 1 because module 0 is already in the list, whatever its reading says.
    for (size_t i = 1; i < modules_.size(); ++i) {
      if (modules_[i].reading == ImportReading::read && !modules_[i].imports.dll) {
        programs.push_back(i);
      }
    }
    for (size_t program : programs) walk(program, program);
    // Must follow the programs' walks, which set reached_. These walks set it too: if leftover
    // a.dll imports b.dll and comes first, b.dll is not started again.
    for (size_t i = 0; i < modules_.size(); ++i) {
      if (modules_[i].reading == ImportReading::read && !reached_[i]) walk(0, i);
    }
    // Orders the lines by importer; being stable, the sort keeps each importer's findings in the
    // order they were found.
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (auto& finding : findings_) lines.push_back(std::move(finding.second));
    return lines;
  }

 private:
  // Every module that loading `start` into the process of `program` brings in.
  void walk(size_t program, size_t start) {
    std::string folder = folder_of(modules_[program].name);
    // Lookups depend on the process folder and not on which program is in it, so programs sharing
    // a folder share this set and a common DLL is examined once.
    std::set<size_t>& visited = visited_[key_of(folder)];
    std::vector<size_t> pending = {start};
    while (!pending.empty()) {
      size_t importer = pending.back();
      pending.pop_back();
      // Import cycles end here, as does a module that several importers have put on the stack.
      if (!visited.insert(importer).second) continue;
      reached_[importer] = true;
      // The count runs across all walks. Once it is exceeded, later walks stop at their first new
      // module, and add() drops the repeated line.
      if (++visits_ > MAX_VISITS) {
        add(importer, "the dependency check stopped: the package holds too many modules");
        return;
      }
      const PackagedModule& module = modules_[importer];
      if (module.reading != ImportReading::read) continue;
      for (const ImportedDll& dll : module.imports.dlls) {
        size_t found = resolve(program, folder, importer, dll);
        if (found != NONE) pending.push_back(found);
      }
    }
  }

  static constexpr size_t NONE = static_cast<size_t>(-1);

  // The package's module that `dll` loads, when it is one that should be walked; findings
  // for what is wrong.
  size_t resolve(size_t program, const std::string& folder, size_t importer,
                 const ImportedDll& dll) {
    const PackagedModule& module = modules_[importer];
    std::string wanted = loader_name(dll.name);
    std::u16string key = key_of(wanted);
    std::string lead = in_quotes(module.name) + (dll.delayed ? " delay-loads " : " needs ") +
                       in_quotes(dll.name) + ", which ";
    // Comes before the package lookup, so an API set name is accepted even if the package holds a
    // file of that name.
    if (is_api_set(key)) return NONE;
    // For the program "bin\app.exe", an import of "foo" is looked up as "BIN\FOO.DLL", wherever
    // the importing DLL itself lies.
    auto in_folder = by_name_.find(key_of(folder + wanted));
    if (in_folder != by_name_.end()) {
      const PackagedModule& target = modules_[in_folder->second];
      if (target.reading == ImportReading::not_pe) {
        add(importer, lead + "is not a Windows DLL");
      } else if (target.reading == ImportReading::read &&
                 target.imports.machine != module.imports.machine) {
        add(importer, lead + "is built for " + machine_name(target.imports.machine) + ", not " +
                          machine_name(module.imports.machine));
      }
      // Returned even after a finding, so the module counts as reached and, if readable, has its
      // own imports checked.
      return in_folder->second;
    }
    bool bare = key.find(u'\\') == std::u16string::npos;
    // Packaged copies were tried first, so one that shares a system DLL's name is still checked.
    // The system list answers only for names without a folder.
    if ((bare && system_dlls().count(key)) || assumed_.count(key)) return NONE;
    // The copy beside the importer is the likeliest one its developer meant.
    size_t elsewhere = NONE;
    auto beside = by_name_.find(key_of(folder_of(module.name) + wanted));
    auto anywhere = by_base_.find(base_of(key));
    if (beside != by_name_.end()) {
      elsewhere = beside->second;
    } else if (anywhere != by_base_.end()) {
      elsewhere = anywhere->second;
    }
    // A copy elsewhere only improves the message. It is not walked from here, because this process
    // would not load it.
    if (elsewhere != NONE) {
      add(importer, lead + "is only in " + in_quotes(modules_[elsewhere].name) +
                        ": Windows looks for it in the folder of " +
                        in_quotes(modules_[program].name) + ", not in other folders");
    } else {
      add(importer, lead + "is neither in the package nor part of Windows" + hint_for(key));
    }
    return NONE;
  }

  void add(size_t importer, const std::string& text) {
    // Walks for different process folders can produce the same sentence; only its first occurrence
    // is kept.
    if (seen_.insert(text).second) findings_.emplace_back(importer, text);
  }

  const std::vector<PackagedModule>& modules_;
  std::map<std::u16string, size_t> by_name_;
  std::map<std::u16string, size_t> by_base_;  // the first module of each file name
  std::set<std::u16string> assumed_;
  std::map<std::u16string, std::set<size_t>> visited_;  // per process folder
  std::vector<bool> reached_;
  size_t visits_ = 0;
  std::set<std::string> seen_;
  std::vector<std::pair<size_t, std::string>> findings_;
};

}  // namespace

std::vector<std::string> check_dependencies(const std::vector<PackagedModule>& modules,
                                            const std::vector<std::string>& assume_present) {
  return Check(modules, assume_present).run();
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

}  // namespace pack
