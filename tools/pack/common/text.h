// Text conversions: names are UTF-8 on the command line and on disk, UTF-16 in the image, and
// paths are whatever the platform uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pack {

// Converts UTF-8 to UTF-16; throws on bytes that are not valid UTF-8.
std::u16string utf8_to_utf16(const std::string& text);
// Text from someone else made safe for a terminal: control characters (C0, DEL, C1), the
// controls that reorder text (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and bytes
// that are not UTF-8 become escapes such as \x1B, \u009B and \u202E; everything else stays.
std::string printable(const std::string& text);
// Whether a terminal would take `code` as a command or let it reorder the text around it.
bool is_control_code(uint32_t code);
// A name or path for a message: printable, between single quotes.
std::string in_quotes(const std::string& text);
// A JSON string, quotes included, of text from someone else. Beyond what JSON requires, every
// code that is_control_code names is escaped (\u009b, \u202e), so that the output is also safe
// on a terminal; a byte that is not UTF-8 becomes the five characters \\xHH, which reads back
// as printable's \xHH and keeps the output valid JSON.
std::string json_text(const std::string& text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD and makes `valid` false.
std::string utf16_to_utf8(const std::u16string& text, bool* valid = nullptr);
// Paths from and to UTF-8 text, whatever the platform's own encoding.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace pack
