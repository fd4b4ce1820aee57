// What the extraction does with each table entry, decided before anything is decoded, so
// that only the frames holding files to write are decoded at all.
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "image/image_format.h"
#include "image/table_walk.h"
#include "text/utf16.h"

enum class EntryDecision : uint8_t {
  keep,     // the file in place carries the entry's size and stamp: left as it is
  restamp,  // the file in place holds the entry's bytes under another stamp: stamped again
  write,    // written from the stream
};

inline bool decision_needs_stream(EntryDecision decision) {
  return decision == EntryDecision::write;
}

struct Payload;
// Decides the table's entry `index` (in table order) from the file at `target_path`: its
// metadata first, as the probe reads it; its content's checksum only where the metadata does
// not match.
EntryDecision decide_entry(Payload& payload, uint64_t index, const FileEntry& entry,
                           const Utf16* target_path);

// One decision for each entry the table holds before its first problem. A problem is
// reported only once those entries are handled, as a walk doing each entry in turn would.
struct ExtractionPlan {
  EntryDecision* decisions;
  uint64_t entries;
  bool table_fails_after;  // the table has a problem after the planned entries
  bool content_needed;     // some entry with content must be decoded at all
  bool writes_every_entry;
  size_t longest_name_units;  // of the planned entries, for paths in a folder built aside
};

// Decides every entry into payload->plan; fails when the decisions do not fit in memory.
Failure plan_extraction(Payload* payload);
void free_extraction_plan(ExtractionPlan* plan);
