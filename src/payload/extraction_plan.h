// What the extraction does with each table entry, decided before anything is decoded, so
// that only the frames holding files to write are decoded at all.
#pragma once

#include <cstdint>

#include "payload/image_format.h"
#include "text/utf16.h"

enum class EntryDecision : uint8_t {
  keep,   // the file in place holds the entry's bytes: it only gets a new stamp
  write,  // written from the stream
  taken,  // another build's folder held it unchanged: already put in place from there
};

inline bool decision_needs_stream(EntryDecision decision) {
  return decision == EntryDecision::write;
}

// Decides one entry from the file at `target_path`: its metadata first, as the probe reads it;
// its content's checksum only where the metadata does not match.
EntryDecision decide_entry(const FileEntry& entry, const Utf16* target_path);
