// Resource trees: the three levels (type, name, language) above the data entries. Reading
// follows only the types asked for and stops at fixed budgets, so that a file whose entries
// point back at shared directories cannot make the walk large.
#include "executable/resources.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/pack_error.h"
#include "common/text.h"

namespace pack {

namespace {

// The high bit has two uses: in an entry's first word it marks a name text instead of a number, in
// the second a directory instead of a data entry. The other 31 bits are then an offset from the
// root of the tree.
constexpr uint32_t SUBDIRECTORY = 0x80000000;
constexpr uint64_t DIRECTORY_HEADER = 16;
constexpr uint64_t DIRECTORY_ENTRY = 8;
constexpr uint64_t DATA_ENTRY = 16;
// Entries are counted again each time a directory is visited, so shared directories use up the
// budget too.
constexpr uint64_t MAX_ENTRIES_VISITED = 65536;
constexpr uint64_t MAX_DATA_BYTES = 64ull << 20;
// Type and name texts, counted as they are read and again for every resource that carries
// them: entries that all name one long text would otherwise cost gigabytes.
constexpr uint64_t MAX_NAME_UNITS = 1u << 20;
constexpr uint32_t RESOURCE_DIRECTORY = 2;

// Walks one tree, calling directory() once per level and data() at the leaves. The three budget
// counters run over the reader's lifetime, so a reader serves one walk. It keeps references to the
// file and the layout, which must outlive it.
class TreeReader {
 public:
  TreeReader(const Bytes& file, const PeLayout& layout, uint64_t root_rva)
      : file_(file), layout_(layout), root_rva_(root_rva) {}

  // An empty `types` selects everything. The depth is fixed at three levels, so entries that form
  // a cycle cannot lead to endless descent. On failure `out` may hold the resources read so far;
  // read_resources clears them.
  bool read(const std::vector<uint32_t>& types, std::vector<Resource>* out, std::string* why) {
    std::vector<Entry> type_entries;
    if (!directory(0, &type_entries, why)) return false;
    for (const Entry& type : type_entries) {
      // A type with a text name never matches a filter of numbers, as its id is meaningless.
      bool wanted =
          types.empty() || (type.key.text.empty() &&
                            std::find(types.begin(), types.end(), type.key.id) != types.end());
      // Skipped before its target is looked at, so damage below an unwanted type does not fail the
      // read.
      if (!wanted) continue;
      if (!type.subdirectory) return fail(why, "a type entry points at data, not at names");
      std::vector<Entry> names;
      if (!directory(type.offset, &names, why)) return false;
      for (const Entry& name : names) {
        if (!name.subdirectory) return fail(why, "a name entry points at data, not at languages");
        std::vector<Entry> languages;
        if (!directory(name.offset, &languages, why)) return false;
        for (const Entry& language : languages) {
          if (language.subdirectory) return fail(why, "a language entry points at a directory");
          Resource resource;
          resource.type = type.key;
          resource.name = name.key;
          resource.language = language.key.id;
          // Each resource holds its own copy of both texts. A type name of 1,000 units shared by
          // 2,000 resources counts as 2,000,000 units and passes the limit of 1,048,576.
          if (!count_name_units(type.key.text.size() + name.key.text.size(), why)) return false;
          if (!data(language.offset, &resource, why)) return false;
          out->push_back(std::move(resource));
        }
      }
    }
    return true;
  }

 private:
  struct Entry {
    ResourceKey key;
    bool subdirectory;
    uint64_t offset;
  };

  static bool fail(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
  }

  bool map(uint64_t rva, uint64_t size, uint64_t* offset) const {
    return rva_to_file_offset(layout_, rva, size, offset);
  }

  bool count_name_units(uint64_t units, std::string* why) {
    name_units_ += units;
    return name_units_ <= MAX_NAME_UNITS || fail(why, "the tree's names are too long");
  }

  // `relative` counts from the root of the tree, not from the image base. Appends the directory's
  // entries in file order.
  bool directory(uint64_t relative, std::vector<Entry>* entries, std::string* why) {
    uint64_t at = 0;
    if (!map(root_rva_ + relative, DIRECTORY_HEADER, &at)) {
      return fail(why, "a directory lies outside the file's sections");
    }
    // The header counts text-named and numbered entries separately: 3 and 2 make five entries, 40
    // bytes starting 16 bytes after the directory. Each entry's own high bit, not these counts,
    // decides how its name is read.
    uint64_t count = load_u16(file_, at + 12) + static_cast<uint64_t>(load_u16(file_, at + 14));
    visited_ += count;
    // Tested before the entries are mapped or stored, so an oversized count costs nothing.
    if (visited_ > MAX_ENTRIES_VISITED) return fail(why, "the tree has too many entries");
    uint64_t first = 0;
    if (!map(root_rva_ + relative + DIRECTORY_HEADER, count * DIRECTORY_ENTRY, &first)) {
      return fail(why, "a directory's entries lie outside the file's sections");
    }
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t name = load_u32(file_, first + i * DIRECTORY_ENTRY);
      uint32_t target = load_u32(file_, first + i * DIRECTORY_ENTRY + 4);
      Entry entry;
      entry.subdirectory = (target & SUBDIRECTORY) != 0;
      entry.offset = target & ~SUBDIRECTORY;
      if ((name & SUBDIRECTORY) != 0) {
        if (!text(name & ~SUBDIRECTORY, &entry.key.text, why)) return false;
      } else {
        entry.key.id = name;
      }
      entries->push_back(std::move(entry));
    }
    return true;
  }

  bool text(uint64_t relative, std::u16string* out, std::string* why) {
    uint64_t at = 0;
    // The length must be mapped alone first, since it decides how many bytes the second mapping
    // covers.
    if (!map(root_rva_ + relative, 2, &at)) return fail(why, "a name lies outside the file");
    uint64_t units = load_u16(file_, at);
    // An empty text is refused because in a ResourceKey it means that the id applies.
    if (units == 0 || !map(root_rva_ + relative, 2 + 2 * units, &at)) {
      return fail(why, "a name is empty or lies outside the file");
    }
    if (!count_name_units(units, why)) return false;
    for (uint64_t i = 0; i < units; ++i) {
      out->push_back(static_cast<char16_t>(load_u16(file_, at + 2 + 2 * i)));
    }
    return true;
  }

  bool data(uint64_t relative, Resource* resource, std::string* why) {
    uint64_t at = 0;
    if (!map(root_rva_ + relative, DATA_ENTRY, &at)) {
      return fail(why, "a data entry lies outside the file's sections");
    }
    // Unlike the offsets inside the tree, this address is relative to the image, so root_rva_ is
    // not added.
    uint64_t rva = load_u32(file_, at), size = load_u32(file_, at + 4);
    resource->code_page = load_u32(file_, at + 8);
    data_bytes_ += size;
    uint64_t offset = 0;
    // The budget is checked before the copy below. Sizes are 32-bit and the first excess ends the
    // walk, so the 64-bit sum cannot wrap.
    if (data_bytes_ > MAX_DATA_BYTES) return fail(why, "the resources are too large");
    if (!map(rva, size, &offset)) return fail(why, "a resource's data lies outside the file");
    resource->data.assign(file_.begin() + static_cast<std::ptrdiff_t>(offset),
                          file_.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return true;
  }

  const Bytes& file_;
  const PeLayout& layout_;
  uint64_t root_rva_;
  uint64_t visited_ = 0;
  uint64_t data_bytes_ = 0;
  uint64_t name_units_ = 0;
};

// The section's bytes: every directory table, then the data entries, the names, the data.
Bytes resource_section(const std::vector<Resource>& sorted, uint64_t section_rva) {
  struct Group {
    ResourceKey key;
    std::vector<size_t> members;  // for a name: indices into `sorted`
  };
  struct TypeGroup {
    ResourceKey key;
    std::vector<Group> names;
  };
  std::vector<TypeGroup> types;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Resource& resource = sorted[i];
    // Comparing with the last group alone is enough because the input is sorted by type, name and
    // language; unsorted input would split a type over several tables.
    if (types.empty() || !(types.back().key == resource.type)) types.push_back({resource.type, {}});
    std::vector<Group>& names = types.back().names;
    if (names.empty() || !(names.back().key == resource.name)) names.push_back({resource.name, {}});
    names.back().members.push_back(i);
  }

  // Every offset is fixed before a byte is written, because tables point forward. Take types 3
  // (names 1 and 2) and 14 (name 1), with one language each: the root takes 32 bytes, the type
  // tables start at 32 and 64, the name tables at 88, 112 and 136, and the data entries at 160.
  // The data then starts at 208.
  uint64_t cursor = DIRECTORY_HEADER + DIRECTORY_ENTRY * types.size();
  std::vector<uint64_t> type_tables, name_tables;
  for (const TypeGroup& type : types) {
    type_tables.push_back(cursor);
    cursor += DIRECTORY_HEADER + DIRECTORY_ENTRY * type.names.size();
  }
  for (const TypeGroup& type : types) {
    for (const Group& name : type.names) {
      name_tables.push_back(cursor);
      cursor += DIRECTORY_HEADER + DIRECTORY_ENTRY * name.members.size();
    }
  }
  uint64_t data_entries = cursor;
  cursor += DATA_ENTRY * sorted.size();
  std::vector<uint64_t> type_texts, name_texts;
  for (const TypeGroup& type : types) {
    // Recorded for numbered keys too, so that the lists stay parallel to the groups; put_table
    // ignores those offsets.
    type_texts.push_back(cursor);
    if (!type.key.text.empty()) cursor += 2 + 2 * type.key.text.size();
    for (const Group& name : type.names) {
      name_texts.push_back(cursor);
      if (!name.key.text.empty()) cursor += 2 + 2 * name.key.text.size();
    }
  }
  std::vector<uint64_t> data_at;
  for (const Resource& resource : sorted) {
    // Each resource's data starts on an 8-byte boundary; the gaps keep the zeros that `out` is
    // created with.
    cursor = align_up(cursor, 8);
    data_at.push_back(cursor);
    cursor += resource.data.size();
  }

  Bytes out(cursor, 0);
  auto put_text = [&](uint64_t at, const std::u16string& text) {
    store_u16(&out, at, static_cast<uint32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) store_u16(&out, at + 2 + 2 * i, text[i]);
  };
  // The keys must come with text names first, as the order of ResourceKey gives them, because the
  // header holds just the two counts. Targets are stored as they are, so the caller sets the high
  // bit for subdirectories.
  auto put_table = [&](uint64_t at, const std::vector<const ResourceKey*>& keys,
                       const std::vector<uint64_t>& text_at, const std::vector<uint32_t>& targets) {
    uint32_t named = 0;
    for (const ResourceKey* key : keys) named += key->text.empty() ? 0 : 1;
    store_u16(&out, at + 12, named);
    store_u16(&out, at + 14, static_cast<uint32_t>(keys.size() - named));
    for (size_t i = 0; i < keys.size(); ++i) {
      uint64_t entry = at + DIRECTORY_HEADER + DIRECTORY_ENTRY * i;
      if (keys[i]->text.empty()) {
        store_u32(&out, entry, keys[i]->id);
      } else {
        store_u32(&out, entry, SUBDIRECTORY | static_cast<uint32_t>(text_at[i]));
        put_text(text_at[i], keys[i]->text);
      }
      store_u32(&out, entry + 4, targets[i]);
    }
  };

  std::vector<const ResourceKey*> root_keys;
  std::vector<uint32_t> root_targets;
  // Runs on across types, matching the order in which name_tables and name_texts were filled.
  size_t name_index = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    root_keys.push_back(&types[t].key);
    root_targets.push_back(SUBDIRECTORY | static_cast<uint32_t>(type_tables[t]));
    std::vector<const ResourceKey*> keys;
    std::vector<uint64_t> texts;
    std::vector<uint32_t> targets;
    for (const Group& name : types[t].names) {
      keys.push_back(&name.key);
      texts.push_back(name_texts[name_index]);
      targets.push_back(SUBDIRECTORY | static_cast<uint32_t>(name_tables[name_index]));
      std::vector<ResourceKey> language_keys;
      std::vector<uint32_t> language_targets;
      for (size_t member : name.members) {
        language_keys.push_back({sorted[member].language, u""});
        // No high bit here: the target is a data entry, whose position follows from the resource's
        // index in `sorted`.
        language_targets.push_back(static_cast<uint32_t>(data_entries + DATA_ENTRY * member));
      }
      // Pointers are taken after language_keys is complete, since growing it could move the keys.
      std::vector<const ResourceKey*> language_pointers;
      for (const ResourceKey& key : language_keys) language_pointers.push_back(&key);
      put_table(name_tables[name_index], language_pointers,
                std::vector<uint64_t>(language_keys.size(), 0), language_targets);
      ++name_index;
    }
    put_table(type_tables[t], keys, texts, targets);
  }
  put_table(0, root_keys, type_texts, root_targets);

  for (size_t i = 0; i < sorted.size(); ++i) {
    uint64_t entry = data_entries + DATA_ENTRY * i;
    // The one place where image addresses are stored: with the section at 0x5000 and data at
    // offset 0xD0, the entry holds 0x50D0. The section therefore works only at the address it was
    // built for.
    store_u32(&out, entry, static_cast<uint32_t>(section_rva + data_at[i]));
    store_u32(&out, entry + 4, static_cast<uint32_t>(sorted[i].data.size()));
    store_u32(&out, entry + 8, sorted[i].code_page);
    // An empty resource at the very end has an offset equal to the size of `out`, which must not
    // be indexed.
    if (!sorted[i].data.empty()) {
      std::memcpy(&out[data_at[i]], sorted[i].data.data(), sorted[i].data.size());
    }
  }
  return out;
}

}  // namespace

// Ids count only when both keys lack a text; a text and a number are never equal.
bool operator==(const ResourceKey& a, const ResourceKey& b) {
  return a.text.empty() && b.text.empty() ? a.id == b.id : a.text == b.text;
}

// Text names sort before numbers, texts by their UTF-16 units and ids by value. Both the grouping
// and the tables in resource_section rely on this order.
bool operator<(const ResourceKey& a, const ResourceKey& b) {
  if (a.text.empty() != b.text.empty()) return !a.text.empty();
  return a.text.empty() ? a.id < b.id : a.text < b.text;
}

// `headers_read`, which may be null, lets the caller tell a file without readable PE headers from
// one whose resource tree is damaged. On failure the list is empty.
bool read_resources(const Bytes& file, const std::vector<uint32_t>& types,
                    std::vector<Resource>* resources, std::string* why, bool* headers_read) {
  PeLayout layout;
  resources->clear();
  bool headers = read_pe_headers(file, &layout, why);
  if (headers_read != nullptr) *headers_read = headers;
  if (!headers) return false;
  uint64_t rva = 0, size = 0;
  // Having no resources is a success with an empty list, not an error.
  if (!pe_data_directory(file, layout, RESOURCE_DIRECTORY, &rva, &size) || rva == 0 || size == 0) {
    return true;
  }
  TreeReader reader(file, layout, rva);
  bool read = false;
  try {
    read = reader.read(types, resources, why);
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to hold them";
  }
  if (!read) resources->clear();
  return read;
}

namespace {

// Data and code page are left out, so two resources with different contents can still be
// duplicates.
bool same_place(const Resource& a, const Resource& b) {
  return a.type == b.type && a.name == b.name && a.language == b.language;
}

// Must agree with same_place: equal places have to end up side by side for the duplicate checks to
// see them.
bool before(const Resource& a, const Resource& b) {
  if (!(a.type == b.type)) return a.type < b.type;
  if (!(a.name == b.name)) return a.name < b.name;
  return a.language < b.language;
}

std::string key_text(const ResourceKey& key) {
  return key.text.empty() ? std::to_string(key.id) : in_quotes(utf16_to_utf8(key.text));
}

}  // namespace

// Keeps the first resource of each place in list order, and returns one text for each place that
// had more. Sorting indices instead of the resources leaves the survivors in their original order.
std::vector<std::string> drop_duplicate_resources(std::vector<Resource>* resources) {
  std::vector<size_t> order(resources->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before((*resources)[a], (*resources)[b]); });
  std::vector<bool> dropped(resources->size(), false);
  std::vector<std::string> names;
  for (size_t i = 1; i < order.size(); ++i) {
    const Resource& resource = (*resources)[order[i]];
    // The predecessor may itself be dropped, which does no harm: it has the same place as the one
    // kept. For resources A, B, A the order is 0, 2, 1, so index 2 is dropped.
    if (!same_place((*resources)[order[i - 1]], resource)) continue;
    dropped[order[i]] = true;
    std::string name = "type " + key_text(resource.type) + ", name " + key_text(resource.name) +
                       ", language " + std::to_string(resource.language);
    // A third copy yields the same text right after the second, so the place is listed once.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  size_t kept = 0;
  for (size_t i = 0; i < resources->size(); ++i) {
    if (dropped[i]) continue;
    // Moves survivors down over the gaps, and skips an element already in place so that it is not
    // moved onto itself.
    if (kept != i) (*resources)[kept] = std::move((*resources)[i]);
    ++kept;
  }
  resources->resize(kept);
  return names;
}

Bytes with_resources(const Bytes& executable, std::vector<Resource> resources) {
  PeLayout layout;
  std::string why;
  if (!read_pe_layout(executable, &layout, &why)) {
    throw PackError("the stub is not a 64-bit Windows executable: " + why);
  }
  uint64_t section_alignment = load_u32(executable, layout.optional + 32);
  uint64_t file_alignment = load_u32(executable, layout.optional + 36);
  uint64_t size_of_headers = load_u32(executable, layout.optional + 60);
  uint64_t directories = load_u32(executable, layout.optional + 108);
  if (section_alignment == 0 || file_alignment == 0 || directories < 3 ||
      layout.optional_size < 112 + 3 * 8) {
    throw PackError("the stub is not a 64-bit Windows executable: bad alignment or directories");
  }
  // A signature would no longer match the edited file.
  uint64_t security = layout.optional + 112 + 4 * uint64_t{8};
  if (directories > 4 && security + 8 <= layout.optional + layout.optional_size &&
      load_u32(executable, security + 4) != 0) {
    throw PackError(
        "the stub is signed; attach the payload to an unsigned stub and sign the result");
  }
  const SectionSlot slot = free_section_slot(executable, layout, size_of_headers);
  const uint64_t virtual_end = slot.virtual_end, new_header = slot.header;

  std::stable_sort(resources.begin(), resources.end(), before);
  resources.erase(std::unique(resources.begin(), resources.end(), same_place), resources.end());
  uint64_t virtual_address = align_up(virtual_end, section_alignment);
  Bytes section = resource_section(resources, virtual_address);
  uint64_t raw_pointer = align_up(executable.size(), file_alignment);
  uint64_t raw_size = align_up(section.size(), file_alignment);
  if (virtual_address + section.size() > 0xFFFFFFFFull || raw_pointer + raw_size > 0xFFFFFFFFull) {
    throw PackError("the resources are too large for one executable");
  }

  Bytes out(executable);
  out.resize(raw_pointer, 0);
  out.insert(out.end(), section.begin(), section.end());
  out.resize(raw_pointer + raw_size, 0);
  add_data_section(&out, layout, new_header,
                   {{'.', 'r', 's', 'r', 'c', 0, 0, 0},
                    virtual_address,
                    section.size(),
                    raw_pointer,
                    raw_size,
                    align_up(virtual_address + section.size(), section_alignment)});
  store_u32(&out, layout.optional + 112 + 2 * uint64_t{8}, static_cast<uint32_t>(virtual_address));
  store_u32(&out, layout.optional + 112 + 2 * uint64_t{8} + 4,
            static_cast<uint32_t>(section.size()));
  return out;
}

}  // namespace pack
