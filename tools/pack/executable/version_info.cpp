// Every block of the resource is a length, a value length, a kind, a NUL-terminated UTF-16 key,
// then its value and its children, each on a 32-bit boundary.
#include "executable/version_info.h"

#include <cstdio>

#include "common/pack_error.h"
#include "common/text.h"

namespace pack {

namespace {

// Converts version information between VersionInfo and the bytes of its resource. For writing, a
// tree of Blocks is built in memory and flattened recursively by encode. For reading, read_block
// turns bytes into Spans, each confined to the end of its parent, and the numbers and texts are
// copied out of them. Alignment is counted from the start of the buffer in both directions, so the
// root block must lie at offset 0. A four-part version travels as one 64-bit number with its first
// part on top.
constexpr uint32_t FIXED_SIGNATURE = 0xFEEF04BD;
constexpr uint32_t FIXED_SIZE = 52;
constexpr uint32_t OS_NT_WINDOWS32 = 0x00040004;
constexpr uint32_t FILE_TYPE_APPLICATION = 1;
constexpr uint32_t KIND_BINARY = 0;
constexpr uint32_t KIND_TEXT = 1;
constexpr char TABLE_KEY[] = "040904B0";  // US English, UTF-16
// Language in the low half, code page in the high half. It names the same pair as TABLE_KEY (1200
// is 0x04B0), so the two must change together.
constexpr uint32_t TRANSLATION = 0x0409 | 1200u << 16;
constexpr int MAX_DEPTH = 4;

struct Block {
  std::u16string key;
  uint32_t kind = KIND_TEXT;
  uint32_t value_length = 0;  // in units for texts, in bytes otherwise
  Bytes value;
  std::vector<Block> children;
};

void pad(Bytes* out) {
  while (out->size() % 4 != 0) out->push_back(0);
}

// Padding goes in before `start` is taken, so it counts towards the parent's length but not this
// block's. For "Translation" the header takes 6 bytes and the key with its NUL 24; two bytes of
// padding and a 4-byte value make the length 36.
void encode(const Block& block, Bytes* out) {
  pad(out);
  size_t start = out->size();
  // Reserves the header; its length field can be filled only once the children have been written.
  out->resize(start + 6, 0);
  store_u16(out, start + 2, block.value_length);
  store_u16(out, start + 4, block.kind);
  for (char16_t unit : block.key) {
    out->push_back(static_cast<uint8_t>(unit));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  }
  out->push_back(0);
  out->push_back(0);
  if (!block.value.empty()) {
    pad(out);
    out->insert(out->end(), block.value.begin(), block.value.end());
  }
  for (const Block& child : block.children) encode(child, out);
  // The length field has 16 bits, so a larger block could not be described. A text too long for
  // the value length is stopped here too, since it takes two bytes a unit.
  if (out->size() - start > 0xFFFF) throw PackError("the version information is too large");
  store_u16(out, start, static_cast<uint32_t>(out->size() - start));
}

// Widens byte by byte, which is right for ASCII alone; values go through utf8_to_utf16 instead.
std::u16string units_of(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

Block text_block(const std::string& key, const std::string& value) {
  Block block;
  block.key = units_of(key);
  std::u16string units = utf8_to_utf16(value);
  for (char16_t unit : units) {
    block.value.push_back(static_cast<uint8_t>(unit));
    block.value.push_back(static_cast<uint8_t>(unit >> 8));
  }
  block.value.push_back(0);
  block.value.push_back(0);
  // Counts the NUL: "1.0" takes 8 bytes and has a value length of 4.
  block.value_length = static_cast<uint32_t>(units.size() + 1);
  return block;
}

// A block read back: where its value and children lie within the bytes.
struct Span {
  // Offsets into the whole buffer, with `end` just past the block.
  uint64_t start, end;  // the block
  uint32_t value_length, kind;
  std::u16string key;
  uint64_t value;  // the value's offset
};

// `limit` is the parent's end and must not exceed the buffer size. After a false return the span
// may be partly filled.
bool read_block(const Bytes& bytes, uint64_t start, uint64_t limit, Span* span) {
  if (start + 6 > limit) return false;
  uint64_t length = load_u16(bytes, start);
  // The minimum of 6 also guarantees that callers stepping from block to block move forward.
  if (length < 6 || start + length > limit) return false;
  span->start = start;
  span->end = start + length;
  span->value_length = load_u16(bytes, start + 2);
  span->kind = load_u16(bytes, start + 4);
  span->key.clear();
  uint64_t at = start + 6;
  for (;;) {
    if (at + 2 > span->end) return false;
    char16_t unit = static_cast<char16_t>(load_u16(bytes, at));
    at += 2;
    if (unit == 0) break;
    span->key.push_back(unit);
  }
  span->value = (at + 3) / 4 * 4;
  // Callers may rely on the value starting no later than the block's end; at the end itself, it is
  // empty.
  return span->value <= span->end;
}

// The children of a block begin after its value.
uint64_t first_child(const Span& span, uint64_t value_bytes) {
  return (span.value + value_bytes + 3) / 4 * 4;
}

// Ignores case for ASCII letters only; other units must match exactly.
bool same_key(const std::u16string& key, const char* ascii) {
  std::u16string expected = units_of(ascii);
  if (key.size() != expected.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t a = key[i], b = expected[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char16_t>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

bool read_strings(const Bytes& bytes, const Span& table, VersionInfo* info, int depth) {
  if (depth > MAX_DEPTH) return false;
  // A table has no value of its own, so its texts start right after its key. Fewer than 6 bytes
  // left cannot hold a header and end the loop without an error.
  for (uint64_t at = first_child(table, 0); at + 6 <= table.end;) {
    Span text;
    if (!read_block(bytes, at, table.end, &text)) return false;
    // Writers disagree on whether the value length counts units or bytes; the value runs
    // from its start to the first NUL within the block either way.
    std::u16string value;
    for (uint64_t unit_at = text.value; unit_at + 2 <= text.end; unit_at += 2) {
      char16_t unit = static_cast<char16_t>(load_u16(bytes, unit_at));
      if (unit == 0) break;
      value.push_back(unit);
    }
    // A zero value length means an empty text, whatever bytes follow the key.
    if (text.value_length == 0) value.clear();
    info->strings.emplace_back(utf16_to_utf8(text.key), utf16_to_utf8(value));
    at = (text.end + 3) / 4 * 4;
  }
  return true;
}

}  // namespace

bool parse_version_numbers(const std::string& text, uint64_t* numbers) {
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t count = 0, digits = 0;
  // Runs one step past the text, where a made-up '.' closes the last number. "1.2" thus becomes 1
  // << 48 | 2 << 32, while "", "1." and "1..2" fail because a dot finds no digits before it.
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '.';
    if (c >= '0' && c <= '9') {
      // Leading zeros count as digits: "00001" passes, "000001" does not.
      if (++digits > 5) return false;
      parts[count] = parts[count] * 10 + static_cast<uint64_t>(c - '0');
      if (parts[count] > 0xFFFF) return false;
    } else if (c == '.' && digits > 0 && count < 4) {
      ++count;
      digits = 0;
      // A dot after the fourth number is refused at once, so `count` cannot index past `parts`.
      if (count == 4 && i < text.size()) return false;
    } else {
      return false;
    }
  }
  *numbers = parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
  return true;
}

std::string version_numbers_text(uint64_t numbers) {
  // The longest result, four times 65535 with dots, takes 23 characters and a NUL.
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(numbers >> 48 & 0xFFFF),
                static_cast<unsigned>(numbers >> 32 & 0xFFFF),
                static_cast<unsigned>(numbers >> 16 & 0xFFFF),
                static_cast<unsigned>(numbers & 0xFFFF));
  return text;
}

// Matches case exactly, and the first of several equal keys wins.
std::string VersionInfo::text(const std::string& key) const {
  for (const auto& [name, value] : strings) {
    if (name == key) return value;
  }
  return "";
}

Bytes encode_version_info(const VersionInfo& info) {
  Block root;
  root.key = units_of("VS_VERSION_INFO");
  root.kind = KIND_BINARY;
  root.value_length = FIXED_SIZE;
  // Fields not stored below stay 0.
  root.value.resize(FIXED_SIZE, 0);
  store_u32(&root.value, 0, FIXED_SIGNATURE);
  store_u32(&root.value, 4, 0x00010000);
  store_u32(&root.value, 8, static_cast<uint32_t>(info.file_version >> 32));
  store_u32(&root.value, 12, static_cast<uint32_t>(info.file_version));
  store_u32(&root.value, 16, static_cast<uint32_t>(info.product_version >> 32));
  store_u32(&root.value, 20, static_cast<uint32_t>(info.product_version));
  store_u32(&root.value, 24, 0x3F);  // every flag defined; none set
  store_u32(&root.value, 32, OS_NT_WINDOWS32);
  store_u32(&root.value, 36, FILE_TYPE_APPLICATION);

  Block table;
  table.key = units_of(TABLE_KEY);
  for (const auto& [key, value] : info.strings) {
    if (!value.empty()) table.children.push_back(text_block(key, value));
  }
  Block string_info;
  string_info.key = units_of("StringFileInfo");
  // push_back copies the block, so each one must be complete before it joins its parent.
  string_info.children.push_back(table);

  Block translation;
  translation.key = units_of("Translation");
  translation.kind = KIND_BINARY;
  translation.value_length = 4;
  translation.value.resize(4, 0);
  store_u32(&translation.value, 0, TRANSLATION);
  Block var_info;
  var_info.key = units_of("VarFileInfo");
  var_info.children.push_back(translation);

  root.children.push_back(string_info);
  root.children.push_back(var_info);
  Bytes out;
  encode(root, &out);
  return out;
}

// Clears `info` first; on failure it can still hold what was read before the damage.
bool decode_version_info(const Bytes& bytes, VersionInfo* info, std::string* why) {
  *info = VersionInfo();
  auto fail = [why](const char* reason) {
    *why = reason;
    return false;
  };
  Span root;
  if (!read_block(bytes, 0, bytes.size(), &root) || !same_key(root.key, "VS_VERSION_INFO")) {
    return fail("no VS_VERSION_INFO block");
  }
  uint64_t fixed_bytes = root.value_length;
  // A zero length is valid and means no fixed part: has_fixed stays false and both numbers stay 0.
  if (fixed_bytes != 0) {
    // The bounds are tested before the signature is loaded. A value longer than 52 bytes is
    // accepted, and its full length is skipped to reach the children.
    if (fixed_bytes < FIXED_SIZE || root.value + FIXED_SIZE > root.end ||
        load_u32(bytes, root.value) != FIXED_SIGNATURE) {
      return fail("the fixed part is damaged");
    }
    info->has_fixed = true;
    info->file_version = static_cast<uint64_t>(load_u32(bytes, root.value + 8)) << 32 |
                         load_u32(bytes, root.value + 12);
    info->product_version = static_cast<uint64_t>(load_u32(bytes, root.value + 16)) << 32 |
                            load_u32(bytes, root.value + 20);
  }
  for (uint64_t at = first_child(root, fixed_bytes); at + 6 <= root.end;) {
    Span child;
    if (!read_block(bytes, at, root.end, &child)) return fail("a block is cut short");
    // Once texts have been found, later StringFileInfo blocks are skipped; one that held none
    // leaves the next its chance. Only the first table inside a block is read, and other kinds of
    // block are passed over.
    if (same_key(child.key, "StringFileInfo") && info->strings.empty()) {
      Span table;
      uint64_t table_at = first_child(child, 0);
      if (table_at + 6 <= child.end) {
        if (!read_block(bytes, table_at, child.end, &table) ||
            !read_strings(bytes, table, info, 1)) {
          return fail("the table of texts is damaged");
        }
      }
    }
    at = (child.end + 3) / 4 * 4;
  }
  return true;
}

}  // namespace pack
