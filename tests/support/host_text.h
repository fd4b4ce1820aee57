// What the host tests share: paths as UTF-16 text made from plain ASCII and shown back as it
// (anything else as '?'), names as the image stores them, and a folder's record as a launcher
// writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builds/build_record.h"
#include "support/fake_file_system.h"

inline std::string narrow(const Utf16Text& text) {
  std::string out;
  for (Utf16 unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

inline Utf16Text wide(const std::string& text) { return Utf16Text(text.begin(), text.end()); }

inline Utf16Text text_of(const char16_t* units) {
  Utf16Text text;
  for (; *units != 0; ++units) text.push_back(static_cast<Utf16>(*units));
  return text;
}

// A name as the image and the record store it: UTF-16 units in little-endian bytes.
inline std::vector<uint8_t> stored(const Utf16Text& name) {
  std::vector<uint8_t> bytes;
  for (Utf16 unit : name) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// One file as a record lists it.
struct RecordedFile {
  Utf16Text name;
  uint64_t size;
  uint64_t last_write;
};

inline std::vector<uint8_t> record_bytes(const Utf16Text& application, uint64_t build,
                                         const std::vector<RecordedFile>& files) {
  uint64_t name_units = 0;
  for (const RecordedFile& file : files) name_units += file.name.size();
  std::vector<uint8_t> bytes(
      record_size(static_cast<uint32_t>(application.size()), files.size(), name_units));
  RecordWriter writer;
  begin_record(&writer, bytes.data(), application.c_str(),
               static_cast<uint32_t>(application.size()), build, files.size());
  for (const RecordedFile& file : files) {
    add_record_entry(&writer, reinterpret_cast<const uint8_t*>(file.name.data()),
                     static_cast<uint32_t>(file.name.size()), file.size, file.last_write);
  }
  bytes.resize(end_record(&writer));
  return bytes;
}
