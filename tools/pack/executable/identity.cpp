// The packed executable as the application's own. Nothing here is fatal about the main
// program: a program whose resources are damaged is packed as one without them, with a
// warning. What the user names (an icon file, a text) is checked and refused with a reason.
#include "executable/identity.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "common/files.h"
#include "common/pack_error.h"
#include "common/text.h"
#include "image/descriptor.h"
#include "image/sha256.h"

namespace pack {

// Settles how a packed executable presents itself and writes that into the launcher stub. Facts
// read from the main program's resources are merged with the command line's choices into one
// identity; from it come the settings, the version strings and numbers, the icons and the
// execution level, which then replace the stub's own resources. The build folder is settled in a
// separate step, because it needs the image's digest. The last functions go the other way: they
// read the identity back from a finished executable and format it as text or JSON.
const char* const EXECUTION_LEVELS[3] = {"asInvoker", "highestAvailable", "requireAdministrator"};

namespace {

constexpr uint32_t LANGUAGE_US_ENGLISH = 0x0409;
constexpr uint32_t TEXT_UNITS = 256;           // as the settings: 255 units and a NUL
constexpr size_t MAX_FOLDER_NAME_UNITS = 200;  // of the default folder's name, before its digits
// An .ico file and an icon group resource share the 6-byte header and the first 12 bytes of each
// entry. They differ in the entry's end: a file entry closes with a 4-byte offset, a group entry
// with a 2-byte image number, hence 16 and 14 bytes.
constexpr uint64_t ICON_HEADER = 6;
constexpr uint64_t ICON_FILE_ENTRY = 16;
constexpr uint64_t ICON_GROUP_ENTRY = 14;
// The index of the certificate table among the PE data directories.
constexpr uint64_t SECURITY_DIRECTORY = 4;

// The comparison is exact, letter case included: "asinvoker" is not a known level.
bool known_level(const std::string& level) {
  return std::find_if(std::begin(EXECUTION_LEVELS), std::end(EXECUTION_LEVELS),
                      [&](const char* known) { return level == known; }) !=
         std::end(EXECUTION_LEVELS);
}

// Where the level attribute's value lies in the first requestedExecutionLevel element. Only
// elements count: a comment, a CDATA section or a processing instruction may mention one.
bool find_level(const std::string& manifest, size_t* begin, size_t* end) {
  static const std::string element = "requestedExecutionLevel";
  // The order matters, since the first opening that matches decides where the skipping ends. Were
  // "<!" tried before "<!--", a comment containing a ">" would end there, and an element named in
  // the rest of the comment would count.
  static const std::pair<const char*, const char*> skipped[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
  for (size_t at = manifest.find('<'); at != std::string::npos; at = manifest.find('<', at)) {
    bool skip = false;
    for (const auto& [open, close] : skipped) {
      if (manifest.compare(at, std::strlen(open), open) != 0) continue;
      size_t found = manifest.find(close, at + std::strlen(open));
      // A comment or section that never closes swallows the rest of the manifest, so nothing after
      // it can be an element.
      if (found == std::string::npos) return false;
      at = found + std::strlen(close);
      skip = true;
      break;
    }
    if (skip) continue;
    // Stepping past the "<" also lets the loop move on: a later continue searches from here and
    // cannot find the same bracket again.
    ++at;
    size_t name_end = manifest.find_first_of(" \t\r\n/>", at);
    if (name_end == std::string::npos) return false;
    std::string name = manifest.substr(at, name_end - at);
    size_t colon = name.find(':');
    // A namespace prefix is ignored, so "asmv3:requestedExecutionLevel" matches as well. A closing
    // tag yields an empty name, because its "/" ends the name at once, and is passed over.
    if ((colon == std::string::npos ? name : name.substr(colon + 1)) != element) continue;
    size_t close = manifest.find('>', name_end);
    if (close == std::string::npos) return false;
    // When no further "level" exists, find returns npos, which is not below `close`, so the loop
    // ends without a separate test.
    for (size_t name_at = manifest.find("level", name_end); name_at < close;
         name_at = manifest.find("level", name_at + 1)) {
      // The word must follow white space to be an attribute's name. This rejects the tail of a
      // longer name, as in "xlevel=".
      if (manifest[name_at - 1] != ' ' && manifest[name_at - 1] != '\t' &&
          manifest[name_at - 1] != '\r' && manifest[name_at - 1] != '\n') {
        continue;
      }
      size_t p = name_at + 5;
      while (p < close && (manifest[p] == ' ' || manifest[p] == '\t')) ++p;
      if (p >= close || manifest[p] != '=') continue;
      ++p;
      while (p < close && (manifest[p] == ' ' || manifest[p] == '\t')) ++p;
      if (p >= close || (manifest[p] != '"' && manifest[p] != '\'')) continue;
      // The value ends at the same kind of quote that opened it, so the other kind may occur
      // inside. A closing quote missing or beyond the tag's ">" means there is no usable value.
      size_t value_end = manifest.find(manifest[p], p + 1);
      if (value_end == std::string::npos || value_end > close) return false;
      *begin = p + 1;
      *end = value_end;
      return true;
    }
    // The first matching element decides: if it has no level attribute, later elements are not
    // consulted.
    return false;
  }
  return false;
}

// Each group names its images by number; the images must be there.
bool icons_of(const std::vector<Resource>& resources, std::vector<Resource>* icons,
              std::string* why) {
  // A set, because several groups, or several entries of one group, may use the same image.
  std::set<uint32_t> used;
  for (const Resource& group : resources) {
    if (!(group.type == ResourceKey{RESOURCE_GROUP_ICON, u""})) continue;
    const Bytes& data = group.data;
    if (data.size() < ICON_HEADER || load_u16(data, 2) != 1) {
      *why = "an icon group without its header";
      return false;
    }
    uint64_t count = load_u16(data, 4);
    // With a count of 2 the group needs 6 + 2 * 14 = 34 bytes. This has to hold before the loop
    // below reads the image numbers, which then lie at offsets 18 and 32.
    if (count == 0 || ICON_HEADER + ICON_GROUP_ENTRY * count > data.size()) {
      *why = "an icon group is empty or cut short";
      return false;
    }
    for (uint64_t i = 0; i < count; ++i)
      used.insert(load_u16(data, ICON_HEADER + ICON_GROUP_ENTRY * i + 12));
    icons->push_back(group);
  }
  std::set<uint32_t> found;
  for (const Resource& image : resources) {
    // Groups can refer to images by number only, so images with a text name are left out, as are
    // numbered ones that no group uses.
    if (image.type == ResourceKey{RESOURCE_ICON, u""} && image.name.text.empty() &&
        used.count(image.name.id)) {
      icons->push_back(image);
      found.insert(image.name.id);
    }
  }
  // `found` receives only numbers that are in `used`, so equal sizes mean equal sets. A program
  // without icon groups has two empty sets and succeeds with no icons.
  if (found.size() != used.size()) {
    *why = "an icon group names an image it does not carry";
    icons->clear();
    return false;
  }
  return true;
}

// Returns the text unchanged, or throws with `what` naming it in the message. The limit counts
// UTF-16 units and not bytes or characters: 255 units pass, 256 do not, and a character outside
// the basic plane takes two.
std::string checked_text(const std::string& value, const std::string& what) {
  std::u16string units;
  try {
    units = utf8_to_utf16(value);
  } catch (const PackError&) {
    throw PackError("the " + what + " is not valid UTF-8");
  }
  if (units.size() + 1 > TEXT_UNITS) {
    throw PackError("the " + what + " " + in_quotes(value) + " is " + std::to_string(units.size()) +
                    " UTF-16 units long; the version information holds at most " +
                    std::to_string(TEXT_UNITS - 1));
  }
  return value;
}

}  // namespace

std::string manifest_execution_level(const std::string& manifest) {
  size_t begin = 0, end = 0;
  return find_level(manifest, &begin, &end) ? manifest.substr(begin, end - begin) : "";
}

// Each kind of fact fails by itself: a damaged version resource costs the version but leaves the
// icons and the level to be read. Only resources that cannot be read at all end the reading early.
ProgramFacts read_program_facts(const Bytes& program, const std::string& label,
                                std::vector<std::string>* warnings) {
  ProgramFacts facts;
  std::vector<Resource> resources;
  std::string why;
  bool headers_read = false;
  if (!read_resources(program,
                      {RESOURCE_ICON, RESOURCE_GROUP_ICON, RESOURCE_VERSION, RESOURCE_MANIFEST},
                      &resources, &why, &headers_read)) {
    // A main program that is no Windows executable has been warned about when it was found.
    if (!headers_read) return facts;
    warnings->push_back(in_quotes(label) + ": its resources cannot be read (" + why +
                        "); packed without its icon, version information and execution level");
    return facts;
  }
  // This has to come before the loops below and icons_of, which would otherwise carry both copies
  // of an icon along.
  for (const std::string& twice : drop_duplicate_resources(&resources)) {
    warnings->push_back(in_quotes(label) + ": its resources hold " + twice +
                        " more than once; the first is kept");
  }
  for (const Resource& resource : resources) {
    // The flag is set only on success, so after a damaged version resource the next one is still
    // tried.
    if (resource.type == ResourceKey{RESOURCE_VERSION, u""} && !facts.has_version) {
      if (decode_version_info(resource.data, &facts.version, &why)) {
        facts.has_version = true;
      } else {
        warnings->push_back(in_quotes(label) + ": its version information is damaged (" + why +
                            "); not used");
      }
    }
    if (resource.type == ResourceKey{RESOURCE_MANIFEST, u""} && facts.execution_level.empty()) {
      std::string level =
          manifest_execution_level(std::string(resource.data.begin(), resource.data.end()));
      // An unknown level is dropped here with a warning. If it were passed on, resolve_identity
      // would refuse it with an error, although the user did not choose it.
      if (!level.empty() && !known_level(level)) {
        warnings->push_back(in_quotes(label) +
                            ": its manifest asks for the unknown execution level " +
                            in_quotes(level) + "; not used");
      } else {
        facts.execution_level = level;
      }
    }
  }
  if (!icons_of(resources, &facts.icons, &why)) {
    warnings->push_back(in_quotes(label) + ": its icons are damaged (" + why +
                        "); packed without its icon");
  }
  return facts;
}

// "apps\{My}Tool.EXE" becomes "MyTool": the folder goes first, then the ending in any ASCII letter
// case, then the braces. Both kinds of slash separate folders. A name that is just ".exe" becomes
// empty.
std::string program_base_name(const std::string& main_name) {
  size_t slash = main_name.find_last_of("\\/");
  std::string name = slash == std::string::npos ? main_name : main_name.substr(slash + 1);
  if (name.size() >= 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  // The name goes into the default directory template, where a brace left in it would be read as
  // the start or end of a placeholder.
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '{' || c == '}'; }),
             name.end());
  return name;
}

std::string image_digest_text(ByteSource* image) {
  Sha256 digest;
  for_each_piece(image, [&](const uint8_t* data, size_t length) { digest.update(data, length); });
  std::array<uint8_t, 32> value = digest.finish();
  // Eight of the 32 digest bytes, two digits each, give the 16 digits.
  return hex_digits(value.data(), 8);
}

std::string image_digest_text(const Bytes& image) {
  MemorySource source(image);
  return image_digest_text(&source);
}

std::string default_template(const std::string& name, const std::string& digest_text) {
  // A name is made a folder's name: what Windows refuses in one becomes '_'.
  std::string folder;
  for (char c : name) {
    if (c == '{' || c == '}') continue;
    bool refused = static_cast<unsigned char>(c) < 32 ||
                   std::string("<>:\"/\\|?*%$").find(c) != std::string::npos;
    folder += refused ? '_' : c;
  }
  // With its '-' and 16 digits the name stays within the 255 units of a component.
  std::u16string units = utf8_to_utf16(folder);
  if (units.size() > MAX_FOLDER_NAME_UNITS) {
    units.resize(MAX_FOLDER_NAME_UNITS);
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    folder = utf16_to_utf8(units);
  }
  while (!folder.empty() && (folder.back() == '.' || folder.back() == ' ')) folder.pop_back();
  if (folder.empty()) folder = "app";
  return "{CACHE_DIR}\\onefile\\" + folder + "-" + digest_text;
}

namespace {

// Where the placeholder starts, in any letter case as template keys are read, or npos.
size_t build_placeholder_at(const std::string& directory_template) {
  // Only ASCII letters are folded, one byte for one byte, so a position found in the folded copy
  // is valid in the original text too.
  std::string folded = directory_template;
  for (char& c : folded) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return folded.find(BUILD_PLACEHOLDER);
}

}  // namespace

// An empty template counts because settle_build_folder turns it into the default. A placeholder in
// the wrong place counts as well; it is settle_build_folder that refuses it.
bool template_names_build(const std::string& directory_template) {
  return directory_template.empty() ||
         build_placeholder_at(directory_template) != std::string::npos;
}

std::string default_application_id(const Settings& settings, const std::string& main_name) {
  std::string id = settings.company + "/" + settings.product + "/" + main_name;
  // Too long for its field: its digest names it as well.
  if (utf8_to_utf16(id).size() >= TEXT_SETTING_UNITS) {
    Sha256 digest;
    digest.update(reinterpret_cast<const uint8_t*>(id.data()), id.size());
    std::array<uint8_t, 32> sum = digest.finish();
    id = "sha256:" + hex_digits(sum.data(), sum.size());
  }
  return id;
}

void settle_build_folder(Settings* settings, const std::string& main_name,
                         const std::string& digest_text) {
  if (settings->application_id.empty()) {
    settings->application_id = default_application_id(*settings, main_name);
  }
  std::string& text = settings->directory_template;
  if (text.empty()) {
    text = default_template(
        settings->display_name.empty() ? program_base_name(main_name) : settings->display_name,
        digest_text);
    settings->options |= DESCRIPTOR_OPTION_BUILD_FOLDER;
    return;
  }
  size_t at = build_placeholder_at(text);
  if (at == std::string::npos) return;
  size_t length = sizeof BUILD_PLACEHOLDER - 1;
  if (at + length != text.size()) {
    throw PackError("the directory template " + in_quotes(text) + " has " + BUILD_PLACEHOLDER +
                    " before its end; it must end the last folder's name");
  }
  // Without a name in front, every folder of 16 hexadecimal digits beside it would look like
  // a build: the application's own caches among them.
  if (at == 0 || text[at - 1] == '\\' || text[at - 1] == '/') {
    throw PackError("the directory template " + in_quotes(text) + " has " + BUILD_PLACEHOLDER +
                    " as the whole name of its last folder; put the application's name in "
                    "front of it, for example MyApp-" +
                    BUILD_PLACEHOLDER);
  }
  text.replace(at, length, digest_text);
  settings->options |= DESCRIPTOR_OPTION_BUILD_FOLDER;
}

// Turns the file's table of offsets into a group resource that names its images by number, with
// one image resource for each distinct stretch of bytes. The group comes first in the result.
std::vector<Resource> icons_from_file(const Bytes& file) {
  if (file.size() < ICON_HEADER || load_u16(file, 0) != 0 || load_u16(file, 2) != 1) {
    throw PackError("not an icon file (no icon header)");
  }
  uint64_t count = load_u16(file, 4);
  if (count == 0) throw PackError("an icon file without images");
  // Images may start only behind the entry table: with 2 entries that is at 6 + 2 * 16 = 38.
  uint64_t images_start = ICON_HEADER + ICON_FILE_ENTRY * count;
  if (images_start > file.size()) throw PackError("the icon file is cut short");
  Resource group{{RESOURCE_GROUP_ICON, u""}, {1, u""}, LANGUAGE_US_ENGLISH, 0, {}};
  // The header is taken over with its count. That stays right because the loop adds one group
  // entry for every file entry, even where two of them share an image.
  group.data.assign(file.begin(), file.begin() + ICON_HEADER);
  std::vector<Resource> icons;
  // Entries that name the same bytes share one image, and images that overlap otherwise are
  // refused: what the file becomes is never larger than the file.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> image_ids;
  uint64_t image_bytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t entry = ICON_HEADER + ICON_FILE_ENTRY * i;
    uint64_t size = load_u32(file, entry + 8), offset = load_u32(file, entry + 12);
    std::string which = "image " + std::to_string(i + 1) + " of the icon file";
    // The order of the tests matters: `file.size() - offset` would wrap around if the offset were
    // not checked first. At least 8 bytes are required so that the 4-byte look at the image's
    // start below stays inside it.
    if (size < 8 || offset < images_start || offset > file.size() || size > file.size() - offset) {
      throw PackError(which + " lies outside the file");
    }
    static const uint8_t png_signature[4] = {0x89, 'P', 'N', 'G'};
    bool png = std::equal(png_signature, png_signature + 4, file.begin() + offset);
    if (!png && load_u32(file, offset) != 40) {
      throw PackError(which + " is neither a PNG image nor a bitmap");
    }
    // Numbers start at 1 and follow the order of first use, which works because the group is kept
    // out of `icons` until the end. If entries 1 and 3 name the same bytes, the three entries get
    // the numbers 1, 2 and 1.
    auto [known, added] =
        image_ids.emplace(std::make_pair(offset, size), static_cast<uint32_t>(icons.size() + 1));
    uint32_t id = known->second;
    if (added) {
      image_bytes += size;
      // The distinct images together may not be larger than what follows the table. In a file of
      // 1000 bytes with two entries that is 962, so two different stretches of 500 bytes are
      // refused at the second.
      if (image_bytes > file.size() - images_start) {
        throw PackError(which + " overlaps another image");
      }
      Resource image{{RESOURCE_ICON, u""}, {id, u""}, LANGUAGE_US_ENGLISH, 0, {}};
      image.data.assign(file.begin() + offset, file.begin() + offset + size);
      icons.push_back(std::move(image));
    }
    // The first 12 bytes of the entry are the same in both formats. In place of the file offset
    // comes the image's number, low byte first.
    group.data.insert(group.data.end(), file.begin() + entry, file.begin() + entry + 12);
    group.data.push_back(static_cast<uint8_t>(id));
    group.data.push_back(static_cast<uint8_t>(id >> 8));
  }
  icons.insert(icons.begin(), std::move(group));
  return icons;
}

Identity resolve_identity(const Choices& choices, const ProgramFacts& program,
                          const std::string& main_name, const std::string& output_name,
                          std::vector<std::string>* warnings) {
  const VersionInfo& own = program.version;
  bool has = program.has_version;
  std::string base = program_base_name(main_name);
  // A text of the main program's that its field cannot hold is cut, not refused: the user
  // did not choose it and may not be able to change it.
  auto fitted = [&](const std::string& text, const char* key, size_t limit) {
    std::u16string units = utf8_to_utf16(text);
    if (units.size() <= limit) return text;
    warnings->push_back(in_quotes(main_name) + ": its " + key + " is " +
                        std::to_string(units.size()) +
                        " UTF-16 units long, more than the settings hold; cut to its first " +
                        std::to_string(limit));
    units.resize(limit);
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    return utf16_to_utf8(units);
  };
  const size_t text_limit = TEXT_SETTING_UNITS - 1;
  Settings unnamed;
  // The product is also the display name, and the progress text is made of it.
  const size_t product_limit = text_limit - utf8_to_utf16(shown_progress_text(unnamed)).size();
  auto own_text = [&](const char* key, size_t limit) {
    return has ? fitted(own.text(key), key, limit) : std::string();
  };
  // The main program's version text for `key`: its text, or its numbers; "" for none.
  auto own_version = [&](const char* key, uint64_t numbers) {
    std::string text = own_text(key, text_limit);
    if (!text.empty() || !has || !own.has_fixed) return text;
    return version_numbers_text(numbers);
  };
  // What the command line gives is taken as it is; the main program's texts only fill in.
  auto chosen_or = [](const std::optional<std::string>& chosen, const auto& fill) {
    return chosen ? *chosen : fill();
  };
  // One version given alone stands for all three when the main program names none.
  // (A text that is no UTF-8 is refused with the settings, without a warning before it.)
  std::string fallback_version = choices.version.value_or("0.0.0.0");
  try {
    utf8_to_utf16(fallback_version);
  } catch (const PackError&) {
    fallback_version = "0.0.0.0";
  }

  Identity identity;
  Settings& s = identity.settings;
  s.directory_template = choices.directory_template.value_or("");
  s.company = chosen_or(choices.company, [&] { return own_text("CompanyName", text_limit); });
  s.product = chosen_or(choices.product, [&] {
    std::string text = own_text("ProductName", product_limit);
    return text.empty() ? fitted(base, "name without .exe", product_limit) : text;
  });
  s.file_version = chosen_or(choices.file_version, [&] {
    std::string text = own_version("FileVersion", own.file_version);
    return text.empty() ? fallback_version : text;
  });
  s.product_version = chosen_or(choices.product_version, [&] {
    std::string text = own_version("ProductVersion", own.product_version);
    return text.empty() ? fallback_version : text;
  });
  s.version = choices.version.value_or(s.file_version);
  // The launcher's windows and the default folder go by what the packer said: the product
  // given, else the output's name; never by the main program's version information, which an
  // interpreter shares with every application built on it.
  if (choices.product) {
    s.display_name = *choices.product;
  } else {
    std::u16string units = utf8_to_utf16(program_base_name(output_name));
    if (units.size() > product_limit) units.resize(product_limit);
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    s.display_name = utf16_to_utf8(units);
  }
  if (s.display_name.empty()) s.display_name = base;
  if (choices.app_id || (choices.company && choices.product)) {
    s.options |= DESCRIPTOR_OPTION_IDENTITY_GIVEN;
  }
  s.progress_text = choices.progress_text.value_or("");
  if (choices.no_progress_window) s.options |= DESCRIPTOR_OPTION_NO_PROGRESS_WINDOW;

  auto numbers = [&](const std::string& text, bool chosen, uint64_t own_numbers,
                     const std::string& what) -> uint64_t {
    uint64_t value = 0;
    if (parse_version_numbers(text, &value)) return value;
    // A program's own text such as "2.1 (beta)" goes with its own numbers.
    if (!chosen && has && own.has_fixed) return own_numbers;
    std::string warning = "the " + what + " " + in_quotes(text) +
                          " is not of the form a.b.c.d (one to four numbers, each at most "
                          "65535); the version information shows the text, and 0.0.0.0 as its "
                          "numbers";
    if (std::find(warnings->begin(), warnings->end(), warning) == warnings->end()) {
      warnings->push_back(warning);
    }
    return 0;
  };
  VersionInfo& v = identity.version;
  v.has_fixed = true;
  // A version that stands for the others is named as the user gave it.
  auto what = [&](const std::optional<std::string>& given, const std::string& text,
                  const char* own_name) {
    return !given && choices.version && text == *choices.version ? "version" : own_name;
  };
  v.file_version = numbers(s.file_version, choices.file_version.has_value(), own.file_version,
                           what(choices.file_version, s.file_version, "file version"));
  v.product_version =
      numbers(s.product_version, choices.product_version.has_value(), own.product_version,
              what(choices.product_version, s.product_version, "product version"));
  // The main program's own description and notice stay unless the command line gives others.
  std::string description =
      choices.description ? checked_text(*choices.description, "description")
                          : checked_text(own_text("FileDescription", text_limit), "description");
  if (description.empty()) description = checked_text(s.product, "description");
  std::string copyright = checked_text(
      choices.copyright ? *choices.copyright : own_text("LegalCopyright", text_limit), "copyright");
  v.strings = {{"CompanyName", s.company},      {"FileDescription", description},
               {"FileVersion", s.file_version}, {"InternalName", base},
               {"LegalCopyright", copyright},   {"OriginalFilename", output_name},
               {"ProductName", s.product},      {"ProductVersion", s.product_version}};

  if (choices.no_icon) {
  } else if (!choices.icon_file.empty()) {
    try {
      identity.icons = icons_from_file(read_whole_file(path_from_utf8(choices.icon_file)));
    } catch (const PackError& error) {
      std::string reason = error.what();
      // Errors of reading name the file already.
      throw PackError(reason.find(choices.icon_file) == std::string::npos
                          ? in_quotes(choices.icon_file) + ": " + reason
                          : reason);
    }
  } else {
    identity.icons = program.icons;
  }
  identity.execution_level = choices.execution_level.value_or(program.execution_level);
  if (!identity.execution_level.empty() && !known_level(identity.execution_level)) {
    throw PackError("the execution level " + in_quotes(identity.execution_level) +
                    " is none of asInvoker, highestAvailable, requireAdministrator");
  }
  return identity;
}

// The stub's icons and version information are dropped even if the identity brings no icons, so
// nothing of the launcher's own shows through. Its other resources are carried over.
Bytes dress_stub(const Bytes& stub, const Identity& identity) {
  std::vector<Resource> resources;
  std::string why;
  if (!read_resources(stub, {}, &resources, &why)) {
    throw PackError("the stub's resources cannot be read: " + why);
  }
  std::vector<Resource> kept;
  // With no level to set there is nothing that could be missed, so the check after the loop passes
  // at once.
  bool level_set = identity.execution_level.empty();
  for (Resource& resource : resources) {
    if (resource.type.text.empty() &&
        (resource.type.id == RESOURCE_ICON || resource.type.id == RESOURCE_GROUP_ICON ||
         resource.type.id == RESOURCE_VERSION)) {
      continue;
    }
    if (resource.type == ResourceKey{RESOURCE_MANIFEST, u""} && !identity.execution_level.empty()) {
      std::string manifest(resource.data.begin(), resource.data.end());
      size_t begin = 0, end = 0;
      if (find_level(manifest, &begin, &end)) {
        // Only the characters between the quotes are exchanged, so the rest of the manifest keeps
        // its exact bytes. The new level may be longer or shorter than the old one.
        manifest.replace(begin, end - begin, identity.execution_level);
        resource.data.assign(manifest.begin(), manifest.end());
        level_set = true;
      }
    }
    kept.push_back(std::move(resource));
  }
  // Without this the packed program would silently run at another level than the one asked for.
  if (!level_set) throw PackError("the stub's manifest names no execution level to set");
  kept.push_back({{RESOURCE_VERSION, u""},
                  {1, u""},
                  LANGUAGE_US_ENGLISH,
                  0,
                  encode_version_info(identity.version)});
  kept.insert(kept.end(), identity.icons.begin(), identity.icons.end());
  return with_resources(stub, std::move(kept));
}

// Reads as much as it can: a failure is noted in `problem` and not thrown, and what was read
// before it is kept.
ShownIdentity read_shown_identity(const Bytes& executable) {
  ShownIdentity shown;
  PeLayout layout;
  std::string why;
  if (read_pe_layout(executable, &layout, &why)) {
    // These are the offsets of the 64-bit optional header: the number of directories at 108 and
    // the directories from 112 on, 8 bytes each. The certificate entry is thus at 112 + 8 * 4 =
    // 144, with its size 4 bytes further.
    uint64_t count_at = layout.optional + 108;
    uint64_t entry = layout.optional + 112 + 8 * SECURITY_DIRECTORY;
    // An entry counts only if the header declares more than 4 directories and is long enough to
    // hold it. A size other than zero means that a signature is present; whether it is valid is
    // not examined.
    shown.signed_file = load_u32(executable, count_at) > SECURITY_DIRECTORY &&
                        entry + 8 <= layout.optional + layout.optional_size &&
                        load_u32(executable, entry + 4) != 0;
  }
  std::vector<Resource> resources;
  if (!read_resources(executable, {RESOURCE_GROUP_ICON, RESOURCE_VERSION, RESOURCE_MANIFEST},
                      &resources, &why)) {
    shown.problem = "the resources cannot be read: " + why;
    return shown;
  }
  for (const Resource& resource : resources) {
    if (resource.type.id == RESOURCE_GROUP_ICON) shown.icon = true;
    if (resource.type.id == RESOURCE_VERSION && !shown.has_version) {
      shown.has_version = decode_version_info(resource.data, &shown.version, &why);
      if (!shown.has_version) shown.problem = "the version information is damaged: " + why;
    }
    if (resource.type.id == RESOURCE_MANIFEST && shown.execution_level.empty()) {
      // The level is reported as the manifest has it, even if it is none of the known ones.
      shown.execution_level =
          manifest_execution_level(std::string(resource.data.begin(), resource.data.end()));
    }
  }
  return shown;
}

// `quote` has to return a complete literal with its quotation marks, since its result is placed
// directly into the JSON as key or value.
std::string format_shown_identity(const ShownIdentity& shown, bool json,
                                  std::string (*quote)(const std::string&)) {
  const VersionInfo& v = shown.version;
  std::string out;
  if (json) {
    // The JSON is a fragment that starts with a comma: the caller must have an object open with at
    // least one member in it, and has to close that object itself.
    out += ",\n  \"identity\": {\"version_information\": ";
    if (shown.has_version) {
      out += "{\"strings\": {";
      std::set<std::string> seen;
      for (const auto& [key, value] : v.strings) {
        // A key may occur more than once in the version strings, but a JSON object should not
        // repeat one, so the first value is kept. The plain text below lists them all.
        if (!seen.insert(key).second) continue;
        // The key was inserted just before, so the set's size is 1 for the first member and the
        // comma starts with the second.
        out += std::string(seen.size() > 1 ? ", " : "") + quote(key) + ": " + quote(value);
      }
      out += "}";
      if (v.has_fixed) {
        out += ", \"file_version_numbers\": " + quote(version_numbers_text(v.file_version)) +
               ", \"product_version_numbers\": " + quote(version_numbers_text(v.product_version));
      }
      out += "}";
    } else {
      out += "null";
    }
    out += std::string(", \"icon\": ") + (shown.icon ? "true" : "false");
    out += ", \"execution_level\": " +
           (shown.execution_level.empty() ? std::string("null") : quote(shown.execution_level));
    out += std::string(", \"signed\": ") + (shown.signed_file ? "true" : "false");
    out += ", \"problem\": " + (shown.problem.empty() ? std::string("null") : quote(shown.problem));
    return out + "}";
  }
  if (shown.has_version) {
    out += "version information:\n";
    for (const auto& [key, value] : v.strings)
      out += "  " + quote(key) + ": " + quote(value) + "\n";
    if (v.has_fixed) {
      out += "  file version numbers: " + version_numbers_text(v.file_version) + "\n";
      out += "  product version numbers: " + version_numbers_text(v.product_version) + "\n";
    }
  } else {
    out += "version information: none\n";
  }
  out += std::string("icon: ") + (shown.icon ? "yes" : "none") + "\n";
  out += "execution level: " +
         (shown.execution_level.empty() ? std::string("not named") : quote(shown.execution_level)) +
         "\n";
  out += std::string("signature: ") + (shown.signed_file ? "present" : "none") + "\n";
  if (!shown.problem.empty()) out += "resource problem: " + quote(shown.problem) + "\n";
  return out;
}

}  // namespace pack
