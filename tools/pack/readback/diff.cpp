// What changed between two builds, from their tables alone: files are matched by name as
// Windows matches them (letter case ignored), and compared by size and checksum, which is
// what the launcher compares when it decides whether to write a file. The first start of the
// new build is modelled on what the launcher does with the old build's folder: with a template
// that names the build, it takes the old folder over, keeping the unchanged files, writing the
// changed and added ones and deleting the files the new table does not hold; with a fixed
// template it writes the changed and added files into the one folder.
#include <cstdio>
#include <map>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/descriptor.h"
#include "image/upcase.h"
#include "paths/template_scan.h"
#include "readback/readback.h"

namespace pack {

namespace {

// Folds a name unit by unit, one unit in and one out, so the length stays as it was. "App.exe" and
// "APP.EXE" both give "APP.EXE" and meet under one key in diff_images.
std::u16string folded(const std::string& name) {
  std::u16string units = utf8_to_utf16(name);
  for (char16_t& unit : units) unit = upcase_unit(unit);
  return units;
}

// The folder a template names once packing has fixed its settings, in a form to compare:
// literal text and the fixed values upper-cased, every other key as a marker of its own.
// False when the template makes a new folder on every start.
bool fixed_folder(const Settings& settings, std::u16string* folder) {
  // The scanner reads zero-terminated text through a moving pointer into `text`, so `text` has to
  // stay alive and unchanged until the loop below has returned.
  std::u16string units = utf8_to_utf16(settings.directory_template);
  std::basic_string<Utf16> text(units.begin(), units.end());
  const Utf16* cursor = text.c_str();
  // A setting's value goes in folded, just as literal text does. A key whose value is "Foo" and a
  // template that spells out "foo" therefore give the same units and count as one folder.
  auto value = [&](const std::string& utf8) {
    for (char16_t unit : folded(utf8)) folder->push_back(unit);
  };
  // One token is taken per pass. `continue` goes straight to the next token, while the `break` of
  // the key case leaves the first switch and reaches the second one, which looks at the key.
  for (;;) {
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::end:
        return true;
      case TemplateTokenKind::literal:
        folder->push_back(upcase_unit(static_cast<char16_t>(token.unit)));
        continue;
      case TemplateTokenKind::key:
        break;
      default:  // a template the launcher refuses: compared as it is written
        // The zero unit sets the marker apart from ordinary text: descriptor_text ends a setting
        // at its first zero, so no setting read from an executable holds one.
        folder->push_back(0);
        folder->push_back(static_cast<char16_t>(token.kind));
        continue;
    }
    switch (token.key) {
      case TemplateKey::company:
        value(settings.company);
        break;
      case TemplateKey::product:
        value(settings.product);
        break;
      case TemplateKey::version:
        value(settings.version);
        break;
      case TemplateKey::file_version:
        value(settings.file_version);
        break;
      case TemplateKey::product_version:
        value(settings.product_version);
        break;
      case TemplateKey::random:
      case TemplateKey::time:
      case TemplateKey::time_us:
      case TemplateKey::pid:
        // The folder is left half built here. The caller has to test the result before it compares
        // the two strings.
        return false;
      default:
        folder->push_back(0);
        // The value of this key is not fixed by packing, so the key itself is compared. Adding
        // 0x100 keeps keys apart from the token kinds written above: key number 5 gives the units
        // 0 and 0x105, token kind 5 gives 0 and 5.
        folder->push_back(static_cast<char16_t>(0x100 + static_cast<int>(token.key)));
        break;
    }
  }
}

// Pads to eight lower-case digits, so 0x1a becomes "0000001a". Twelve bytes hold them and the
// terminator.
std::string checksum_text(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Picks the noun by the number: 1 gives "1 file", while 0 and 2 give "0 files" and "2 files".
std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The 16 digits of the build that end the folder of a template naming the build.
constexpr size_t BUILD_DIGITS = 16;

// Takes the subsystem number of the PE optional header, where 2 is a windowed program and 3 a
// console program.
const char* stub_name(uint16_t subsystem) {
  switch (subsystem) {
    case 2:
      return "the window (GUI) stub";
    case 3:
      return "the console stub";
    default:
      return "a stub of an unknown subsystem";
  }
}

// Why two builds are not of one application, or "": another main program, or another
// application id (or, for executables packed before the id, another company or product).
std::string other_application(const LoadedImage& old_image, const ImageListing& old_listing,
                              const LoadedImage& new_image, const ImageListing& new_listing) {
  // The first entry of a table is the main program. With an empty table on either side there is
  // nothing to compare, and the settings below decide alone.
  if (!old_listing.entries.empty() && !new_listing.entries.empty() &&
      folded(old_listing.entries[0].name) != folded(new_listing.entries[0].name)) {
    return "the main programs differ: " + in_quotes(old_listing.entries[0].name) + " and " +
           in_quotes(new_listing.entries[0].name);
  }
  // A bare image carries no settings, so for a pair with one in it the main program's name is the
  // sole test.
  if (old_image.from_executable && new_image.from_executable) {
    const Settings& a = old_image.settings;
    const Settings& b = new_image.settings;
    // The id is what the launcher goes by, where both carry one.
    if (!a.application_id.empty() && !b.application_id.empty()) {
      // Equal ids settle the question here: a company or product renamed between the builds does
      // not make them two applications.
      if (a.application_id == b.application_id) return "";
      return "the application ids differ: " + in_quotes(a.application_id) + " and " +
             in_quotes(b.application_id);
    }
    // Reached when at least one side has no id. Letter case is ignored, so "Acme" and "ACME" are
    // one company.
    if (folded(a.company) != folded(b.company) || folded(a.product) != folded(b.product)) {
      return "the company or the product differs: " + in_quotes(a.company) + ", " +
             in_quotes(a.product) + " and " + in_quotes(b.company) + ", " + in_quotes(b.product);
    }
  }
  return "";
}

}  // namespace

// Works in steps that build on each other: pair the files by name, pair what is left by content,
// decide whether the two are one application, then decide what the first start does with the
// folder. The write counts come last because they depend on that decision and on the finished
// lists.
ImageDiff diff_images(const LoadedImage& old_image, const LoadedImage& new_image) {
  ImageListing old_listing = list_loaded_table(old_image);
  ImageListing new_listing = list_loaded_table(new_image);
  for (const ImageListing* listing : {&old_listing, &new_listing}) {
    // A malformed table is listed only as far as it could be read. Comparing such a part would
    // report the unread files as added or removed, so the comparison stops here.
    if (!listing->table_problem.empty()) {
      throw PackError(std::string(listing == &old_listing ? "the old" : "the new") +
                      " table is malformed: " + listing->table_problem);
    }
  }
  ImageDiff diff;
  std::map<std::u16string, size_t> old_by_name;
  for (size_t i = 0; i < old_listing.entries.size(); ++i) {
    // emplace keeps the first entry when two old names fold to the same key. A later one gets no
    // match by name and goes on to the rename pass or the removed list.
    old_by_name.emplace(folded(old_listing.entries[i].name), i);
  }
  // True once an old entry has found its partner, by name here or by content further down. What is
  // still false at the end has been removed.
  std::vector<bool> kept(old_listing.entries.size(), false);
  std::vector<DiffEntry> added;
  for (const ListedEntry& entry : new_listing.entries) {
    diff.all_files += 1;
    diff.all_bytes += entry.size;
    // The order is name, old size, new size, old checksum, new checksum, old name. The old side
    // stays at zero until a partner is found.
    DiffEntry item{entry.name, 0, entry.size, 0, entry.checksum, ""};
    auto match = old_by_name.find(folded(entry.name));
    // An old entry pairs once. A second new name that folds to the same key is treated as added,
    // which keeps the old file from being counted twice.
    if (match == old_by_name.end() || kept[match->second]) {
      added.push_back(item);
      continue;
    }
    kept[match->second] = true;
    const ListedEntry& before = old_listing.entries[match->second];
    item.old_size = before.size;
    item.old_checksum = before.checksum;
    // Both size and checksum have to agree. Unchanged files are just counted; no list of them is
    // kept.
    if (before.size == entry.size && before.checksum == entry.checksum) {
      diff.unchanged += 1;
    } else {
      diff.changed.push_back(item);
    }
  }
  // A file gone under one name and come under another with the same size and checksum is
  // renamed; each old file pairs with one new file at most.
  std::multimap<std::pair<uint64_t, uint32_t>, size_t> gone;
  // Collects the unpaired old files by content. Several may hold the same bytes, hence the
  // multimap. A checksum of 0 stands for no checksum and proves nothing about the content, so
  // those entries stay out.
  for (size_t i = 0; i < old_listing.entries.size(); ++i) {
    const ListedEntry& entry = old_listing.entries[i];
    if (!kept[i] && entry.checksum != 0)
      gone.emplace(std::make_pair(entry.size, entry.checksum), i);
  }
  for (DiffEntry& item : added) {
    // If two identical old files are gone and one new file has their content, that gives one
    // rename and one removal. The reverse, one old and two new, gives one rename and one addition.
    auto match = gone.find(std::make_pair(item.new_size, item.new_checksum));
    if (item.new_checksum == 0 || match == gone.end()) {
      diff.added.push_back(item);
      continue;
    }
    const ListedEntry& before = old_listing.entries[match->second];
    // Setting the flag keeps the file out of the removed list below, and erasing the candidate
    // keeps a second new file from claiming it.
    kept[match->second] = true;
    gone.erase(match);
    item.old_name = before.name;
    item.old_size = before.size;
    item.old_checksum = before.checksum;
    diff.renamed.push_back(item);
  }
  for (size_t i = 0; i < old_listing.entries.size(); ++i) {
    const ListedEntry& entry = old_listing.entries[i];
    if (!kept[i]) diff.removed.push_back({entry.name, entry.size, 0, entry.checksum, 0, ""});
  }
  // Has to be set before the identity note and the folder decision, since both of them read it.
  diff.other_application = other_application(old_image, old_listing, new_image, new_listing);
  if (old_image.from_executable && new_image.from_executable) {
    diff.old_id = old_image.settings.application_id;
    diff.new_id = new_image.settings.application_id;
    diff.old_identity = identity_origin_text(old_image);
    diff.new_identity = identity_origin_text(new_image);
    bool one_id = !diff.old_id.empty() && diff.old_id == diff.new_id;
    bool old_given = diff.old_identity == "given", new_given = diff.new_identity == "given";
    // The note needs one shared, non-empty id, no other sign of two applications, and at least one
    // side whose id is not marked as given. If the old id was given and the new one was not, the
    // text names the new build.
    if (one_id && diff.other_application.empty() && !(old_given && new_given)) {
      diff.identity_note =
          std::string("the id was derived, not given, in ") +
          (!old_given && !new_given ? "both builds"
           : old_given              ? "the new build"
                                    : "the old build") +
          ": another application with the same main program and version information has it "
          "too, so one id does not prove one application (give --app-id)";
    }
  }
  // Filled in for two executables alone. format_diff takes an old subsystem of 0 to mean that
  // there are no stubs to show.
  if (old_image.from_executable && new_image.from_executable) {
    diff.old_subsystem = old_image.subsystem;
    diff.new_subsystem = new_image.subsystem;
  }

  std::u16string old_folder, new_folder;
  auto own_folder = [&](const std::string& why) {
    diff.first_start = FirstStart::own_folder;
    diff.folder_note = why;
  };
  // The tests below run from the broadest to the narrowest, and the first that applies gives the
  // reason shown to the user. For two bare images no branch runs, and first_start keeps the value
  // that ImageDiff starts with.
  if (old_image.from_executable != new_image.from_executable) {
    own_folder("only one of the two carries a directory template");
  } else if (old_image.from_executable) {
    bool old_fixed = fixed_folder(old_image.settings, &old_folder);
    bool new_fixed = fixed_folder(new_image.settings, &new_folder);
    bool old_build = old_image.settings.options & DESCRIPTOR_OPTION_BUILD_FOLDER;
    bool new_build = new_image.settings.options & DESCRIPTOR_OPTION_BUILD_FOLDER;
    // Comes first because fixed_folder leaves its string incomplete when it returns false.
    if (!old_fixed || !new_fixed) {
      own_folder("a directory template makes a new folder on every start");
    } else if (old_folder == new_folder) {
      // Equal folders need no takeover, so neither the build option nor the application is asked
      // about.
      diff.first_start = FirstStart::same_folder;
    } else if (!old_build || !new_build || old_folder.size() < BUILD_DIGITS ||
               new_folder.size() < BUILD_DIGITS ||
               old_folder.compare(0, old_folder.size() - BUILD_DIGITS, new_folder, 0,
                                  new_folder.size() - BUILD_DIGITS) != 0) {
      // A takeover needs the build option on both sides and folders that agree up to their last 16
      // units. Of two 40-unit folders the first 24 are compared. The length tests stand before the
      // subtraction, which would wrap for a shorter folder.
      own_folder("the directory templates name different folders");
    } else if (!diff.other_application.empty()) {
      own_folder("a build takes over only a folder of its own application");
    } else if (new_image.settings.options & DESCRIPTOR_OPTION_KEEP_OLD_BUILDS) {
      // The option is read from the new build alone, since it is the new launcher that would take
      // the folder over.
      own_folder("the new build keeps the old builds' folders, so it takes none over");
    } else {
      diff.first_start = FirstStart::take_over;
    }
  }
  // Also true for a takeover: the files end up in the old build's folder, merely under a new name.
  diff.same_folder = diff.first_start != FirstStart::own_folder;
  if (diff.first_start == FirstStart::own_folder) {
    // Nothing of the old build is reused, so the whole package counts as written and the keep and
    // remove counts are left alone.
    diff.write_files = diff.all_files;
    diff.write_bytes = diff.all_bytes;
    return diff;
  }
  // A renamed file is written under its new name: the launcher matches files by name.
  for (const std::vector<DiffEntry>* list : {&diff.added, &diff.changed, &diff.renamed}) {
    for (const DiffEntry& entry : *list) {
      diff.write_files += 1;
      diff.write_bytes += entry.new_size;
    }
  }
  if (diff.first_start == FirstStart::take_over) {
    // These counts are set for a takeover alone, where files of the old build are deleted. A
    // renamed file counts on both sides: with 2 removed and 1 renamed, 3 files are deleted, and
    // the renamed one is also among those written.
    diff.keep_files = diff.unchanged;
    diff.remove_files = diff.removed.size() + diff.renamed.size();
  }
  return diff;
}

std::string format_diff(const ImageDiff& diff, bool json) {
  std::string out;
  // Indexed by the value of first_start, so the order has to follow the FirstStart enumeration.
  const char* modes[] = {"same_folder", "take_over", "own_folder"};
  if (json) {
    // Writes its own leading comma, so one member has to be in the object already; "unchanged" is.
    // The two flags choose which side's size and checksum appear.
    auto list = [&](const char* key, const std::vector<DiffEntry>& entries, bool old_side,
                    bool new_side) {
      out += std::string(",\n  \"") + key + "\": [";
      for (size_t i = 0; i < entries.size(); ++i) {
        const DiffEntry& e = entries[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_quoted(e.name);
        if (!e.old_name.empty()) out += ", \"old_name\": " + json_quoted(e.old_name);
        if (old_side) {
          // JSON carries checksums as decimal numbers, while the text form prints eight
          // hexadecimal digits.
          out += ", \"old_size\": " + std::to_string(e.old_size) +
                 ", \"old_checksum\": " + std::to_string(e.old_checksum);
        }
        if (new_side) {
          out += ", \"new_size\": " + std::to_string(e.new_size) +
                 ", \"new_checksum\": " + std::to_string(e.new_checksum);
        }
        out += "}";
      }
      out += entries.empty() ? "]" : "\n  ]";
    };
    out += "{\n  \"unchanged\": " + std::to_string(diff.unchanged);
    list("added", diff.added, false, true);
    list("removed", diff.removed, true, false);
    // One side is enough: a rename is recognised by equal size and checksum, so the old values
    // would repeat the new ones.
    list("renamed", diff.renamed, false, true);
    list("changed", diff.changed, true, true);
    out += ",\n  \"different_applications\": " + (diff.other_application.empty()
                                                      ? std::string("null")
                                                      : json_quoted(diff.other_application));
    // The origin goes in without escaping because it is one of the fixed words from
    // identity_origin_text. An empty one means the build did not record it, and becomes null.
    auto id_json = [](const std::string& id, const std::string& origin) {
      return "{\"id\": " + json_quoted(id) +
             ", \"identity\": " + (origin.empty() ? std::string("null") : "\"" + origin + "\"") +
             "}";
    };
    out += ",\n  \"application_ids\": " +
           (diff.old_id.empty() && diff.new_id.empty()
                ? std::string("null")
                : "{\"old\": " + id_json(diff.old_id, diff.old_identity) +
                      ", \"new\": " + id_json(diff.new_id, diff.new_identity) + "}");
    out += ",\n  \"identity_note\": " +
           (diff.identity_note.empty() ? std::string("null") : json_quoted(diff.identity_note));
    out += ",\n  \"stubs\": " +
           (diff.old_subsystem == 0
                ? std::string("null")
                : "{\"old_subsystem\": " + std::to_string(diff.old_subsystem) +
                      ", \"new_subsystem\": " + std::to_string(diff.new_subsystem) + "}");
    out += ",\n  \"same_folder\": " + std::string(diff.same_folder ? "true" : "false");
    out += ",\n  \"first_start\": {\"mode\": \"" +
           std::string(modes[static_cast<int>(diff.first_start)]) +
           "\", \"keeps\": " + std::to_string(diff.keep_files) +
           ", \"removes\": " + std::to_string(diff.remove_files) + "}";
    out += ",\n  \"first_start_writes\": {\"files\": " + std::to_string(diff.write_files) +
           ", \"bytes\": " + std::to_string(diff.write_bytes) + "}";
    return out + "\n}\n";
  }
  for (const DiffEntry& e : diff.added) {
    out += "added   " + in_quotes(e.name) + ": " + count(e.new_size, "byte", "bytes") +
           ", checksum " + checksum_text(e.new_checksum) + "\n";
  }
  for (const DiffEntry& e : diff.removed) {
    out += "removed " + in_quotes(e.name) + ": " + count(e.old_size, "byte", "bytes") +
           ", checksum " + checksum_text(e.old_checksum) + "\n";
  }
  for (const DiffEntry& e : diff.renamed) {
    out += "renamed " + in_quotes(e.old_name) + " -> " + in_quotes(e.name) + ": " +
           count(e.new_size, "byte", "bytes") + ", checksum " + checksum_text(e.new_checksum) +
           "\n";
  }
  for (const DiffEntry& e : diff.changed) {
    out += "changed " + in_quotes(e.name) + ": " + std::to_string(e.old_size) + " -> " +
           count(e.new_size, "byte", "bytes") + ", checksum " + checksum_text(e.old_checksum) +
           " -> " + checksum_text(e.new_checksum) + "\n";
  }
  // The renamed count appears when there is one; the other counts are printed even at zero.
  out += std::to_string(diff.added.size()) + " added, " + std::to_string(diff.removed.size()) +
         " removed, " +
         (diff.renamed.empty() ? "" : std::to_string(diff.renamed.size()) + " renamed, ") +
         std::to_string(diff.changed.size()) + " changed, " + std::to_string(diff.unchanged) +
         " unchanged\n";
  if (!diff.old_id.empty() || !diff.new_id.empty()) {
    auto shown = [](const std::string& id, const std::string& origin) {
      if (id.empty()) return std::string("none");
      return in_quotes(id) + " (" + (origin.empty() ? "not recorded whether given" : origin) + ")";
    };
    out += "application id: " + shown(diff.old_id, diff.old_identity) + " -> " +
           shown(diff.new_id, diff.new_identity) + "\n";
  }
  if (!diff.other_application.empty()) {
    out += "different applications: " + diff.other_application + "\n";
  }
  if (!diff.identity_note.empty()) {
    out += "one application? " + diff.identity_note + "\n";
  }
  // Two bare images hold equal values here, so no launcher line is printed for them.
  if (diff.old_subsystem != diff.new_subsystem) {
    out += std::string("launcher: ") + stub_name(diff.old_subsystem) + " -> " +
           stub_name(diff.new_subsystem) + "\n";
  }
  // For a folder of its own this is the whole package, since diff_images copied the totals into
  // the write counts.
  std::string writes =
      count(diff.write_files, "file", "files") + ", " + count(diff.write_bytes, "byte", "bytes");
  switch (diff.first_start) {
    case FirstStart::same_folder:
      out += "first start of the new build where the old one is unpacked: writes " + writes + "\n";
      break;
    case FirstStart::take_over:
      // A derived id cannot tell two applications from two builds of one: no update is claimed.
      out += std::string("first start of the new build where the old one was started") +
             (diff.identity_note.empty() ? "" : ", if both are builds of one application") +
             ": takes the old build's folder over under its own name, writes " + writes +
             " (changed and added), keeps " + std::to_string(diff.keep_files) +
             " as they are, removes " + std::to_string(diff.remove_files) +
             "; while the old build runs it writes all its " +
             count(diff.all_files, "file", "files") + ", " +
             count(diff.all_bytes, "byte", "bytes") + " into a folder of its own\n";
      break;
    case FirstStart::own_folder:
      out += "first start of the new build: writes all its " + writes +
             " into a folder of its own (" + diff.folder_note + ")\n";
      break;
  }
  return out;
}

}  // namespace pack
