// Text conversions of the packing tool: names are UTF-8 on the command line and on disk,
// UTF-16 in the image, and paths are whatever the platform uses.
#include "pack_core.h"

namespace pack {

// Never fails: a surrogate without its partner becomes U+FFFD and sets `*valid` to false, while
// the rest of the text is still converted. `valid` may be null.
std::string utf16_to_utf8(const std::u16string& text, bool* valid) {
  std::string out;
  bool all_valid = true;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is then skipped so that it is not taken for a lone one.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // Only this unit is consumed, so whatever follows a lone high surrogate is decoded in its
      // own right.
      code = 0xFFFD;
      all_valid = false;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // The shift binds tighter than the OR: U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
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
  std::u16string units = utf8_to_utf16(text);
  // wchar_t is 16 bits wide on Windows, so the units copy one to one.
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
#else
  return std::filesystem::path(text);
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::wstring& native = path.native();
  // Lone surrogates, which Windows allows in file names, are replaced without notice here, so such
  // a path does not convert back to the same file.
  return utf16_to_utf8(std::u16string(native.begin(), native.end()));
#else
  return path.native();
#endif
}

}  // namespace pack
