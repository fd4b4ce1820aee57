// Gathering an application folder into the list of files to pack, with every check of the
// names that the launcher will hand to Windows unchanged.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/image.h"
#include "image/image_format.h"
#include "image/reserved_names.h"
#include "image/upcase.h"

namespace pack {

namespace {

constexpr size_t MAX_COMPONENT_UNITS = 255;  // NTFS, FAT and exFAT alike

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

bool valid_utf8(const std::string& text) {
  try {
    utf8_to_utf16(text);
    return true;
  } catch (const PackError&) {
    return false;
  }
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Device names take the whole name whatever follows the first dot, and spaces before that
// dot do not count either ("nul .txt" is the device).
std::string reserved_device(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::string upper = ascii_upper(base);
  static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : fixed) {
    if (upper == name) return base;
  }
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    std::string tail = upper.substr(3);
    // Port numbers are the digits 0 to 9 and the superscript digits one to three.
    if ((tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\xC2\xB9" ||
        tail == "\xC2\xB2" || tail == "\xC2\xB3") {
      return base;
    }
  }
  return "";
}

std::string component_problem(const std::string& component) {
  if (component.empty()) return "has an empty component";
  if (component == "." || component == "..") return "has a " + in_quotes(component) + " component";
  for (unsigned char c : component) {
    if (c == ':') return "contains ':' (which would name an alternate data stream)";
    if (c < 32) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return std::string("contains the control character ") + code;
    }
    if (std::string("<>\"/\\|?*").find(static_cast<char>(c)) != std::string::npos) {
      return "contains " + in_quotes(std::string(1, static_cast<char>(c))) +
             ", which Windows forbids in names";
    }
  }
  if (component.back() == '.' || component.back() == ' ') {
    return "has a component ending in a dot or a space (" + in_quotes(component) + ")";
  }
  std::string device = reserved_device(component);
  if (!device.empty()) return "uses the reserved device name " + in_quotes(device);
  size_t units = utf8_to_utf16(component).size();
  if (units > MAX_COMPONENT_UNITS) {
    return "has a component of " + std::to_string(units) + " UTF-16 units, more than the " +
           std::to_string(MAX_COMPONENT_UNITS) + " Windows allows";
  }
  return "";
}

// A name as Windows compares it, unit by unit, with the backslash made the lowest unit: sorted
// by these keys, whatever lies inside a folder comes right after a file of the folder's name.
std::u16string comparison_key(const std::string& utf8_name) {
  std::u16string units = utf8_to_utf16(utf8_name);
  for (char16_t& unit : units) unit = unit == u'\\' ? 0 : upcase_unit(unit);
  return units;
}

bool looks_like_pe(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return false;
  }
  uint32_t pe_offset =
      dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<uint32_t>(dos[63]) << 24;
  char signature[4] = {};
  in.seekg(pe_offset);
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
    if (!valid_utf8(text)) throw PackError(describe(source) + ": the name is not valid UTF-8");
    if (text.find('\\') != std::string::npos) {
      throw PackError(describe(source) + ": the name " + component_problem(text));
    }
    if (!name.empty()) name += '\\';
    name += text;
  }
  return name;
}

// A name below root for matching only: its components joined with backslashes, unchecked.
std::string loose_name(const std::filesystem::path& relative) {
  std::string name;
  for (const std::filesystem::path& component : relative) {
    if (!name.empty()) name += '\\';
    name += path_to_utf8(component);
  }
  return name;
}

}  // namespace

std::string name_problem(const std::string& utf8_name) {
  if (utf8_name.empty()) return "is empty";
  std::u16string units;
  try {
    units = utf8_to_utf16(utf8_name);
  } catch (const PackError&) {
    return "is not valid UTF-8";
  }
  if (units.size() > MAX_NAME_UNITS) {
    return "is " + std::to_string(units.size()) + " UTF-16 units long, more than " +
           std::to_string(MAX_NAME_UNITS);
  }
  if (utf8_name[0] == '\\' || utf8_name[0] == '/') return "is absolute";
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

std::vector<std::string> name_clashes(const std::vector<std::string>& utf8_names) {
  std::vector<std::u16string> keys;
  keys.reserve(utf8_names.size());
  for (const std::string& name : utf8_names) keys.push_back(comparison_key(name));
  std::vector<size_t> order(utf8_names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  // Neighbours in that order are enough: equal keys sit together, and a file's key is followed
  // by the keys of its contents when it is also used as a folder.
  std::vector<std::pair<size_t, std::string>> found;  // by the table place of the later name
  size_t first_equal = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    const std::u16string& before = keys[order[i - 1]];
    const std::u16string& key = keys[order[i]];
    if (key == before) {
      found.emplace_back(order[i], in_quotes(utf8_names[order[first_equal]]) + " and " +
                                       in_quotes(utf8_names[order[i]]) +
                                       " are the same file on Windows, where letter case does not "
                                       "count");
      continue;
    }
    first_equal = i;
    if (key.size() > before.size() && key[before.size()] == 0 &&
        key.compare(0, before.size(), before) == 0) {
      found.emplace_back(order[i], in_quotes(utf8_names[order[i - 1]]) +
                                       " is a file and also a folder of " +
                                       in_quotes(utf8_names[order[i]]));
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> clashes;
  for (auto& clash : found) clashes.push_back(std::move(clash.second));
  return clashes;
}

std::vector<InputFile> collect_folder(const std::filesystem::path& root, const std::string& main,
                                      std::vector<std::string>* warnings,
                                      const Exclusions* exclusions, LeftOut* left_out) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::file_status root_status = fs::status(root, error);
  if (!fs::is_directory(root_status)) {
    throw PackError(describe(root) + ": " +
                    (fs::exists(root_status) ? "not a folder" : "no such folder"));
  }

  // The main program may be given with either separator.
  std::string main_name = main;
  std::replace(main_name.begin(), main_name.end(), '/', '\\');
  std::string main_problem = name_problem(main_name);
  if (!main_problem.empty()) {
    throw PackError("the main program " + in_quotes(main) + " " + main_problem);
  }
  if (exclusions != nullptr) {
    if (const std::string* pattern = exclusions->excluding(main_name)) {
      throw PackError("the main program " + in_quotes(main) + " cannot be left out, but the " +
                      "exclude pattern " + in_quotes(*pattern) + " matches it");
    }
  }
  fs::path main_path = root;
  for (const std::string& component : split_components(main_name)) {
    main_path /= path_from_utf8(component);
  }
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
  // Every file the launcher could not unpack is named in one run, not one per run.
  std::vector<std::string> problems;
  fs::recursive_directory_iterator walk(root, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    fs::file_status status = entry.symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) continue;
    // Left-out files are not checked: a build folder may hold names that Windows refuses.
    std::string loose =
        exclusions != nullptr ? loose_name(entry.path().lexically_relative(root)) : "";
    const std::string* excluded_by = exclusions != nullptr ? exclusions->excluding(loose) : nullptr;
    if (excluded_by != nullptr) {
      if (left_out != nullptr) {
        left_out->named.emplace_back(loose, *excluded_by);
        left_out->files += 1;
        if (fs::is_regular_file(status)) left_out->bytes += entry.file_size(error);
        error.clear();
      }
      continue;
    }
    // Links are refused rather than followed: what they point to may lie outside the folder
    // or change between two builds.
    if (fs::is_symlink(status)) {
      problems.push_back(describe(entry.path()) +
                         ": a symbolic link; copy the file it points to into the folder instead");
      continue;
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(describe(entry.path()) + ": not a regular file");
      continue;
    }
    std::string name;
    try {
      name = stored_name(entry.path().lexically_relative(root), entry.path());
    } catch (const PackError& bad) {
      problems.push_back(bad.what());
      continue;
    }
    std::string problem = name_problem(name);
    if (!problem.empty()) {
      problems.push_back(describe(entry.path()) + ": the name " + in_quotes(name) + " " + problem);
      continue;
    }
    if (comparison_key(name) == comparison_key(RECORD_FILE_NAME) ||
        comparison_key(name) == comparison_key(FLUSH_MARKER_NAME)) {
      problems.push_back(describe(entry.path()) + ": the name " + in_quotes(name) +
                         " is one the launcher keeps for its own files in the folder; rename the "
                         "file");
      continue;
    }
    files.push_back({name, entry.path()});
  }
  if (error) throw PackError(describe(root) + ": cannot read the folder: " + error.message());

  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const InputFile& file : files) names.push_back(file.name);
  for (const std::string& clash : name_clashes(names)) {
    problems.push_back(describe(root) + ": " + clash);
  }
  if (!problems.empty()) {
    // In the order of the names, not the order the folder happens to list them in.
    std::sort(problems.begin(), problems.end());
    std::string all = problems.front();
    for (size_t i = 1; i < problems.size(); ++i) all += "\n" + problems[i];
    throw PackError(all);
  }

  // On a case-blind file system the main program may be written in another case than the
  // name the walk found; the clash check makes such a match unique.
  auto main_entry = std::find_if(files.begin(), files.end(),
                                 [&](const InputFile& file) { return file.name == main_name; });
  if (main_entry == files.end()) {
    main_entry = std::find_if(files.begin(), files.end(), [&](const InputFile& file) {
      return comparison_key(file.name) == comparison_key(main_name);
    });
  }
  if (main_entry == files.end()) {
    throw PackError(describe(main_path) + ": the main program was not found in the folder walk");
  }
  std::rotate(files.begin(), main_entry, main_entry + 1);

  if (!looks_like_pe(files.front().source)) {
    std::string warning = describe(files.front().source) +
                          ": the main program does not look like a Windows executable "
                          "(no MZ and PE headers)";
    if (warnings != nullptr) {
      warnings->push_back(warning);
    } else {
      std::fprintf(stderr, "onefile-pack: warning: %s\n", printable(warning).c_str());
    }
  }
  return files;
}

}  // namespace pack
