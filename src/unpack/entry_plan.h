// The plan's rule: what the extraction does with one table entry (keep the file in place, stamp
// it again, or write it), from the facts of its name, and from its content's checksum where the
// facts alone cannot tell; and what the planned entries add up to. Pure, so that the host tests
// try every folder state; the caller gathers the facts and reads the content where asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/path_facts.h"
#include "image/image_format.h"
#include "unpack/extraction_plan.h"

enum class PlanLook : uint8_t {
  decided,       // the facts decide: `decision`
  read_content,  // the content's checksum decides: plan_from_content
};

struct PlanFinding {
  PlanLook look;
  EntryDecision decision;  // once decided; write until the content is read
};

PlanFinding plan_entry(const FileEntry& entry, const PathFacts& facts, bool full_check);
// After read_content: the checksum of what stands under the name (0 where it cannot be read).
EntryDecision plan_from_content(const FileEntry& entry, const PathFacts& facts, bool full_check,
                                uint32_t content_checksum);

// An entry with an auxiliary string is a problem of the table for the plan: the plan ends
// before it, and the problem is reported once the entries before it are handled.
inline bool plan_takes_entry(const FileEntry& entry) {
  return (entry.flags & ENTRY_FLAG_AUX_STRING) == 0;
}

// What the planned entries add up to, in table order.
struct PlanSummary {
  uint64_t entries;
  bool table_fails_after;
  bool content_needed;
  bool writes_every_entry;
  size_t longest_name_units;
};

PlanSummary begin_plan_summary();
// The next planned entry and its decision; `last`: it carries the last flag, and then
// `table_ends_here` whether the table ends right after it.
void add_planned_entry(PlanSummary* summary, const FileEntry& entry, EntryDecision decision,
                       bool last, bool table_ends_here);
