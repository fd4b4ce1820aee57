#include "builds/clean_up_decision.h"

#include "builds/build_names.h"
#include "image/reserved_names.h"

CleanUpBudget begin_clean_up_budget() { return {CLEAN_UP_ENTRY_BUDGET}; }

bool take_clean_up_entry(CleanUpBudget* budget, CleanUpPhase) {
  if (budget->entries_left == 0) return false;
  --budget->entries_left;
  return true;
}

bool maker_may_run(const MakerFacts& maker, uint64_t made) {
  if (maker.is_self) return true;
  // A process we may not open still runs.
  if (!maker.opened) return maker.open_denied;
  return maker.still_running && (!maker.start_known || maker.started <= made);
}

namespace {

constexpr Utf16 MARK_NAME[] = U16(FLUSH_MARKER_NAME_TEXT);
constexpr size_t MARK_NAME_UNITS = sizeof MARK_NAME / sizeof(Utf16) - 1;

bool is_flush_mark_name(const Utf16* relative, size_t units) {
  return units == MARK_NAME_UNITS && same_name(relative, MARK_NAME, units);
}

bool is_record_name(const Utf16* relative, size_t units) {
  return units == RECORD_FILE_NAME_UNITS && same_name(relative, RECORD_FILE_NAME_WIDE, units);
}

}  // namespace

bool names_package_temporary(const Utf16* leaf, size_t leaf_units, const Utf16* relative,
                             size_t relative_units, const NameIndex* names, uint32_t* owner) {
  size_t base_units = 0;
  uint32_t id = 0;
  if (!parse_temporary_name(leaf, leaf_units, &base_units, &id)) return false;
  size_t named_units = relative_units - (leaf_units - base_units);
  bool named = is_record_name(relative, named_units) || is_flush_mark_name(relative, named_units) ||
               (names != nullptr && find_name(*names, relative, named_units) != UINT32_MAX);
  if (!named) return false;
  *owner = id;
  return true;
}

bool names_staging_sibling(const Utf16* name, size_t units, const PathFacts& facts,
                           const Utf16* target_name, size_t target_units, uint32_t* owner) {
  return facts.kind == PathKind::folder &&
         names_staging_folder(name, units, target_name, target_units, owner);
}

CleanUpName clean_up_name(bool package_temporary, bool maker_runs, const Utf16* relative,
                          size_t relative_units, bool recorded) {
  if (package_temporary && !maker_runs) return CleanUpName::stale_temporary;
  if (is_flush_mark_name(relative, relative_units)) return CleanUpName::flush_mark;
  return recorded ? CleanUpName::recorded : CleanUpName::other;
}

bool clean_up_passes_over(uint32_t depth, const Utf16* name, size_t units) {
  return depth == 0 && is_record_name(name, units);
}

OldBuild old_build_step(bool record_of_application, FolderUse use, bool in_place) {
  if (!record_of_application) return OldBuild::untouched;
  if (use != FolderUse::idle) return OldBuild::in_use;
  return in_place ? OldBuild::walk : OldBuild::not_in_place;
}

bool old_build_folder_goes(bool emptied, bool build_started_meanwhile) {
  return emptied && !build_started_meanwhile;
}

const char* clean_up_keep_reason(CleanUpKeep keep) {
  switch (keep) {
    case CleanUpKeep::budget_spent:
      return "not looked at in full: this start has looked at enough";
    case CleanUpKeep::not_a_link:
      return "a reparse point that is not a link";
    case CleanUpKeep::link_not_removable:
      return "a link that cannot be removed without following it";
    case CleanUpKeep::too_deep:
      return "too deep";
    case CleanUpKeep::stale_not_removable:
      return "a stale temporary file that cannot be removed";
    case CleanUpKeep::mark_not_removable:
      return "the mark of unflushed files cannot be removed";
    case CleanUpKeep::mark_stays_with_files:
      return "the mark of unflushed files stays with the files that stay";
    case CleanUpKeep::not_the_packages:
      return "not the package's";
    case CleanUpKeep::in_use_or_elsewhere:
      return "in use, or not where its path says";
    case CleanUpKeep::changed:
      return "changed since the package put it there";
    case CleanUpKeep::package_not_removable:
      return "the package's, but it cannot be removed (in use)";
    case CleanUpKeep::none:
      break;
  }
  return nullptr;
}

namespace {

CleanUpLook act(CleanUpAction action) { return {action, CleanUpKeep::none}; }
CleanUpLook kept(CleanUpKeep keep) { return {CleanUpAction::keep, keep}; }

}  // namespace

CleanUpLook clean_up_look(const CleanUpEntry& entry) {
  switch (entry.facts.kind) {
    case PathKind::absent:
    case PathKind::parent_is_file:
      return act(CleanUpAction::leave);
    case PathKind::link:
      if (!entry.old_build) return act(CleanUpAction::leave);
      // Only links go; a reparse point of another kind may hold data (a deduplicated file, a
      // cloud placeholder).
      if (!path_is_plain_link(entry.facts)) return kept(CleanUpKeep::not_a_link);
      return act(CleanUpAction::remove_link);
    case PathKind::folder:
      if (entry.depth + 1 >= CLEAN_UP_DEPTH_BUDGET) return kept(CleanUpKeep::too_deep);
      return act(CleanUpAction::descend);
    case PathKind::file:
    case PathKind::unreadable:
      break;
  }
  if (entry.name == CleanUpName::stale_temporary) return act(CleanUpAction::remove_stale_temporary);
  if (!entry.old_build) return act(CleanUpAction::leave);
  // The mark is a launcher's own and goes with the package's files.
  if (entry.name == CleanUpName::flush_mark) return act(CleanUpAction::remove_flush_mark);
  if (entry.name != CleanUpName::recorded) return kept(CleanUpKeep::not_the_packages);
  return act(CleanUpAction::check_package_file);
}

CleanUpKeep package_file_verdict(bool build_started_meanwhile, bool opened_in_place,
                                 const PathFacts& handle_facts, const RecordEntry& recorded) {
  if (build_started_meanwhile || !opened_in_place) return CleanUpKeep::in_use_or_elsewhere;
  if (!recorded_unchanged(recorded, handle_facts)) return CleanUpKeep::changed;
  return CleanUpKeep::none;
}

CleanUpKeep stale_temporary_verdict(bool build_started_meanwhile) {
  return build_started_meanwhile ? CleanUpKeep::stale_not_removable : CleanUpKeep::none;
}

bool walked_folder_goes(bool old_build, bool emptied) { return old_build && emptied; }
