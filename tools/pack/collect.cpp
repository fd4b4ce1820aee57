// Gathering an application folder into the list of files to pack, with every check of the
// names that the launcher will hand to Windows unchanged.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "pack_core.h"
#include "payload/image_format.h"

namespace pack {

namespace {

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Empty components are kept rather than skipped, so `a\\b` gives "a", "", "b" and a trailing
// backslash gives a last "". That lets component_problem refuse doubled and trailing separators.
std::vector<std::string> split_components(const std::string& name) {
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('\\', start);
    components.push_back(name.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return components;
    start = end + 1;
  }
}

// Runs the conversion only for its exception; the UTF-16 result is dropped.
bool valid_utf8(const std::string& text) {
  try {
    utf8_to_utf16(text);
    return true;
  } catch (const PackError&) {
    return false;
  }
}

// Touches the bytes a to z alone, so multi-byte UTF-8 sequences pass through whole and the locale
// plays no part.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Device names take the whole name whatever follows the first dot, and spaces before that
// dot do not count either ("nul .txt" is the device).
std::string reserved_device(const std::string& component) {
  // Without a dot, find gives npos and substr keeps the whole component.
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::string upper = ascii_upper(base);
  static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : fixed) {
    // The name goes back in the spelling it was given, so that the message quotes what the user
    // has on disk. An empty result means "no device".
    if (upper == name) return base;
  }
  // A port name needs something after the three letters: "COM" alone passes, "com1.log" is
  // refused, and "COM0" and "COM10" pass because the tail must be one digit from 1 to 9. The
  // superscript digits are two bytes each in UTF-8, hence the string comparisons.
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    std::string tail = upper.substr(3);
    // Windows also treats the superscript digits one to three as port numbers.
    if ((tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') || tail == "\xC2\xB9" ||
        tail == "\xC2\xB2" || tail == "\xC2\xB3") {
      return base;
    }
  }
  return "";
}

// Returns a phrase that callers append to the name in a message, or "" when the component is
// acceptable. The first problem found wins.
std::string component_problem(const std::string& component) {
  if (component.empty()) return "has an empty component";
  if (component == "." || component == "..") return "has a " + in_quotes(component) + " component";
  // The bytes must be unsigned: where char is signed, the bytes of non-ASCII letters would be
  // negative and would pass for control characters below 32.
  for (unsigned char c : component) {
    if (c == ':') return "contains ':' (which would name an alternate data stream)";
    if (c < 32) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return std::string("contains the control character ") + code;
    }
    // The backslash in this list can only match for stored_name, which passes components taken
    // from a path; split_components has already cut at every backslash.
    if (std::string("<>\"/\\|?*").find(static_cast<char>(c)) != std::string::npos) {
      return "contains " + in_quotes(std::string(1, static_cast<char>(c))) +
             ", which Windows forbids in names";
    }
  }
  // Windows drops trailing dots and spaces when it opens a file, so "a.txt." would end up as
  // "a.txt". back() needs a non-empty component, which the first check ensures.
  if (component.back() == '.' || component.back() == ' ') {
    return "has a component ending in a dot or a space (" + in_quotes(component) + ")";
  }
  std::string device = reserved_device(component);
  if (!device.empty()) return "uses the reserved device name " + in_quotes(device);
  return "";
}

// Letter case as Windows ignores it in names, for the scripts where it matters in practice:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width Latin letters.
char16_t fold_unit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  // 0xF7 is the division sign, which sits among the letters but has no case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not work
  // for it.
  if (c == 0xFF) return 0x178;
  // In these two ranges the even unit stands for both cases: 0x101 becomes 0x100.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1;
  // Here the pairs start on odd units instead: 0x13A becomes 0x139, and 0x139 stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c - ((c & 1) ? 0 : 1);
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3C9)) return c - 0x20;
  // Final sigma shares its capital with ordinary sigma: 0x3C3 - 0x20 is 0x3A3 as well.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // These Cyrillic letters lie 0x50 above their capitals, not 0x20: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

// A key for comparing names, never a name to store. Throws PackError on invalid UTF-8, so names
// should have passed name_problem first.
std::u16string folded(const std::string& utf8_name) {
  std::u16string units = utf8_to_utf16(utf8_name);
  for (char16_t& unit : units) unit = fold_unit(unit);
  return units;
}

// A quick look, not a full validation: the 64-byte DOS header, then the four signature bytes at
// the offset it gives. A file too short for either read yields false.
bool looks_like_pe(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return false;
  }
  // The top byte is widened to unsigned before its shift, since a value of 0x80 or more shifted by
  // 24 would not fit in an int.
  uint32_t pe_offset =
      dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<uint32_t>(dos[63]) << 24;
  char signature[4] = {};
  in.seekg(pe_offset);
  // The explicit length 4 keeps the two zero bytes in the comparison; a plain literal would end
  // after "PE".
  return in.read(signature, sizeof signature) &&
         std::string(signature, 4) == std::string("PE\0\0", 4);
}

std::string describe(const std::filesystem::path& path) { return in_quotes(path_to_utf8(path)); }

// The stored name of a file found below root: its components joined with backslashes. A
// backslash inside a component (possible outside Windows) would change what the name means.
std::string stored_name(const std::filesystem::path& relative,
                        const std::filesystem::path& source) {
  std::string name;
  for (const std::filesystem::path& component : relative) {
    std::string text = path_to_utf8(component);
    // Outside Windows path_to_utf8 returns the raw bytes of the name, which can be anything.
    if (!valid_utf8(text)) throw PackError(describe(source) + ": the name is not valid UTF-8");
    if (text.find('\\') != std::string::npos) {
      // component_problem cannot return "" here, because it refuses a backslash itself.
      throw PackError(describe(source) + ": the name " + component_problem(text));
    }
    if (!name.empty()) name += '\\';
    name += text;
  }
  return name;
}

}  // namespace

// Returns a phrase to follow the name in a message, or "" when the name can be stored. The later
// checks rely on the earlier ones: the name is known to be non-empty and valid UTF-8 before its
// bytes are examined.
std::string name_problem(const std::string& utf8_name) {
  if (utf8_name.empty()) return "is empty";
  std::u16string units;
  try {
    units = utf8_to_utf16(utf8_name);
  } catch (const PackError&) {
    return "is not valid UTF-8";
  }
  // The limit counts UTF-16 units, not bytes: a three-byte character counts as one, a four-byte
  // character as two.
  if (units.size() > MAX_NAME_UNITS) {
    return "is " + std::to_string(units.size()) + " UTF-16 units long, more than " +
           std::to_string(MAX_NAME_UNITS);
  }
  // Without this test a leading backslash would be reported as an empty component, which says less
  // about the mistake.
  if (utf8_name[0] == '\\' || utf8_name[0] == '/') return "is absolute";
  // Catches both `C:\x` and `C:x`. component_problem would refuse the colon too, but with the
  // message about data streams.
  char first = ascii_upper(utf8_name.substr(0, 1))[0];
  if (utf8_name.size() >= 2 && first >= 'A' && first <= 'Z' && utf8_name[1] == ':') {
    return "names a drive";
  }
  for (const std::string& component : split_components(utf8_name)) {
    std::string problem = component_problem(component);
    if (!problem.empty()) return problem;
  }
  return "";
}

// Expects names that already passed name_problem. Every clash is listed, those between files
// before those between a file and a folder.
std::vector<std::string> name_clashes(const std::vector<std::string>& utf8_names) {
  std::vector<std::string> clashes;
  std::map<std::u16string, std::string> files;
  for (const std::string& name : utf8_names) {
    std::u16string key = folded(name);
    // emplace keeps the first name under a key, so "a", "A" and "a" give two clashes, both against
    // the first "a".
    auto [found, inserted] = files.emplace(key, name);
    if (!inserted) {
      clashes.push_back(in_quotes(found->second) + " and " + in_quotes(name) +
                        " are the same file on Windows, where letter case does not count");
    }
  }
  // A file cannot also be a folder of another entry.
  for (const std::string& name : utf8_names) {
    // Looks up each parent folder: for `a\b\c` first `a`, then `a\b`, folded so that a file `A`
    // matches too. This needs a second loop because the map must hold all files first. One clash
    // per name is enough, hence the break.
    for (size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\', at + 1)) {
      auto found = files.find(folded(name.substr(0, at)));
      if (found != files.end()) {
        clashes.push_back(in_quotes(found->second) + " is a file and also a folder of " +
                          in_quotes(name));
        break;
      }
    }
  }
  return clashes;
}

std::vector<InputFile> collect_folder(const std::filesystem::path& root, const std::string& main,
                                      std::vector<std::string>* warnings) {
  namespace fs = std::filesystem;
  std::error_code error;
  // With an error code a missing root comes back as a status instead of an exception, which leaves
  // the message to the lines below. status follows links, so the root itself may be a link to a
  // folder.
  fs::file_status root_status = fs::status(root, error);
  if (!fs::is_directory(root_status)) {
    throw PackError(describe(root) + ": " +
                    (fs::exists(root_status) ? "not a folder" : "no such folder"));
  }

  // The main program may be given with either separator.
  std::string main_name = main;
  std::replace(main_name.begin(), main_name.end(), '/', '\\');
  // Checked before any path is built from it: a drive, a leading separator or ".." could lead
  // outside the root.
  std::string main_problem = name_problem(main_name);
  if (!main_problem.empty()) {
    throw PackError("the main program " + in_quotes(main) + " " + main_problem);
  }
  fs::path main_path = root;
  for (const std::string& component : split_components(main_name)) {
    main_path /= path_from_utf8(component);
  }
  // symlink_status looks at the entry itself, so the link test below can succeed. A link in a
  // parent folder is not seen here, but the walk refuses it.
  fs::file_status main_status = fs::symlink_status(main_path, error);
  if (!fs::exists(main_status)) {
    throw PackError(describe(main_path) + ": the main program does not exist under " +
                    describe(root));
  }
  if (fs::is_symlink(main_status)) {
    throw PackError(describe(main_path) +
                    ": the main program is a symbolic link, not a regular file");
  }
  if (!fs::is_regular_file(main_status)) {
    throw PackError(describe(main_path) + ": the main program is not a regular file");
  }

  std::vector<InputFile> files;
  fs::recursive_directory_iterator walk(root, error);
  // An error ends the loop just as the end of the folder does; the test after the loop tells them
  // apart, so a half-read folder never passes for a complete one.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    fs::file_status status = entry.symlink_status(error);
    if (error) break;
    // Folders add nothing to the list, so an empty folder leaves no trace in the result.
    if (fs::is_directory(status)) continue;
    // Links are refused rather than followed: what they point to may lie outside the folder
    // or change between two builds.
    if (fs::is_symlink(status)) {
      throw PackError(describe(entry.path()) +
                      ": a symbolic link; copy the file it points to into the folder instead");
    }
    if (!fs::is_regular_file(status)) {
      throw PackError(describe(entry.path()) + ": not a regular file");
    }
    std::string name = stored_name(entry.path().lexically_relative(root), entry.path());
    std::string problem = name_problem(name);
    if (!problem.empty()) {
      throw PackError(describe(entry.path()) + ": the name " + in_quotes(name) + " " + problem);
    }
    files.push_back({name, entry.path()});
  }
  if (error) throw PackError(describe(root) + ": cannot read the folder: " + error.message());

  // The walk gives entries in no fixed order. Sorting by the bytes of the names makes the order,
  // and the clash reported first, the same for the same folder.
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const InputFile& file : files) names.push_back(file.name);
  std::vector<std::string> clashes = name_clashes(names);
  if (!clashes.empty()) throw PackError(describe(root) + ": " + clashes.front());

  // On a case-blind file system the main program may be written in another case than the
  // name the walk found; the clash check makes such a match unique.
  auto main_entry = std::find_if(files.begin(), files.end(),
                                 [&](const InputFile& file) { return file.name == main_name; });
  if (main_entry == files.end()) {
    main_entry = std::find_if(files.begin(), files.end(), [&](const InputFile& file) {
      return folded(file.name) == folded(main_name);
    });
  }
  // Possible when the file vanished after the checks above, or when its name differs in the case
  // of a letter that fold_unit leaves alone.
  if (main_entry == files.end()) {
    throw PackError(describe(main_path) + ": the main program was not found in the folder walk");
  }
  // Moves the main program to the front and keeps the others sorted: a, b, main, z becomes main,
  // a, b, z.
  std::rotate(files.begin(), main_entry, main_entry + 1);

  // Only a warning: the list is returned all the same. Without a `warnings` list it goes to
  // standard error.
  if (!looks_like_pe(files.front().source)) {
    std::string warning = describe(files.front().source) +
                          ": the main program does not look like a Windows executable "
                          "(no MZ and PE headers)";
    if (warnings != nullptr) {
      warnings->push_back(warning);
    } else {
      std::fprintf(stderr, "onefile-pack: warning: %s\n", warning.c_str());
    }
  }
  return files;
}

}  // namespace pack
