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

PreviousFile previous_file(bool in_table, const PathFacts& facts, const RecordEntry& recorded) {
  if (in_table) return PreviousFile::this_builds;
  switch (facts.kind) {
    case PathKind::absent:
    case PathKind::parent_is_file:
      return PreviousFile::gone;
    case PathKind::unreadable:
    case PathKind::folder:
      return PreviousFile::kept_in_use;
    case PathKind::link:
      // A link to a folder opens only as a folder would.
      if ((facts.attributes & PATH_ATTRIBUTE_DIRECTORY) != 0) return PreviousFile::kept_in_use;
      break;
    case PathKind::file:
      break;
  }
  if (facts.through_link) return PreviousFile::kept_behind_link;
  return recorded_unchanged(recorded, facts) ? PreviousFile::remove : PreviousFile::kept_changed;
}

const char* previous_file_reason(PreviousFile outcome) {
  switch (outcome) {
    case PreviousFile::kept_in_use:
      return "a file of the previous build that is in use";
    case PreviousFile::kept_behind_link:
      return "not where its name says (behind a link)";
    case PreviousFile::kept_changed:
      return "changed since the previous build put it there";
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
