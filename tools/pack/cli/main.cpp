// onefile-pack: turns an application folder into one executable, and looks into the results.
// Exit status 0 on success, 1 on a failure, 2 on a usage error, 3 when the dependency check
// finds something under --strict; a failure never leaves a partial output behind.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "executable/identity.h"
#include "image/descriptor.h"
#include "pack_core.h"
#include "version.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

const char TOOL[] = "onefile-pack";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The dependency check found something and --strict makes that a failure of its own, told
// apart from files that cannot be read or written.
struct StrictFindings : std::runtime_error {
  using std::runtime_error::runtime_error;
};
constexpr int EXIT_STRICT_FINDINGS = 3;

// Text to a standard stream. A Windows console gets UTF-16 so that names show as they are;
// anything else gets the UTF-8 bytes.
void emit(FILE* stream, const std::string& text) {
#if defined(_WIN32)
  HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    std::fflush(stream);
    std::u16string units = pack::utf8_to_utf16(text);
    std::wstring wide(units.begin(), units.end());
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

fs::path tool_directory() {
#if defined(_WIN32)
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw pack::PackError("cannot find this tool's own executable");
    if (length < buffer.size()) return fs::path(buffer.substr(0, length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw pack::PackError("cannot find this tool's own executable: " + error.message());
  return self.parent_path();
#endif
}

using pack::in_quotes;

// ---- help texts ----

const char MAIN_HELP[] =
    "Usage: onefile-pack COMMAND [OPTIONS]\n"
    "\n"
    "Packs the folder of a Windows application into one executable. On its first start the\n"
    "executable unpacks the files into a folder of the user's (the directory template says\n"
    "which), later starts find them there; then it runs the main program with its own\n"
    "arguments and ends with the program's exit code.\n"
    "\n"
    "Commands:\n"
    "  build    pack a folder into a single executable\n"
    "  image    write the payload image of a folder, without an executable\n"
    "  embed    attach an image file to a launcher stub\n"
    "  list     show the table of an image or a packed executable\n"
    "  verify   decompress an image or a packed executable and check every file\n"
    "  extract  unpack an image or a packed executable into a folder, for inspection\n"
    "  check    check that every DLL the programs of a folder need will be found\n"
    "  diff     show what changed between two builds\n"
    "  notices  write the licence notices that must go with every packed executable\n"
    "\n"
    "Run 'onefile-pack COMMAND --help' for the options of a command, 'onefile-pack --version'\n"
    "for the version of this tool and of the stubs it was built with.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 3 dependency findings under --strict.\n";

const char FOLDER_HELP[] =
    "  --root DIR            the application's folder; every regular file below it is\n"
    "                        packed (symbolic links are refused, empty folders left out)\n"
    "  --main REL            the program to start, relative to DIR ('/' or '\\'); it becomes\n"
    "                        the first entry, the others follow in byte order of their names\n"
    "  --exclude PATTERN     leave out the files and folders that PATTERN matches (again for\n"
    "                        more), by the rules of a .gitignore file, letter case ignored:\n"
    "                        * ? [a-z] [!0-9], ** any number of folders, a trailing / folders\n"
    "                        only, a / at the start or inside anchors at DIR, !PATTERN takes\n"
    "                        back, \\ makes [ ] ! # or a space literal; the last match decides\n"
    "                        ('*.pdb', '!keep.pdb', '/tests/')\n"
    "  --exclude-from FILE   the patterns in FILE, one a line ('#' starts a comment line),\n"
    "                        UTF-8 or UTF-16\n";

const char CHECK_HELP[] =
    "Dependency check (on every build): every DLL that a program or DLL of the folder\n"
    "imports, and every DLL its forwarded exports name, must be in a private assembly that\n"
    "the program's manifest names, in the folder of the program that loads it (other\n"
    "subfolders do not count unless --dll-dir names them), among the DLLs every supported\n"
    "64-bit Windows has, or an API set (api-ms-*, ext-ms-*); a DLL must also be built for\n"
    "the machine of the module importing it. Files cut short are reported; kernel drivers\n"
    "are not checked. Each finding is a warning naming the importer and the DLL.\n"
    "  --dll-dir DIR         a folder of the package (relative to its root) that the\n"
    "                        programs add to their DLL search at run time, as plug-in and\n"
    "                        frozen-interpreter layouts do: searched too, for every module\n"
    "                        (again for more)\n"
    "  --assume-present NAME take the DLL NAME as present on users' machines, for what is\n"
    "                        truly outside the package (again for more)\n"
    "  --strict              make the findings an error: nothing is written, exit status 3\n";

const char STUB_HELP[] =
    "  --stub STUB           the launcher stub (default: onefile-stub.exe beside this tool\n"
    "                        or in its ../share/onefile)\n"
    "  --console             use onefile-stub-console.exe: a shell waits for the program\n"
    "                        and it shares the caller's console; with the default stub a\n"
    "                        console program gets a console window of its own\n";

const char SETTINGS_HELP[] =
    "Settings written into the executable (UTF-8). Those not given come from the main\n"
    "program's own version information; without it the product is the program's name\n"
    "without .exe, the company is empty and the versions are 0.0.0.0:\n"
    "  --template T          the folder to unpack into, default\n"
    "                        \"{CACHE_DIR}\\onefile\\NAME-DIGEST\": the main program's\n"
    "                        name and 16 hex digits of the image's SHA-256, so that every\n"
    "                        application and every build has a folder of its own\n"
    "                        (a template of yours that ends in NAME{BUILD} gets the same\n"
    "                        16 digits there); a new build takes the previous build's\n"
    "                        folder over, with the application's own files in it, and\n"
    "                        later removes what the package put into older ones\n"
    "  --keep-old-builds     leave older builds' folders as they are: a new build starts\n"
    "                        in a folder of its own\n"
    "  --app-id ID           what tells this application's build folders from any other's\n"
    "                        (default: the company, the product and the main program's\n"
    "                        name); keep it from build to build, and give one of your own\n"
    "                        when another application could share all three\n"
    "  --company C           the value of {COMPANY}\n"
    "  --product P           the value of {PRODUCT}\n"
    "  --version V           the value of {VERSION}, default the file version\n"
    "  --file-version V      the value of {FILE_VERSION}\n"
    "  --product-version V   the value of {PRODUCT_VERSION}\n"
    "Template keys, in braces, any letter case: CACHE_DIR (the user's local application\n"
    "data), HOME, TEMP, PROGRAM (the executable's path), PROGRAM_BASE (without .exe),\n"
    "PROGRAM_DIR, PID, COMPANY, PRODUCT, VERSION, FILE_VERSION, PRODUCT_VERSION, and per run\n"
    "RANDOM (11 characters), TIME, TIME_US. Unknown or empty keys, stray braces and keys\n"
    "left open are refused.\n"
    "What Explorer shows (version information from the settings above, a.b.c.d numbers):\n"
    "  --description D       the file description, default the product\n"
    "  --copyright C         the copyright notice, default none\n"
    "  --icon FILE.ico       the icon, default the main program's icons\n"
    "  --no-icon             no icon\n"
    "  --execution-level L   asInvoker, highestAvailable or requireAdministrator; default\n"
    "                        the level the main program's own manifest asks for\n"
    "The first start (GUI stub): when unpacking runs longer than half a second, a window\n"
    "shows the icon, the product and a line of text over a progress bar, with Cancel:\n"
    "  --progress-text T     the line, default \"Preparing PRODUCT for its first start\u2026\"\n"
    "  --no-progress-window  no window\n";

const char COMPRESSION_HELP[] =
    "Compression (Zstandard frames):\n"
    "  --level N             level 1 to 22, default 19 (with its own 8 MiB window)\n"
    "  --threads N           compression threads, default every core; the output is the\n"
    "                        same whatever the number\n"
    "  --long                use the largest window the launcher accepts (2^27, 128 MiB).\n"
    "                        On typical binaries this saves under 4% of the size, but every\n"
    "                        cold start then decodes 1.5 to 2.3 times slower and holds about\n"
    "                        115 MiB of memory instead of about 34. It implies --frames\n"
    "                        single unless a frame size is given.\n"
    "  --frames SIZE|single  the decoded size of each independent frame, in KiB with K or\n"
    "                        MiB with M (64K to 32M, default 8M): the launcher decodes\n"
    "                        frames on every core and only those holding files it must\n"
    "                        write; 'single' writes one frame, decoded on one core.\n";

const char COMMON_HELP[] =
    "  --quiet               no progress display and no summary line\n"
    "  -h, --help            show this help\n";

struct Option {
  const char* name;
  bool takes_value;
  bool repeatable = false;
};

struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::map<std::string, std::vector<std::string>> lists;  // options given more than once
  std::vector<std::string> positionals;

  bool has(const std::string& name) const {
    return values.count(name) || flags.count(name) || lists.count(name);
  }
  std::vector<std::string> all(const std::string& name) const {
    auto found = lists.find(name);
    return found == lists.end() ? std::vector<std::string>() : found->second;
  }
  std::string value(const std::string& name, const std::string& fallback = "") const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
  const std::string& required(const std::string& name) const {
    auto found = values.find(name);
    if (found == values.end()) throw UsageError("--" + name + " is required");
    return found->second;
  }
};

struct Command {
  const char* name;
  std::string help;
  std::vector<Option> options;
  size_t positionals;
  const char* positional_names;
  int (*run)(const Args&);
};

const std::vector<Option> SETTING_OPTIONS = {{"template", true},
                                             {"company", true},
                                             {"product", true},
                                             {"version", true},
                                             {"file-version", true},
                                             {"product-version", true},
                                             {"description", true},
                                             {"copyright", true},
                                             {"icon", true},
                                             {"no-icon", false},
                                             {"execution-level", true},
                                             {"progress-text", true},
                                             {"no-progress-window", false},
                                             {"keep-old-builds", false},
                                             {"app-id", true}};
const std::vector<Option> COMPRESSION_OPTIONS = {
    {"level", true}, {"threads", true}, {"long", false}, {"frames", true}};
const std::vector<Option> FOLDER_OPTIONS = {{"root", true},
                                            {"main", true},
                                            {"exclude", true, true},
                                            {"exclude-from", true},
                                            {"assume-present", true, true},
                                            {"dll-dir", true, true},
                                            {"strict", false}};

std::vector<Option> joined(std::initializer_list<std::vector<Option>> parts) {
  std::vector<Option> all;
  for (const std::vector<Option>& part : parts) all.insert(all.end(), part.begin(), part.end());
  all.push_back({"quiet", false});
  return all;
}

Args parse(const Command& command, const std::vector<std::string>& words) {
  Args args;
  bool options_done = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_done || word == "-" || word.empty() || word[0] != '-') {
      args.positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    bool short_output = word == "-o";
    size_t equals = word.find('=');
    if (!short_output && word.compare(0, 2, "--") != 0) {
      throw UsageError("unknown option " + in_quotes(word));
    }
    std::string name =
        short_output ? "output" : word.substr(2, equals == std::string::npos ? equals : equals - 2);
    const Option* option = nullptr;
    for (const Option& candidate : command.options) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) throw UsageError("unknown option " + in_quotes(word));
    if (args.has(name) && !option->repeatable) throw UsageError("--" + name + " is given twice");
    if (option->repeatable) {
      if (equals != std::string::npos) {
        args.lists[name].push_back(word.substr(equals + 1));
      } else if (i + 1 < words.size()) {
        args.lists[name].push_back(words[++i]);
      } else {
        throw UsageError(word + " needs a value");
      }
    } else if (!option->takes_value) {
      if (equals != std::string::npos) throw UsageError("--" + name + " takes no value");
      args.flags.insert(name);
    } else if (equals != std::string::npos && !short_output) {
      args.values[name] = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      args.values[name] = words[++i];
    } else {
      throw UsageError(word + " needs a value");
    }
  }
  if (args.positionals.size() != command.positionals) {
    throw UsageError(command.positionals == 0
                         ? "unexpected argument " + in_quotes(args.positionals.front())
                         : std::string("expected ") + command.positional_names);
  }
  return args;
}

int parse_number(const Args& args, const std::string& name, int fallback, int low, int high) {
  if (!args.has(name)) return fallback;
  const std::string& text = args.value(name);
  int value = 0;
  bool ok = !text.empty() && text.size() <= 4;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < low || value > high) {
    throw UsageError("--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

// ---- the commands ----

pack::CompressionOptions compression_from(const Args& args) {
  pack::CompressionOptions options;
  options.level = parse_number(args, "level", 19, 1, 22);
  options.threads = parse_number(args, "threads", 0, 1, 256);
  options.long_window = args.has("long");
  if (args.has("frames")) {
    std::string text = args.value("frames");
    if (text == "single") {
      options.single_frame = true;
    } else {
      uint64_t value = 0;
      bool ok = text.size() >= 2 && text.size() <= 6;
      for (size_t i = 0; ok && i + 1 < text.size(); ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      }
      char unit = text.empty() ? 0 : text.back();
      ok = ok && (unit == 'K' || unit == 'M');
      value <<= unit == 'K' ? 10 : 20;
      if (!ok || value < pack::MIN_FRAME_SIZE || value > pack::MAX_FRAME_SIZE) {
        throw UsageError("--frames must be 'single' or a size from 64K to 32M");
      }
      options.frame_size = value;
    }
  }
  options.quiet = args.has("quiet");
  return options;
}

pack::Choices choices_from(const Args& args) {
  pack::Choices choices;
  auto take = [&](const char* name, std::optional<std::string>* value) {
    if (args.has(name)) *value = args.value(name);
  };
  take("template", &choices.directory_template);
  take("company", &choices.company);
  take("product", &choices.product);
  take("version", &choices.version);
  take("file-version", &choices.file_version);
  take("product-version", &choices.product_version);
  take("description", &choices.description);
  take("copyright", &choices.copyright);
  take("execution-level", &choices.execution_level);
  choices.icon_file = args.value("icon");
  choices.no_icon = args.has("no-icon");
  if (choices.no_icon && args.has("icon"))
    throw UsageError("--icon and --no-icon exclude each other");
  take("progress-text", &choices.progress_text);
  choices.no_progress_window = args.has("no-progress-window");
  if (choices.no_progress_window && args.has("progress-text"))
    throw UsageError("--progress-text and --no-progress-window exclude each other");
  return choices;
}

// The stubs (and their notices) sit beside the tool, or in share/onefile of an installed tree.
fs::path beside_tool(const std::string& name) {
  fs::path directory = tool_directory();
  for (const fs::path& candidate :
       {directory / name, directory.parent_path() / "share" / "onefile" / name}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  throw pack::PackError(in_quotes(name) + ": not beside this tool (" +
                        pack::path_to_utf8(directory) + ") nor in its ../share/onefile");
}

fs::path stub_from(const Args& args) {
  if (args.has("stub")) {
    if (args.has("console")) throw UsageError("--stub and --console exclude each other");
    return pack::path_from_utf8(args.value("stub"));
  }
  try {
    return beside_tool(args.has("console") ? "onefile-stub-console.exe" : "onefile-stub.exe");
  } catch (const pack::PackError& error) {
    throw pack::PackError(std::string(error.what()) + "; name a stub with --stub");
  }
}

void warn(const std::string& text) {
  emit(stderr, std::string(TOOL) + ": warning: " + text + "\n");
}

void warn_shared_template(const pack::Settings& settings) {
  if (pack::template_starts_per_user(settings.directory_template)) return;
  warn("the directory template " + in_quotes(settings.directory_template) +
       " does not start with {CACHE_DIR}, {HOME} or {TEMP}: a folder that other users can "
       "write to lets them replace what the executable starts");
}

pack::Exclusions exclusions_from(const Args& args) {
  std::vector<std::string> patterns = args.all("exclude");
  if (args.has("exclude-from")) {
    std::vector<uint8_t> text =
        pack::read_whole_file(pack::path_from_utf8(args.value("exclude-from")));
    for (const std::string& pattern :
         pack::exclude_file_patterns(std::string(text.begin(), text.end()))) {
      patterns.push_back(pattern);
    }
  }
  pack::Exclusions exclusions;
  for (const std::string& pattern : patterns) {
    try {
      exclusions.add(pattern);
    } catch (const pack::PackError& error) {
      throw UsageError(error.what());
    }
  }
  return exclusions;
}

// The dependency check's options, checked before any file is read.
pack::CheckOptions check_options_from(const Args& args) {
  pack::CheckOptions options;
  options.assume_present = args.all("assume-present");
  for (const std::string& name : options.assume_present) {
    std::string problem = pack::assumed_name_problem(name);
    if (!problem.empty()) throw UsageError("--assume-present " + in_quotes(name) + " " + problem);
  }
  options.dll_dirs = args.all("dll-dir");
  for (const std::string& folder : options.dll_dirs) {
    std::string problem = pack::dll_dir_problem(folder);
    if (!problem.empty()) throw UsageError("--dll-dir " + in_quotes(folder) + " " + problem);
  }
  return options;
}

// Notes on the command line and findings as warnings, unless the output carries them.
void warn_about(const pack::DependencyReport& report, bool notes, bool findings) {
  if (notes) {
    for (const std::string& note : report.notes) warn(note);
  }
  if (findings) {
    for (const pack::Finding& finding : report.findings) warn(finding.text);
  }
}

std::string notes_json(const std::vector<std::string>& notes) {
  std::string out = "[";
  for (size_t i = 0; i < notes.size(); ++i) {
    out += (i == 0 ? "" : ", ") + pack::json_quoted(notes[i]);
  }
  return out + "]";
}

// Under --strict, findings end the command with their own exit status.
void enforce_strict(const Args& args, const pack::DependencyReport& report, const char* where,
                    const char* outcome) {
  size_t count = report.findings.size();
  if (count == 0 || !args.has("strict")) return;
  throw StrictFindings(std::to_string(count) +
                       (count == 1 ? " dependency finding" : " dependency findings") + where +
                       " and --strict" + outcome);
}

// What every program of the package needs, read from the files on disk.
pack::DependencyReport check_dependencies(const Args& args,
                                          const std::vector<pack::InputFile>& files,
                                          const pack::LeftOut& left_out) {
  std::vector<pack::PackagedModule> modules;
  for (const pack::InputFile& file : files) {
    pack::PackagedModule module;
    module.name = file.name;
    pack::FileReader reader(file.source);
    pack::read_module(&reader, &module);
    modules.push_back(std::move(module));
  }
  pack::CheckOptions options = check_options_from(args);
  for (const auto& file : left_out.named) options.left_out.push_back({file.first, file.second});
  return pack::check_dependencies(modules, options);
}

struct Collected {
  std::vector<pack::InputFile> files;
  pack::LeftOut left_out;
  pack::DependencyReport report;
};

// Files are collected and checked before anything slow happens; `output` is empty when
// nothing is to be written.
Collected collect(const Args& args, const fs::path& output) {
  fs::path root = pack::path_from_utf8(args.required("root"));
  std::vector<std::string> warnings;
  pack::Exclusions exclusions = exclusions_from(args);
  check_options_from(args);
  Collected collected;
  collected.files = pack::collect_folder(root, args.required("main"), &warnings, &exclusions,
                                         &collected.left_out);
  for (const std::string& warning : warnings) warn(warning);
  std::error_code error;
  fs::path absolute_root = fs::weakly_canonical(root, error);
  fs::path absolute_output = fs::weakly_canonical(output, error);
  if (!error && !output.empty()) {
    auto mismatch = std::mismatch(absolute_root.begin(), absolute_root.end(),
                                  absolute_output.begin(), absolute_output.end());
    if (mismatch.first == absolute_root.end()) {
      warn(in_quotes(pack::path_to_utf8(output)) +
           ": the output lies inside the folder being packed; the next build would pack it too");
    }
  }
  collected.report = check_dependencies(args, collected.files, collected.left_out);
  // A JSON check prints its findings itself, and then applies --strict.
  bool json = args.has("json");
  warn_about(collected.report, !json, !json);
  if (!json)
    enforce_strict(args, collected.report, " (above)", output.empty() ? "" : ": nothing written");
  return collected;
}

std::string left_out_text(const Args& args, const pack::LeftOut& left_out) {
  if (args.all("exclude").empty() && !args.has("exclude-from")) return "";
  return "; " + std::to_string(left_out.files) + (left_out.files == 1 ? " file, " : " files, ") +
         std::to_string(left_out.bytes) + " bytes left out";
}

uint64_t total_size(const std::vector<pack::InputFile>& files) {
  uint64_t total = 0;
  std::error_code error;
  for (const pack::InputFile& file : files) total += fs::file_size(file.source, error);
  return total;
}

void summary(const Args& args, const std::string& text) {
  if (!args.has("quiet")) emit(stdout, text + "\n");
}

// The settings and what Explorer shows, from the command line and the main program; checked
// before anything slow happens (the template, when it is the default, waits for the image).
pack::Identity identity_for(const Args& args, const std::vector<uint8_t>& program,
                            const std::string& main_name, const fs::path& output) {
  std::vector<std::string> warnings;
  pack::ProgramFacts facts = pack::read_program_facts(program, main_name, &warnings);
  pack::Identity identity = pack::resolve_identity(
      choices_from(args), facts, main_name, pack::path_to_utf8(output.filename()), &warnings);
  for (const std::string& warning : warnings) warn(warning);
  if (args.has("keep-old-builds")) {
    identity.settings.options |= DESCRIPTOR_OPTION_KEEP_OLD_BUILDS;
  }
  identity.settings.application_id = args.value("app-id");
  pack::Settings early = identity.settings;
  pack::settle_build_folder(&early, main_name, std::string(16, '0'));
  pack::check_settings(early);
  warn_shared_template(early);
  return identity;
}

// Everything of the executable in front of the image: the default template takes the image's
// digest (`image` is read once, in pieces), and the stub is dressed as the application before
// it is laid out for an image of that size. The stub's faults name the stub.
pack::ExecutableHead plan_for_stub(const fs::path& stub_path, pack::ByteSource* image,
                                   pack::Identity identity, const std::string& main_name) {
  uint64_t image_size = image->size();
  if (pack::template_names_build(identity.settings.directory_template)) {
    pack::settle_build_folder(&identity.settings, main_name, pack::image_digest_text(image));
  }
  pack::check_settings(identity.settings);
  std::vector<uint8_t> stub = pack::read_whole_file(stub_path);
  try {
    return pack::plan_executable(pack::dress_stub(stub, identity), image_size, identity.settings);
  } catch (const pack::PackError& error) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(stub_path)) + ": " + error.what());
  }
}

// Everything a command line can get wrong is found before any file is touched.
void require(const Args& args, std::initializer_list<const char*> names) {
  for (const char* name : names) args.required(name);
}

int run_build(const Args& args) {
  require(args, {"root", "main", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  pack::CompressionOptions options = compression_from(args);
  choices_from(args);
  fs::path stub = stub_from(args);
  Collected collected = collect(args, output);
  const std::vector<pack::InputFile>& files = collected.files;
  pack::Identity identity =
      identity_for(args, pack::read_whole_file(files[0].source), files[0].name, output);
  if (!fs::exists(stub))
    throw pack::PackError(in_quotes(pack::path_to_utf8(stub)) + ": no such stub");
  // The image goes to a file of its own first, so that no size of application has to fit in
  // memory; the executable is then the dressed stub's head and a copy of that file.
  pack::TemporaryFile image_file(output, "image-partial");
  pack::FileSink image_out(image_file.path(), output);
  pack::write_image(files, options, &image_out);
  image_out.close();
  pack::ExecutableHead head;
  {
    pack::FileSource image(image_file.path());
    head = plan_for_stub(stub, &image, identity, files[0].name);
  }
  pack::FileSource image(image_file.path());
  uint64_t written = pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_executable(head, &image, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(files.size()) +
                    " files, " + std::to_string(total_size(files)) + " bytes packed into " +
                    std::to_string(written) + left_out_text(args, collected.left_out));
  return 0;
}

int run_image(const Args& args) {
  require(args, {"root", "main", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  pack::CompressionOptions options = compression_from(args);
  Collected collected = collect(args, output);
  const std::vector<pack::InputFile>& files = collected.files;
  uint64_t written = pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_image(files, options, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(files.size()) +
                    " files, " + std::to_string(total_size(files)) + " bytes packed into " +
                    std::to_string(written) + left_out_text(args, collected.left_out));
  return 0;
}

int run_embed(const Args& args) {
  require(args, {"image", "output"});
  fs::path output = pack::path_from_utf8(args.required("output"));
  fs::path image_path = pack::path_from_utf8(args.required("image"));
  choices_from(args);
  fs::path stub = stub_from(args);
  std::vector<uint8_t> image = pack::read_whole_file(image_path);
  // Malformed images stay attachable on purpose: tests of the launcher need them.
  std::vector<std::string> problems = pack::verify_image(image);
  if (!problems.empty()) {
    warn(in_quotes(pack::path_to_utf8(image_path)) + " does not validate: " + problems.front() +
         (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : ""));
  }
  // The main program is the image's first entry; an image that cannot supply it is packed
  // under the output's name.
  std::string main_name = pack::path_to_utf8(output.filename());
  std::vector<uint8_t> program;
  pack::read_main_program(image, &main_name, &program);
  pack::Identity identity = identity_for(args, program, main_name, output);
  pack::MemorySource digest_source(image);
  pack::ExecutableHead head = plan_for_stub(stub, &digest_source, identity, main_name);
  pack::MemorySource source(image);
  pack::write_file_atomically(
      output, [&](pack::ByteSink* out) { pack::write_executable(head, &source, out); });
  summary(args, "wrote " + pack::path_to_utf8(output) + ": " + std::to_string(image.size()) +
                    " bytes of image attached");
  return 0;
}

// Errors about the image's contents carry the file's name in front.
template <typename Step>
auto about_file(const std::string& file, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const pack::PackError& error) {
    throw pack::PackError(in_quotes(file) + ": " + error.what());
  }
}

int report_problems(const std::string& file, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    emit(stderr, std::string(TOOL) + ": error: " + in_quotes(file) + ": " + problem + "\n");
  }
  return problems.empty() ? 0 : 1;
}

// Entries larger than this are not read for the dependency check of a packed file, which
// holds each module it reads in memory.
constexpr uint64_t MAX_CHECKED_ENTRY = 256u << 20;

std::string json_or_null(const std::string& text) {
  return text.empty() ? "null" : pack::json_quoted(text);
}

// The findings as a JSON array of objects, one a line, indented by `indent` spaces.
std::string findings_json(const std::vector<pack::Finding>& findings, size_t indent) {
  std::string out = "[";
  std::string pad(indent + 2, ' ');
  for (size_t i = 0; i < findings.size(); ++i) {
    const pack::Finding& f = findings[i];
    out += (i == 0 ? "\n" : ",\n") + pad + "{\"file\": " + pack::json_quoted(f.file) +
           ", \"needs\": " + json_or_null(f.needs) + ", \"kind\": " + pack::json_quoted(f.kind) +
           ", \"how\": " + json_or_null(f.how) + ", \"message\": " + pack::json_quoted(f.text) +
           "}";
  }
  return out + (findings.empty() ? "]" : "\n" + std::string(indent, ' ') + "]");
}

// The dependency findings as a JSON member or as lines after the listing.
std::string format_findings(const pack::DependencyReport& report, bool json) {
  if (json) {
    return ",\n  \"dependency_findings\": " + findings_json(report.findings, 2) +
           ",\n  \"dependency_notes\": " + notes_json(report.notes);
  }
  const std::vector<pack::Finding>& findings = report.findings;
  std::string out = "dependency check: " + std::to_string(findings.size()) +
                    (findings.size() == 1 ? " finding\n" : " findings\n");
  for (const pack::Finding& finding : findings) out += "  " + finding.text + "\n";
  return out;
}

int run_list(const Args& args) {
  const std::string& file = args.positionals[0];
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  pack::ImageListing listing = about_file(file, [&] { return pack::list_image(loaded.bytes); });
  bool json = args.has("json");
  pack::CheckOptions options = check_options_from(args);
  bool check = args.has("check");
  if (!check && (args.has("strict") || args.has("assume-present") || args.has("dll-dir"))) {
    throw UsageError("--strict, --assume-present and --dll-dir go with --check");
  }
  std::string text = pack::format_listing(loaded, listing, json);
  pack::DependencyReport report;
  if (check && listing.table_problem.empty()) {
    report =
        pack::check_dependencies(pack::image_modules(loaded.bytes, MAX_CHECKED_ENTRY), options);
    std::string added = format_findings(report, json);
    // In JSON the findings go in before the object's closing brace.
    text = json ? text.substr(0, text.size() - 3) + added + "\n}\n" : text + added;
  }
  emit(stdout, text);
  warn_about(report, !json, false);
  if (!listing.table_problem.empty()) {
    return report_problems(file, {"the table is malformed: " + listing.table_problem});
  }
  enforce_strict(args, report, "", "");
  return 0;
}

int run_check(const Args& args) {
  require(args, {"root", "main"});
  Collected collected = collect(args, fs::path());
  size_t files = collected.files.size();
  size_t findings = collected.report.findings.size();
  if (args.has("json")) {
    emit(stdout, "{\n  \"files\": " + std::to_string(files) +
                     ",\n  \"left_out\": {\"files\": " + std::to_string(collected.left_out.files) +
                     ", \"bytes\": " + std::to_string(collected.left_out.bytes) +
                     "},\n  \"findings\": " + findings_json(collected.report.findings, 2) +
                     ",\n  \"notes\": " + notes_json(collected.report.notes) + "\n}\n");
    enforce_strict(args, collected.report, "", "");
    return 0;
  }
  summary(args, "checked " + std::to_string(files) + (files == 1 ? " file: " : " files: ") +
                    std::to_string(findings) + (findings == 1 ? " finding" : " findings") +
                    left_out_text(args, collected.left_out));
  return 0;
}

int run_diff(const Args& args) {
  const std::string& old_file = args.positionals[0];
  const std::string& new_file = args.positionals[1];
  pack::LoadedImage old_image = pack::load_image_table(pack::path_from_utf8(old_file));
  pack::LoadedImage new_image = pack::load_image_table(pack::path_from_utf8(new_file));
  pack::ImageDiff diff =
      about_file(new_file, [&] { return pack::diff_images(old_image, new_image); });
  emit(stdout, pack::format_diff(diff, args.has("json")));
  return 0;
}

int run_verify(const Args& args) {
  const std::string& file = args.positionals[0];
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  std::vector<std::string> problems = pack::verify_image(loaded.bytes, !args.has("quiet"));
  if (loaded.from_executable) {
    try {
      pack::check_settings(loaded.settings);
    } catch (const pack::PackError& error) {
      problems.push_back(std::string("settings: ") + error.what());
    }
  }
  if (!problems.empty()) return report_problems(file, problems);
  pack::ImageListing listing = pack::list_image(loaded.bytes);
  uint64_t total = 0;
  for (const pack::ListedEntry& entry : listing.entries) total += entry.size;
  summary(args, pack::printable(file) + ": " + std::to_string(listing.entries.size()) +
                    " entries, " + std::to_string(total) +
                    " bytes unpacked, every checksum matches");
  return 0;
}

int run_extract(const Args& args) {
  const std::string& file = args.positionals[0];
  const std::string& dir = args.positionals[1];
  pack::LoadedImage loaded = pack::load_image(pack::path_from_utf8(file));
  std::vector<std::string> problems = about_file(
      file, [&] { return pack::extract_image(loaded.bytes, pack::path_from_utf8(dir)); });
  if (!problems.empty()) return report_problems(file, problems);
  summary(args, "unpacked " + pack::printable(file) + " into " + pack::printable(dir));
  return 0;
}

// The stub's notices were collected from the licences of what it links when it was built, and
// travel beside it.
int run_notices(const Args& args) {
  fs::path stub = stub_from(args);
  fs::path notices = stub.parent_path() / "onefile-stub-notices.txt";
  std::error_code error;
  if (!fs::is_regular_file(notices, error)) {
    throw pack::PackError(in_quotes(pack::path_to_utf8(notices)) +
                          ": no such file; the licence notices of a stub lie beside it");
  }
  std::vector<uint8_t> text = pack::read_whole_file(notices);
  if (!args.has("output")) {
    emit(stdout, std::string(text.begin(), text.end()));
    return 0;
  }
  fs::path output = pack::path_from_utf8(args.value("output"));
  pack::write_file_atomically(output, text);
  summary(args, "wrote " + pack::path_to_utf8(output));
  return 0;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"build",
       std::string(
           "Usage: onefile-pack build --root DIR --main REL -o OUT.exe [options]\n\n"
           "Packs every file below DIR into OUT.exe in one go: the image, the stub and the\n"
           "settings. Nothing is written when a check fails.\n\n") +
           FOLDER_HELP +
           "  -o, --output OUT.exe  the executable to write (through a temporary file)\n" +
           STUB_HELP + CHECK_HELP + SETTINGS_HELP + COMPRESSION_HELP + "Other:\n" + COMMON_HELP +
           "\nExample:\n  onefile-pack build --root dist --main app.exe -o app-packed.exe\n",
       joined({FOLDER_OPTIONS,
               {{"output", true}, {"stub", true}, {"console", false}},
               SETTING_OPTIONS,
               COMPRESSION_OPTIONS}),
       0, "", run_build},
      {"image",
       std::string("Usage: onefile-pack image --root DIR --main REL -o IMAGE [options]\n\n"
                   "Writes the payload image of DIR (the file table and one compressed stream),\n"
                   "with the same checks as build, for 'embed' or for inspection.\n\n") +
           FOLDER_HELP + "  -o, --output IMAGE    the image file to write\n" + CHECK_HELP +
           COMPRESSION_HELP + "Other:\n" + COMMON_HELP +
           "\nExample:\n  onefile-pack image --root dist --main app.exe -o app.img\n",
       joined({FOLDER_OPTIONS, {{"output", true}}, COMPRESSION_OPTIONS}), 0, "", run_image},
      {"embed",
       std::string(
           "Usage: onefile-pack embed --image IMAGE -o OUT.exe [options]\n\n"
           "Attaches the bytes of IMAGE to a copy of the stub and writes the settings into\n"
           "it. Any bytes are accepted as the image, with a warning when they do not\n"
           "validate, so that malformed images can be tested.\n\n"
           "  --image IMAGE         the image file\n"
           "  -o, --output OUT.exe  the executable to write (through a temporary file)\n") +
           STUB_HELP + SETTINGS_HELP + "Other:\n" + COMMON_HELP +
           "\nExample:\n  onefile-pack embed --image app.img -o app-packed.exe --product Demo\n",
       joined({{{"image", true}, {"output", true}, {"stub", true}, {"console", false}},
               SETTING_OPTIONS}),
       0, "", run_embed},
      {"list",
       std::string("Usage: onefile-pack list FILE [--json] [--check [--strict]]\n\n"
                   "Shows the header sizes of the image in FILE (an image or a packed executable,\n"
                   "whose settings are shown too) and one line per entry: flags, size, CRC-32 and\n"
                   "name. Fails when the table breaks the launcher's rules.\n\n"
                   "  --json                the same as one JSON object, for scripts\n"
                   "  --check               add what the dependency check finds in the packed\n"
                   "                        files (each read from the image; files over 256 MiB\n"
                   "                        are not read and count as not checked)\n"
                   "  --dll-dir DIR         a folder the programs search too (again for more)\n"
                   "  --assume-present NAME take the DLL NAME as present (again for more)\n"
                   "  --strict              exit status 3 when the check finds anything\n") +
           COMMON_HELP + "\nExample:\n  onefile-pack list app-packed.exe --json --check\n",
       joined({{{"json", false},
                {"check", false},
                {"assume-present", true, true},
                {"dll-dir", true, true},
                {"strict", false}}}),
       1, "FILE", run_list},
      {"check",
       std::string("Usage: onefile-pack check --root DIR --main REL [options]\n\n"
                   "Runs the dependency check of build on a folder alone and writes nothing:\n"
                   "one warning per DLL that a user's Windows would not find for a program of\n"
                   "the folder. The loader's rules it follows: a program finds its DLLs in its\n"
                   "own folder, then among the DLLs every supported 64-bit Windows has (the\n"
                   "current folder and PATH are the user's and do not count); a DLL loaded into\n"
                   "a program finds its own DLLs in the program's folder, not in its own; a DLL\n"
                   "that no program imports is a plug-in of the main program.\n\n") +
           FOLDER_HELP + CHECK_HELP +
           "  --json                the findings as one JSON object on standard output, each\n"
           "                        with its fields: file, needs, kind, how, message\n" +
           "Other:\n" + COMMON_HELP +
           "\nExample:\n  onefile-pack check --root dist --main app.exe --strict\n",
       joined({FOLDER_OPTIONS, {{"json", false}}}), 0, "", run_check},
      {"diff",
       std::string("Usage: onefile-pack diff OLD NEW [--json]\n\n"
                   "Compares the tables of two builds (images or packed executables): the files\n"
                   "added, removed, renamed and changed (by size and CRC-32), a change of stub,\n"
                   "builds of different applications, and what the first start of NEW does on a\n"
                   "machine where OLD was started: with a template naming the build (the\n"
                   "default) it takes OLD's folder over, writing the changed and added files,\n"
                   "keeping the unchanged ones and removing the rest; with a fixed template it\n"
                   "writes the changed and added files into that folder; where the templates\n"
                   "name different folders it writes everything. Only the tables are read.\n\n"
                   "  --json                the same as one JSON object, for scripts\n") +
           COMMON_HELP + "\nExample:\n  onefile-pack diff app-1.0.exe app-1.1.exe\n",
       joined({{{"json", false}}}), 2, "OLD and NEW", run_diff},
      {"verify",
       std::string("Usage: onefile-pack verify FILE [--quiet]\n\n"
                   "Decompresses the whole stream of FILE (an image or a packed executable) and\n"
                   "checks every entry's size and CRC-32 against the table, the table's end, the\n"
                   "names, the settings of an executable, and that nothing follows; prints every\n"
                   "problem and fails on any.\n\n") +
           COMMON_HELP + "\nExample:\n  onefile-pack verify app-packed.exe\n",
       joined({}), 1, "FILE", run_verify},
      {"extract",
       std::string("Usage: onefile-pack extract FILE DIR\n\n"
                   "Unpacks the files of FILE (an image or a packed executable) into DIR, which\n"
                   "must be empty or absent. A name that could leave DIR or that Windows cannot\n"
                   "use refuses the whole image before anything is written; files whose checksum\n"
                   "does not match are written, reported, and make the command fail.\n\n") +
           COMMON_HELP + "\nExample:\n  onefile-pack extract app-packed.exe unpacked\n",
       joined({}), 2, "FILE and DIR", run_extract},
      {"notices",
       std::string(
           "Usage: onefile-pack notices [--stub STUB] [-o FILE]\n\n"
           "Writes the licence notices of the launcher stub: this project's licence and those\n"
           "of the libraries linked into it (zstd's decoder, zlib's CRC-32, the compiler's\n"
           "runtime). Every packed executable contains the stub, so whoever distributes one\n"
           "ships these notices with it. They are read from onefile-stub-notices.txt beside\n"
           "the stub.\n\n"
           "  --stub STUB           the stub whose notices to write (default: the stub that\n"
           "                        build uses)\n"
           "  -o, --output FILE     write them to FILE instead of standard output\n") +
           COMMON_HELP + "\nExample:\n  onefile-pack notices -o THIRD-PARTY-NOTICES.txt\n",
       joined({{{"stub", true}, {"output", true}}}), 0, "", run_notices},
  };
  return all;
}

// The file a command works on, for a message that has nothing else to name.
std::string subject_of(const Args& args) {
  if (!args.positionals.empty()) return args.positionals[0];
  if (args.has("main")) return args.value("root") + "/" + args.value("main");
  return args.value("image", args.value("root"));
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) {
    emit(stderr, std::string(TOOL) + ": error: no command given\nTry 'onefile-pack --help'.\n");
    return 2;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    emit(stdout, MAIN_HELP);
    return 0;
  }
  if (words[0] == "--version") {
    emit(stdout, std::string(TOOL) + " " + ONEFILE_VERSION + "\n");
    return 0;
  }
  const Command* command = nullptr;
  for (const Command& candidate : commands()) {
    if (words[0] == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    emit(stderr, std::string(TOOL) + ": error: unknown command " + in_quotes(words[0]) +
                     "\nTry 'onefile-pack --help'.\n");
    return 2;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const std::string& word : rest) {
    if (word == "--") break;
    if (word == "--help" || word == "-h") {
      emit(stdout, command->help);
      return 0;
    }
  }
  Args args;
  try {
    args = parse(*command, rest);
    return command->run(args);
  } catch (const StrictFindings& error) {
    emit(stderr, std::string(TOOL) + ": error: " + error.what() + "\n");
    return EXIT_STRICT_FINDINGS;
  } catch (const UsageError& error) {
    emit(stderr, std::string(TOOL) + ": error: " + command->name + ": " + error.what() +
                     "\nTry 'onefile-pack " + command->name + " --help'.\n");
    return 2;
  } catch (const std::bad_alloc&) {
    // Sizes in a file from someone else can ask for more than this machine has.
    std::string subject = subject_of(args);
    emit(stderr, std::string(TOOL) + ": error: " + command->name + ": not enough memory" +
                     (subject.empty() ? "" : " for " + in_quotes(subject)) + "\n");
    return 1;
  } catch (const std::exception& error) {
    emit(stderr, std::string(TOOL) + ": error: " + error.what() + "\n");
    return 1;
  }
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::wstring wide(argv[i]);
    words.push_back(pack::utf16_to_utf8(std::u16string(wide.begin(), wide.end())));
  }
  return run(words);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
