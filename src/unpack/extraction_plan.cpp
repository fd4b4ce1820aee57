#include "unpack/extraction_plan.h"

#include <cstdlib>

#include "diag/failure.h"
#include "paths/paths.h"
#include "unpack/payload.h"

Failure plan_extraction(Payload* payload) {
  ExtractionPlan& plan = payload->plan;
  // The shortest entry is its fixed part and a name of one unit with its terminator.
  uint64_t capacity = payload->header.table_size / (FILE_ENTRY_FIXED_SIZE + 4) + 1;
  plan.decisions = static_cast<EntryDecision*>(std::malloc(capacity * sizeof(EntryDecision)));
  if (plan.decisions == nullptr) return failure_of(FailureKind::out_of_memory);
  plan.entries = 0;
  plan.table_fails_after = true;
  plan.content_needed = false;
  plan.writes_every_entry = true;
  plan.longest_name_units = 0;
  WidePath& entry_path = payload->plan_path;
  TableWalk walk = begin_table_walk(payload->header);
  TableEntryAt at;
  while (next_table_entry(&walk, &at)) {
    const FileEntry& entry = at.entry;
    if (!join_target_path(payload->target, entry.name, entry.name_units, &entry_path))
      return NO_FAILURE;
    if (entry.flags & ENTRY_FLAG_AUX_STRING) return NO_FAILURE;
    EntryDecision decision = decide_entry(*payload, at.index, entry, entry_path.units);
    plan.decisions[plan.entries++] = decision;
    if (decision != EntryDecision::write) plan.writes_every_entry = false;
    if (entry.name_units > plan.longest_name_units) plan.longest_name_units = entry.name_units;
    if (decision_needs_stream(decision) && entry.size > 0) plan.content_needed = true;
  }
  plan.table_fails_after = !table_walk_complete(walk);
  return NO_FAILURE;
}

void free_extraction_plan(ExtractionPlan* plan) {
  std::free(plan->decisions);
  plan->decisions = nullptr;
}
