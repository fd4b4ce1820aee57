#include "args.h"

#include "pack_core.h"

namespace cli {

using pack::in_quotes;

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
    "The stub follows the main program: a console program gets onefile-stub-console.exe (a\n"
    "shell waits for it and it shares the caller's console), any other onefile-stub.exe\n"
    "(no console; a console program would get a console window of its own), both beside\n"
    "this tool or in its ../share/onefile:\n"
    "  --console             the console stub whatever the main program is\n"
    "  --gui                 the window stub whatever the main program is\n"
    "  --stub STUB           this launcher stub\n";

const char SETTINGS_HELP[] =
    "Settings written into the executable (UTF-8). Those not given come from the main\n"
    "program's own version information; without it the product is the program's name\n"
    "without .exe, the company is empty and the versions are 0.0.0.0. The name the launcher\n"
    "shows (its windows, the progress text, the default folder) is --product when given,\n"
    "else the output's name without .exe, never the main program's version information:\n"
    "  --template T          the folder to unpack into, default\n"
    "                        \"{CACHE_DIR}\\onefile\\NAME-DIGEST\": the name shown (see\n"
    "                        above) and 16 hex digits of the image's SHA-256, so that every\n"
    "                        application and every build has a folder of its own\n"
    "                        (a template of yours that ends in NAME{BUILD} gets the same\n"
    "                        16 digits there); a new build takes the previous build's\n"
    "                        folder over, with the application's own files in it, and\n"
    "                        later removes what the package put into older ones\n"
    "  --keep-old-builds     leave older builds' folders as they are: a new build starts\n"
    "                        in a folder of its own\n"
    "  --app-id ID           what tells this application's build folders from any other's\n"
    "                        (default: the company, the product and the main program's\n"
    "                        name, derived and warned about: every application around one\n"
    "                        interpreter shares it); keep it from build to build. Giving\n"
    "                        --company and --product also counts as giving the identity\n"
    "  --company C           the value of {COMPANY}\n"
    "  --product P           the value of {PRODUCT}\n"
    "  --app-version V       the value of {VERSION}, default the file version (the old\n"
    "                        spelling --version V still works, with a warning)\n"
    "  --file-version V      the value of {FILE_VERSION}\n"
    "  --product-version V   the value of {PRODUCT_VERSION}\n"
    "Template keys, in braces, any letter case: CACHE_DIR (the user's local application\n"
    "data), HOME, TEMP, PROGRAM (the executable's path), PROGRAM_BASE (without .exe),\n"
    "PROGRAM_DIR, PID, COMPANY, PRODUCT, VERSION, FILE_VERSION, PRODUCT_VERSION, and per run\n"
    "RANDOM (11 characters), TIME, TIME_US. Unknown or empty keys, stray braces and keys\n"
    "left open are refused, and so are a relative folder, %VAR% and $VAR (start with\n"
    "{CACHE_DIR}, {HOME} or {TEMP} instead), '..', characters Windows refuses in a path,\n"
    "folder names ending in a dot or a space or named like a device (CON, NUL, COM1), and\n"
    "{CACHE_DIR}, {HOME} or {TEMP} alone (add a folder of the application's own).\n"
    "What Explorer shows (version information from the settings above, a.b.c.d numbers):\n"
    "  --description D       the file description, default the main program's own, else\n"
    "                        the product\n"
    "  --copyright C         the copyright notice, default the main program's own\n"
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

bool Args::has(const std::string& name) const {
  return values.count(name) || flags.count(name) || lists.count(name);
}

std::vector<std::string> Args::all(const std::string& name) const {
  auto found = lists.find(name);
  return found == lists.end() ? std::vector<std::string>() : found->second;
}

std::string Args::value(const std::string& name, const std::string& fallback) const {
  auto found = values.find(name);
  return found == values.end() ? fallback : found->second;
}

const std::string& Args::required(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end()) throw UsageError("--" + name + " is required");
  return found->second;
}

const std::vector<Option> SETTING_OPTIONS = {{"template", true},
                                             {"company", true},
                                             {"product", true},
                                             {"app-version", true},
                                             {"version", true},  // the old spelling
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

void require(const Args& args, std::initializer_list<const char*> names) {
  for (const char* name : names) args.required(name);
}

}  // namespace cli
