// What changed between two builds, from their tables alone: files are matched by name as
// Windows matches them (letter case ignored), and compared by size and checksum, which is
// what the launcher compares when it decides whether to write a file.
#include <cstdio>
#include <map>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/upcase.h"
#include "paths/template_scan.h"
#include "readback/readback.h"

namespace pack {

namespace {

// Works in place, one unit for one unit, so the length in units stays the same and the result can
// serve as a map key: "Readme.TXT" and "README.txt" both become "README.TXT". Setting values go
// through it too, so that they compare like file names.
std::u16string folded(const std::string& name) {
  std::u16string units = utf8_to_utf16(name);
  for (char16_t& unit : units) unit = upcase_unit(unit);
  return units;
}

// The folder a template names once packing has fixed its settings, in a form to compare:
// literal text and the fixed values upper-cased, every other key as a marker of its own.
// False when the template makes a new folder on every start.
bool fixed_folder(const Settings& settings, std::u16string* folder) {
  std::u16string units = utf8_to_utf16(settings.directory_template);
  // A copy in the unit type the scanner reads. It has to outlive the loop, because cursor points
  // into its buffer and moves forward with each token.
  std::basic_string<Utf16> text(units.begin(), units.end());
  const Utf16* cursor = text.c_str();
  auto value = [&](const std::string& utf8) {
    // Appends the value just as literal text is appended, so a template that spells out "Acme" and
    // one that takes "ACME" from the company setting yield the same folder.
    for (char16_t unit : folded(utf8)) folder->push_back(unit);
  };
  for (;;) {
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::end:
        return true;
      case TemplateTokenKind::literal:
        folder->push_back(upcase_unit(static_cast<char16_t>(token.unit)));
        continue;
      case TemplateTokenKind::key:
        // Leaves just the inner switch. The other kinds have returned or gone on to the next token
        // by now, so token.key is read for key tokens alone.
        break;
      default:  // a template the launcher refuses: compared as it is written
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
      // These values differ from start to start, so no fixed folder exists. The text gathered so
      // far stays in *folder, and the caller must not compare it after a false result.
      case TemplateKey::random:
      case TemplateKey::time:
      case TemplateKey::time_us:
      case TemplateKey::pid:
        return false;
      default:
        // The zero unit introduces a marker, and the key's number follows it raised by 0x100. Key
        // 3 thus becomes 0x103 and stays apart from a refused token of kind 3, which is written as
        // 0x003.
        folder->push_back(0);
        folder->push_back(static_cast<char16_t>(0x100 + static_cast<int>(token.key)));
        break;
    }
  }
}

std::string checksum_text(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ImageDiff diff_images(const LoadedImage& old_image, const LoadedImage& new_image) {
  ImageListing old_listing = list_image(old_image.bytes);
  ImageListing new_listing = list_image(new_image.bytes);
  // list_image hands back the entries it read before a fault instead of throwing. Comparing such a
  // partial table would report the entries behind the fault as added or removed, so both tables
  // must be whole first.
  for (const ImageListing* listing : {&old_listing, &new_listing}) {
    if (!listing->table_problem.empty()) {
      throw PackError(std::string(listing == &old_listing ? "the old" : "the new") +
                      " table is malformed: " + listing->table_problem);
    }
  }
  ImageDiff diff;
  std::map<std::u16string, size_t> old_by_name;
  for (size_t i = 0; i < old_listing.entries.size(); ++i) {
    // emplace keeps the first index for a name. Should two old names fold to the same key, the
    // later one cannot be matched and ends up among the removed files.
    old_by_name.emplace(folded(old_listing.entries[i].name), i);
  }
  // Marks the old entries that already have a partner. Each is paired at most once, so a second
  // new entry with the same folded name counts as added, and whatever is still false after the
  // loop was removed.
  std::vector<bool> kept(old_listing.entries.size(), false);
  for (const ListedEntry& entry : new_listing.entries) {
    DiffEntry item{entry.name, 0, entry.size, 0, entry.checksum};
    auto match = old_by_name.find(folded(entry.name));
    if (match == old_by_name.end() || kept[match->second]) {
      diff.added.push_back(item);
      continue;
    }
    kept[match->second] = true;
    const ListedEntry& before = old_listing.entries[match->second];
    item.old_size = before.size;
    item.old_checksum = before.checksum;
    // The spelling of the name plays no part here: a file renamed from "a.txt" to "A.TXT" with the
    // same content counts as unchanged.
    if (before.size == entry.size && before.checksum == entry.checksum) {
      diff.unchanged += 1;
    } else {
      diff.changed.push_back(item);
    }
  }
  for (size_t i = 0; i < old_listing.entries.size(); ++i) {
    const ListedEntry& entry = old_listing.entries[i];
    if (!kept[i]) diff.removed.push_back({entry.name, entry.size, 0, entry.checksum, 0});
  }

  std::u16string old_folder, new_folder;
  // Two bare images pass through none of these branches and keep the same_folder value that
  // ImageDiff starts with. Templates are compared only when both sides come from executables.
  if (old_image.from_executable != new_image.from_executable) {
    diff.same_folder = false;
    diff.folder_note = "only one of the two carries a directory template";
  } else if (old_image.from_executable) {
    bool old_fixed = fixed_folder(old_image.settings, &old_folder);
    bool new_fixed = fixed_folder(new_image.settings, &new_folder);
    if (!old_fixed || !new_fixed) {
      diff.same_folder = false;
      diff.folder_note = "a directory template makes a new folder on every start";
    } else if (old_folder != new_folder) {
      diff.same_folder = false;
      diff.folder_note = "the directory templates name different folders";
    }
  }
  // A folder of its own holds nothing from the old build, so every entry of the new table counts,
  // unchanged ones included.
  for (const ListedEntry& entry : new_listing.entries) {
    if (diff.same_folder) break;
    diff.write_files += 1;
    diff.write_bytes += entry.size;
  }
  // In a shared folder unchanged files are left alone and removed ones cost no writing. One added
  // file of 100 bytes and one changed to 50 bytes give 2 files and 150 bytes.
  if (diff.same_folder) {
    for (const std::vector<DiffEntry>* list : {&diff.added, &diff.changed}) {
      for (const DiffEntry& entry : *list) {
        diff.write_files += 1;
        diff.write_bytes += entry.new_size;
      }
    }
  }
  return diff;
}

std::string format_diff(const ImageDiff& diff, bool json) {
  std::string out;
  if (json) {
    // Each list opens with a comma, so "unchanged" must already have been written. The two flags
    // leave out the side that does not exist: an added file has no old size, a removed one no new
    // size.
    auto list = [&](const char* key, const std::vector<DiffEntry>& entries, bool old_side,
                    bool new_side) {
      out += std::string(",\n  \"") + key + "\": [";
      for (size_t i = 0; i < entries.size(); ++i) {
        const DiffEntry& e = entries[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_quoted(e.name);
        if (old_side) {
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
    list("changed", diff.changed, true, true);
    out += ",\n  \"same_folder\": " + std::string(diff.same_folder ? "true" : "false");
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
  for (const DiffEntry& e : diff.changed) {
    // Just the new size carries the unit, as in "10 -> 12 bytes", so count() chooses singular or
    // plural by the new size.
    out += "changed " + in_quotes(e.name) + ": " + std::to_string(e.old_size) + " -> " +
           count(e.new_size, "byte", "bytes") + ", checksum " + checksum_text(e.old_checksum) +
           " -> " + checksum_text(e.new_checksum) + "\n";
  }
  out += std::to_string(diff.added.size()) + " added, " + std::to_string(diff.removed.size()) +
         " removed, " + std::to_string(diff.changed.size()) + " changed, " +
         std::to_string(diff.unchanged) + " unchanged\n";
  std::string writes =
      count(diff.write_files, "file", "files") + ", " + count(diff.write_bytes, "byte", "bytes");
  if (diff.same_folder) {
    out += "first start of the new build where the old one is unpacked: writes " + writes + "\n";
  } else {
    out += "first start of the new build: writes all its " + writes +
           " into a folder of its own (" + diff.folder_note + ")\n";
  }
  return out;
}

}  // namespace pack
