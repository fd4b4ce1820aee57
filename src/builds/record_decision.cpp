#include "builds/record_decision.h"

#include "builds/take_over_decision.h"

RecordStep record_step(const RecordFacts& facts) {
  if (!facts.marked) return RecordStep::nothing;
  if (facts.cache_hit && facts.own_header_in_place) return RecordStep::nothing;
  if (facts.record_loaded && facts.record_build != facts.own_build) {
    return RecordStep::remove_previous_and_write;
  }
  return RecordStep::write;
}

PreviousFile previous_file(bool in_table, PreviousLook look, const PathFacts& handle_facts,
                           const RecordEntry& recorded) {
  if (in_table) return PreviousFile::this_builds;
  switch (look) {
    case PreviousLook::absent:
      return PreviousFile::gone;
    case PreviousLook::not_opened:
      return PreviousFile::kept_in_use;
    case PreviousLook::elsewhere:
      return PreviousFile::kept_behind_link;
    case PreviousLook::in_place:
      break;
  }
  // A link in its place opens as itself and shows as one; facts that cannot be read prove
  // nothing either.
  return recorded_unchanged(recorded, handle_facts) ? PreviousFile::remove
                                                    : PreviousFile::kept_changed;
}

const char* previous_file_reason(PreviousFile outcome) {
  switch (outcome) {
    case PreviousFile::kept_in_use:
      return "a file of the previous build that is in use";
    case PreviousFile::kept_behind_link:
      return "not where its name says (behind a link)";
    case PreviousFile::kept_changed:
      return "changed since the previous build put it there";
    case PreviousFile::kept_not_removable:
      return "a file of the previous build that cannot be removed";
    case PreviousFile::this_builds:
    case PreviousFile::gone:
    case PreviousFile::remove:
      break;
  }
  return nullptr;
}

bool record_lists_previous_file(PreviousFile, bool) { return false; }

bool record_can_list(const PathFacts& facts) {
  return facts.kind == PathKind::file || facts.kind == PathKind::folder ||
         facts.kind == PathKind::link;
}
