#include "unpack/entry_plan.h"

#include "image/stamp.h"

namespace {

PlanFinding decided(EntryDecision decision) { return {PlanLook::decided, decision}; }

bool size_and_stamp_match(const FileEntry& entry, const PathFacts& facts) {
  return facts.kind == PathKind::file && facts.size == entry.size &&
         stamp_matches(facts.last_write, entry.checksum);
}

}  // namespace

PlanFinding plan_entry(const FileEntry& entry, const PathFacts& facts, bool full_check) {
  if (entry.checksum == 0) return decided(EntryDecision::write);
  if (path_is_absent(facts)) return decided(EntryDecision::write);
  if (size_and_stamp_match(entry, facts) && !full_check) return decided(EntryDecision::keep);
  // Anything else standing there may still hold the entry's bytes under another stamp: a
  // folder or a file that cannot be read reads as other bytes.
  return {PlanLook::read_content, EntryDecision::write};
}

EntryDecision plan_from_content(const FileEntry& entry, const PathFacts& facts, bool full_check,
                                uint32_t content_checksum) {
  bool same = entry.checksum != 0 && content_checksum == entry.checksum;
  if (!same) return EntryDecision::write;
  // A full check of a file whose stamp already matched keeps it as it is.
  if (full_check && size_and_stamp_match(entry, facts)) return EntryDecision::keep;
  return EntryDecision::restamp;
}

PlanSummary begin_plan_summary() { return {0, true, false, true, 0}; }

void add_planned_entry(PlanSummary* summary, const FileEntry& entry, EntryDecision decision,
                       bool last, bool table_ends_here) {
  ++summary->entries;
  if (decision != EntryDecision::write) summary->writes_every_entry = false;
  if (entry.name_units > summary->longest_name_units)
    summary->longest_name_units = entry.name_units;
  if (decision_needs_stream(decision) && entry.size > 0) summary->content_needed = true;
  if (last) summary->table_fails_after = !table_ends_here;
}
