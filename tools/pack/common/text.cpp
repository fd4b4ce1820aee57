// Text conversions of the packing tool: names are UTF-8 on the command line and on disk,
// UTF-16 in the image, and paths are whatever the platform uses.
#include "common/text.h"

#include <cstdio>

#include "common/pack_error.h"

namespace pack {

namespace {

// The code point at text[at] and its length in bytes; 0 when the bytes there are not UTF-8
// (cut short, overlong, a surrogate, or beyond U+10FFFF).
size_t decode_utf8(const std::string& text, size_t at, uint32_t* code) {
  // `at` must be below text.size(). The high bits of the lead byte give the length; a continuation
  // byte or 0xF8 and above gives 0.
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || length > text.size() - at) return 0;
  // Strips the length bits from the lead byte: the mask is 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3F);
  }
  // The lowest code that needs each length, indexed by length. C0 80 decodes to 0, below 0x80, and
  // is refused as overlong.
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code = value;
  return length;
}

}  // namespace

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    size_t length = decode_utf8(text, i, &code);
    // The quoting goes through printable, which accepts broken bytes, so building this message
    // cannot fail on the same text.
    if (length == 0) throw PackError("not valid UTF-8: " + in_quotes(text));
    if (code >= 0x10000) {
      // Splits the code into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and lower bits 0x200 give DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

// Besides the classic control characters this covers the marks that change text direction, which
// could make a name in a message read differently from what it is.
bool is_control_code(uint32_t code) {
  return code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x061C ||
         code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// For display only: a backslash already in the text stays as it is, so the result cannot be turned
// back with certainty.
std::string printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    size_t length = decode_utf8(text, i, &code);
    char escape[12];
    if (length == 0) {
      // Skips a single byte, so decoding picks up again at the next one and valid characters after
      // the damage stay readable.
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += escape;
      ++i;
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(code));
      out += escape;
    } else if (is_control_code(code)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string in_quotes(const std::string& text) { return "'" + printable(text) + "'"; }

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    size_t length = decode_utf8(text, i, &code);
    char escape[12];
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\\\x%02X", static_cast<unsigned char>(text[i]));
      out += escape;
      ++i;
      continue;
    }
    if (is_control_code(code)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      out += escape;
    } else if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

// Never throws: a surrogate without its partner becomes U+FFFD and sets *valid to false. `valid`
// may be null when the caller does not need to know.
std::string utf16_to_utf8(const std::u16string& text, bool* valid) {
  std::string out;
  bool all_valid = true;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The reverse of the split in utf8_to_utf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. The extra ++i consumes the second half.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
      all_valid = false;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // Six bits go into each continuation byte, the rest into the lead: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  if (valid != nullptr) *valid = all_valid;
  return out;
}

std::filesystem::path path_from_utf8(const std::string& text) {
#if defined(_WIN32)
  // wchar_t is a UTF-16 unit on Windows, so the units copy over one for one. Invalid UTF-8 throws
  // here, while the other branch takes the bytes unchecked.
  std::u16string units = utf8_to_utf16(text);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
#else
  return std::filesystem::path(text);
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::wstring& native = path.native();
  return utf16_to_utf8(std::u16string(native.begin(), native.end()));
#else
  return path.native();
#endif
}

}  // namespace pack
