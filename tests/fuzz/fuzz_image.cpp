// Fuzz target: the payload image header and the table walk.
//
// The input is taken as an image. Its header is judged against a model of the checks, then the
// table is walked the way the launcher walks it: entry by entry until the first malformed entry
// or until the entry that carries ENTRY_FLAG_LAST, where the end rule decides. Each entry is
// compared with a model reader that works on offsets rather than pointers, and the entries that
// were read must serialize back to exactly the bytes they came from.
//
// The input is also taken as a stream that may end in a frame index: an index the reader
// accepts must tile the stream exactly, and the frames selected for ranges of its content must
// be increasing and hold those ranges; an index the trust test passes must be one whole frame
// per entry, each stating its entry's content size.
//
// The same input also drives a generator of tables written with the image writer: their entries
// must be read back equal, and the faults planted in them must stop the walk where they sit.
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "image/image_format.h"
#include "image/image_writer.h"
#include "image/seek_table.h"

namespace {

uint64_t read_le(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// ---- Model of the format, on offsets within the table.

struct ModelString {
  bool valid;
  uint32_t units;
};

// A terminated string of 1..4095 units that lies wholly before the table end.
ModelString model_string(uint64_t table_size, const uint8_t* table, uint64_t offset) {
  for (uint64_t units = 0; units <= MAX_NAME_UNITS; ++units) {
    uint64_t unit_at = offset + 2 * units;
    if (unit_at > table_size || table_size - unit_at < 2) return {false, 0};
    if (table[unit_at] == 0 && table[unit_at + 1] == 0) {
      return {units > 0, static_cast<uint32_t>(units)};
    }
  }
  return {false, 0};
}

struct ModelEntry {
  bool valid;
  uint32_t flags;
  uint32_t checksum;
  uint64_t size;
  uint64_t name_offset;
  uint32_t name_units;
  bool has_aux;
  uint64_t aux_offset;
  uint32_t aux_units;
  uint64_t next_offset;
};

ModelEntry model_entry(uint64_t table_size, const uint8_t* table, uint64_t offset) {
  ModelEntry entry{};
  if (table_size - offset < 16) return entry;
  entry.flags = static_cast<uint32_t>(read_le(table + offset, 4));
  entry.checksum = static_cast<uint32_t>(read_le(table + offset + 4, 4));
  entry.size = read_le(table + offset + 8, 8);
  if (entry.flags > 7) return entry;
  entry.name_offset = offset + 16;
  ModelString name = model_string(table_size, table, entry.name_offset);
  if (!name.valid) return entry;
  entry.name_units = name.units;
  entry.next_offset = entry.name_offset + 2 * (name.units + 1);
  if (entry.flags & 2) {
    entry.has_aux = true;
    entry.aux_offset = entry.next_offset;
    ModelString aux = model_string(table_size, table, entry.aux_offset);
    if (!aux.valid) return entry;
    entry.aux_units = aux.units;
    entry.next_offset = entry.aux_offset + 2 * (aux.units + 1);
  }
  entry.valid = true;
  return entry;
}

std::u16string decode_units(const uint8_t* bytes, uint32_t units) {
  std::u16string text;
  for (uint32_t i = 0; i < units; ++i) {
    text += static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return text;
}

// The string lies within [from, to), is `units` non-zero units long and carries its terminator.
void require_string_within(const uint8_t* text, uint32_t units, const uint8_t* from,
                           const uint8_t* to) {
  FUZZ_REQUIRE(units >= 1 && units <= MAX_NAME_UNITS);
  FUZZ_REQUIRE(text >= from);
  FUZZ_REQUIRE(static_cast<uint64_t>(to - text) >= 2 * (static_cast<uint64_t>(units) + 1));
  for (uint32_t i = 0; i < units; ++i) FUZZ_REQUIRE(text[2 * i] != 0 || text[2 * i + 1] != 0);
  FUZZ_REQUIRE(text[2 * units] == 0 && text[2 * units + 1] == 0);
}

struct WalkResult {
  std::vector<TableEntry> entries;
  bool reached_last;     // an ENTRY_FLAG_LAST entry was read
  bool ends_after_last;  // ... and the table ended right after it
  bool malformed;        // the walk stopped at a malformed entry
};

// Walks the table as the launcher does and checks every step against the model.
WalkResult walk_table(const PayloadHeader& header) {
  WalkResult result{};
  const uint8_t* table = header.table_start;
  const uint8_t* cursor = table;
  // Each entry takes at least 20 bytes, which bounds the loop even if the cursor stood still.
  for (uint64_t round = 0; round <= header.table_size / 20 + 1; ++round) {
    const uint8_t* before = cursor;
    uint64_t offset = static_cast<uint64_t>(before - table);
    ModelEntry expected = model_entry(header.table_size, table, offset);
    FileEntry entry;
    bool read = next_file_entry(&cursor, header.table_end, &entry);
    FUZZ_REQUIRE(read == expected.valid);
    if (!read) {
      FUZZ_REQUIRE(cursor == before);
      result.malformed = true;
      return result;
    }
    // The cursor only moves forward and never past the table end.
    FUZZ_REQUIRE(cursor > before);
    FUZZ_REQUIRE(cursor <= header.table_end);
    FUZZ_REQUIRE(static_cast<uint64_t>(cursor - table) == expected.next_offset);

    FUZZ_REQUIRE(entry.flags == expected.flags && entry.flags <= ENTRY_FLAGS_KNOWN);
    FUZZ_REQUIRE(entry.checksum == expected.checksum);
    FUZZ_REQUIRE(entry.size == expected.size);
    FUZZ_REQUIRE(entry.name == table + expected.name_offset);
    FUZZ_REQUIRE(entry.name_units == expected.name_units);
    require_string_within(entry.name, entry.name_units, before + FILE_ENTRY_FIXED_SIZE, cursor);
    if (expected.has_aux) {
      FUZZ_REQUIRE(entry.aux_string == table + expected.aux_offset);
      FUZZ_REQUIRE(entry.aux_units == expected.aux_units);
      require_string_within(entry.aux_string, entry.aux_units,
                            entry.name + 2 * (entry.name_units + 1), cursor);
    } else {
      FUZZ_REQUIRE(entry.aux_string == nullptr);
    }

    TableEntry copy;
    copy.flags = entry.flags;
    copy.checksum = entry.checksum;
    copy.size = entry.size;
    copy.name = decode_units(entry.name, entry.name_units);
    if (entry.aux_string != nullptr)
      copy.aux_string = decode_units(entry.aux_string, entry.aux_units);
    result.entries.push_back(copy);

    if (entry_is_last(entry)) {
      result.reached_last = true;
      result.ends_after_last = table_ends_after_last(cursor, header.table_end);
      FUZZ_REQUIRE(result.ends_after_last == (cursor == header.table_end));
      return result;
    }
  }
  fuzz_invariant_broken("the walk stops", __FILE__, __LINE__);
}

void check_raw_image(const uint8_t* data, size_t size) {
  PayloadHeader header;
  bool valid = read_payload_header(data, size, &header);
  bool expected = false;
  if (size >= PAYLOAD_HEADER_SIZE) {
    uint64_t table_size = read_le(data, 8);
    uint64_t stream_size = read_le(data + 8, 8);
    uint64_t room = size - PAYLOAD_HEADER_SIZE;
    expected =
        table_size <= room && table_size <= MAX_TABLE_SIZE && stream_size <= room - table_size;
  }
  FUZZ_REQUIRE(valid == expected);
  if (!valid) return;

  FUZZ_REQUIRE(header.table_size == read_le(data, 8));
  FUZZ_REQUIRE(header.stream_size == read_le(data + 8, 8));
  FUZZ_REQUIRE(header.table_start == data + PAYLOAD_HEADER_SIZE);
  FUZZ_REQUIRE(header.table_end == header.table_start + header.table_size);
  FUZZ_REQUIRE(header.stream_start == header.table_end);
  FUZZ_REQUIRE(header.stream_size <= static_cast<uint64_t>(data + size - header.stream_start));

  WalkResult walk = walk_table(header);
  if (header.table_size == 0) FUZZ_REQUIRE(walk.malformed && walk.entries.empty());

  // What was read writes back to the very bytes it was read from.
  std::vector<uint8_t> rewritten = serialize_table(walk.entries);
  FUZZ_REQUIRE(rewritten.size() <= header.table_size);
  FUZZ_REQUIRE(std::equal(rewritten.begin(), rewritten.end(), header.table_start));
  if (walk.reached_last) {
    FUZZ_REQUIRE(walk.ends_after_last == (rewritten.size() == header.table_size));
  }
}

// ---- Well-formed tables generated from the input.

struct ByteSource {
  const uint8_t* data;
  size_t size;
  size_t position;

  uint8_t byte() { return position < size ? data[position++] : 0; }
  uint64_t number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
};

// A string of 1..4095 units; the longest lengths come up often because they are the edge.
std::u16string generate_string(ByteSource* source) {
  uint8_t shape = source->byte();
  size_t length;
  switch (shape % 16) {
    case 0:
      length = MAX_NAME_UNITS;
      break;
    case 1:
      length = MAX_NAME_UNITS - 1;
      break;
    default:
      length = 1 + shape % 40;
      break;
  }
  std::u16string text;
  for (size_t i = 0; i < length; ++i) {
    char16_t unit = static_cast<char16_t>(source->number(2));
    // Once the input runs out the text goes on with a pattern rather than with zeros.
    if (unit == 0) unit = static_cast<char16_t>(u'a' + i % 26);
    text += unit;
  }
  return text;
}

// Flag sets that no entry may carry.
const uint32_t unknown_flags[] = {8, 9, 12, 15, 16, 0x100, 0x10000, 0x80000000, 0xFFFFFFFF};

// A table from the writer reads back entry for entry. Planted faults stop the walk where they
// sit: an entry with unknown flags, bytes after the last entry, or a table cut one to three bytes
// short of its last terminator, whose missing bytes then follow the table end in the image.
void check_generated_table(ByteSource* source) {
  size_t count = 1 + source->byte() % 6;
  size_t unknown_at = count;  // none
  std::vector<TableEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    TableEntry& entry = entries[i];
    uint8_t choice = source->byte();
    if (choice >= 0xF0 && unknown_at == count) {
      unknown_at = i;
      entry.flags = unknown_flags[choice % (sizeof unknown_flags / sizeof unknown_flags[0])];
    } else {
      entry.flags = choice & (ENTRY_FLAGS_KNOWN & ~ENTRY_FLAG_LAST);
      if (i + 1 == count) entry.flags |= ENTRY_FLAG_LAST;
    }
    entry.checksum = static_cast<uint32_t>(source->number(4));
    entry.size = source->number(8);
    entry.name = generate_string(source);
    if (entry.flags & ENTRY_FLAG_AUX_STRING) entry.aux_string = generate_string(source);
  }
  uint8_t ending = source->byte();
  size_t trailing = ending % 4 == 0 ? 1 + ending / 4 % 16 : 0;
  size_t cut = ending % 4 == 1 ? 1 + ending / 4 % 3 : 0;
  std::vector<uint8_t> stream(source->byte());
  for (uint8_t& byte : stream) byte = source->byte();

  std::vector<uint8_t> table = serialize_table(entries);
  table.insert(table.end(), trailing, 0);
  stream.insert(stream.begin(), table.end() - cut, table.end());
  table.resize(table.size() - cut);
  std::vector<uint8_t> image = assemble_image(table, stream);
  PayloadHeader header;
  FUZZ_REQUIRE(read_payload_header(image.data(), image.size(), &header));
  FUZZ_REQUIRE(header.table_size == table.size() && header.stream_size == stream.size());
  FUZZ_REQUIRE(std::equal(stream.begin(), stream.end(), header.stream_start));

  WalkResult walk = walk_table(header);
  if (unknown_at < count) {
    FUZZ_REQUIRE(walk.malformed && walk.entries.size() == unknown_at);
  } else if (cut > 0) {
    FUZZ_REQUIRE(walk.malformed && walk.entries.size() == count - 1);
  } else {
    FUZZ_REQUIRE(!walk.malformed && walk.reached_last && walk.entries.size() == count);
    FUZZ_REQUIRE(walk.ends_after_last == (trailing == 0));
  }
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    FUZZ_REQUIRE(walk.entries[i].flags == entries[i].flags);
    FUZZ_REQUIRE(walk.entries[i].checksum == entries[i].checksum);
    FUZZ_REQUIRE(walk.entries[i].size == entries[i].size);
    FUZZ_REQUIRE(walk.entries[i].name == entries[i].name);
    FUZZ_REQUIRE(walk.entries[i].aux_string == entries[i].aux_string);
  }
}

}  // namespace

// What the launcher and the tool trust: an index that reads, with no more frames than the
// content makes plausible, each entry exactly one whole frame stating the entry's content size.
void check_index_trust(const uint8_t* data, size_t size) {
  SeekTable read{}, trusted{};
  bool readable = read_seek_table(data, size, &read);
  IndexTrust trust = trust_seek_table(data, size, &trusted);
  if (trust.verdict != IndexVerdict::trusted) return;
  FUZZ_REQUIRE(readable);
  FUZZ_REQUIRE(trusted.frame_count <= 2 + trusted.content_size / MIN_PLAUSIBLE_FRAME_AVERAGE);
  uint64_t offset = 0;
  for (uint32_t frame = 0; frame < trusted.frame_count; ++frame) {
    size_t compressed = frame_compressed_size(trusted, frame);
    FUZZ_REQUIRE(ZSTD_findFrameCompressedSize(data + offset, compressed) == compressed);
    if (read_le(data + offset, 4) == ZSTD_FRAME_MAGIC) {
      FUZZ_REQUIRE(ZSTD_getFrameContentSize(data + offset, compressed) ==
                   frame_content_size(trusted, frame));
    } else {
      FUZZ_REQUIRE(frame_content_size(trusted, frame) == 0);
    }
    offset += compressed;
  }
  FUZZ_REQUIRE(offset == trusted.frames_size);
}

void check_seek_table(const uint8_t* data, size_t size) {
  check_index_trust(data, size);
  SeekTable table{};
  if (!read_seek_table(data, size, &table)) return;
  uint64_t compressed = 0;
  uint64_t content = 0;
  std::vector<uint64_t> starts;
  for (uint32_t frame = 0; frame < table.frame_count; ++frame) {
    // A frame, or a skippable frame of no content.
    uint64_t magic = read_le(data + compressed, 4);
    FUZZ_REQUIRE(magic == ZSTD_FRAME_MAGIC ||
                 ((magic & 0xFFFFFFF0u) == 0x184D2A50u && frame_content_size(table, frame) == 0));
    FUZZ_REQUIRE(frame_content_size(table, frame) <= table.largest_frame);
    starts.push_back(content);
    compressed += frame_compressed_size(table, frame);
    content += frame_content_size(table, frame);
  }
  FUZZ_REQUIRE(compressed == table.frames_size);
  FUZZ_REQUIRE(content == table.content_size);
  FUZZ_REQUIRE(table.largest_frame <= MAX_INDEXED_FRAME_SIZE);
  // Ranges cut from the content at points the input's first bytes choose.
  std::vector<uint32_t> selected(table.frame_count), needed(table.frame_count);
  FrameSelection selection;
  start_frame_selection(&selection, selected.data(), needed.data());
  uint64_t offset = 0;
  for (size_t i = 0; i + 1 < size && i < 16 && offset < content; i += 2) {
    uint64_t gap = content / 1024 * data[i];
    uint64_t length = content / 512 * data[i + 1] + 1;
    offset = std::min(offset + gap, content);
    bool within = length <= content - offset;
    FUZZ_REQUIRE(select_frames(table, &selection, offset, length) == within);
    if (!within) return;
    offset += length;
  }
  for (uint32_t i = 0; i < selection.count; ++i) {
    FUZZ_REQUIRE(selected[i] < table.frame_count);
    FUZZ_REQUIRE(i == 0 || selected[i] > selected[i - 1]);
    FUZZ_REQUIRE(frame_content_size(table, selected[i]) > 0);
    FUZZ_REQUIRE(needed[i] > 0 && needed[i] <= frame_content_size(table, selected[i]));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_raw_image(data, size);
  check_seek_table(data, size);
  ByteSource source{data, size, 0};
  check_generated_table(&source);
  return 0;
}
