// Building payload images for the payload tests: files, their table, and the stream made by
// the real compressor or as stored blocks whose bytes can be damaged without a decoder error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_writer.h"

struct PayloadFile {
  std::wstring name;  // relative to the target directory, backslashes between components
  std::string content;
  bool no_checksum = false;  // the table carries 0 for it
};

// The table checksum of `content`: CRC-32 with 0 read as 1.
uint32_t table_checksum(const std::string& content);
std::string concatenated(const std::vector<PayloadFile>& files);

std::string zstd_compress(const std::string& data, int level);
// One frame of raw blocks: every content byte appears once in the stream, as is.
std::string stored_frame(const std::string& data);
// Where content byte `offset` lies in the stored frame.
size_t stored_frame_position(size_t offset);

// The table entries of `files`, the last one flagged as last.
std::vector<TableEntry> entries_for(const std::vector<PayloadFile>& files);
std::vector<uint8_t> table_for(const std::vector<PayloadFile>& files);
std::vector<uint8_t> image_of(const std::vector<uint8_t>& table, const std::string& stream);
// Table and compressed stream of `files`.
std::vector<uint8_t> image_for(const std::vector<PayloadFile>& files);

// Bytes that look like a program: runs of text, zeros and noise, so the compressor has work.
std::string sample_content(size_t size, uint32_t seed);

// Win32 views of a file used by the checks.
uint64_t last_write_time(const std::wstring& path);
void set_last_write_time(const std::wstring& path, uint64_t time);
// The file system's identity of the file: a rewrite through a temporary name changes it.
uint64_t file_identity(const std::wstring& path);
