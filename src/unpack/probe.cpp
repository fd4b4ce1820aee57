#include "diag/trace.h"
#include "fs/file_system.h"
#include "fs/target_facts.h"
#include "image/stamp.h"
#include "image/table_walk.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "unpack/entry_plan.h"
#include "unpack/extraction_plan.h"
#include "unpack/payload.h"
#include "unpack/probe_miss.h"
#include "unpack/probe_verdict.h"

namespace {

// The probe traces its miss and its hit; the same walk made to learn whether another launcher's
// folder is complete says nothing.
bool missed(const Payload& payload, const Utf16* path, ProbeMiss why) {
  if (payload.probe_traced) trace_probe_miss(path, probe_miss_reason(why));
  return false;
}

// Nothing can stand under a name whose folder on the way is missing or a file. A name a listing
// lacks is still asked of the system: it may know the name in a form no listing shows.
bool known_absent(const EntryFacts& known) {
  return known.source == FactsSource::folder_way && path_is_absent(known.facts);
}

// What the probe's rule finds at one entry's path. The gathered facts are trusted where they
// show the entry's file, or where nothing can stand under its name; any other doubt is left to
// a query of the name, which also names the reason of a miss. The content is read only where a
// full check asks for it.
ProbeFinding probe_path_of(Payload& payload, uint64_t index, const Utf16* path,
                           const FileEntry& entry) {
  if (!payload.full_check) {
    const EntryFacts* known = target_entry_facts(payload, index, path);
    if (known != nullptr) {
      ProbeFinding finding = probe_entry(entry, known->facts, false);
      if (finding.look == ProbeLook::carries || known->source == FactsSource::query ||
          known_absent(*known)) {
        return finding;
      }
    }
  }
  ProbeFinding finding = probe_entry(entry, queried_facts(payload, path), payload.full_check);
  if (finding.look != ProbeLook::check_content) return finding;
  return probe_content(entry, file_checksum(*payload.file_system, path));
}

bool walk_probe(Payload& payload) {
  WidePath& probe_path = payload.probe_path;
  ProbeVerdict verdict = begin_probe_verdict(payload.header.table_size);
  TableWalk walk = begin_table_walk(payload.header);
  while (!verdict.decided) {
    TableEntryAt at;
    ProbeStep step = {};
    step.entry_read = next_table_entry(&walk, &at);
    if (step.entry_read) {
      step.path_fits =
          join_target_path(payload.target, at.entry.name, at.entry.name_units, &probe_path);
      if (step.path_fits)
        step.finding = probe_path_of(payload, at.index, probe_path.units, at.entry);
      step.last = entry_is_last(at.entry);
      step.table_ends_here = table_walk_complete(walk);
    }
    add_probe_step(&verdict, step);
  }
  if (!verdict.hit) {
    // A miss about the table, or about a path that does not fit, names no file.
    bool about_the_file =
        verdict.why != ProbeMiss::table && verdict.why != ProbeMiss::path_too_long;
    return missed(payload, about_the_file ? probe_path.units : nullptr, verdict.why);
  }
  if (payload.probe_traced) trace_probe_hit(verdict.files);
  return true;
}

}  // namespace

bool probe_cache(Payload& payload) {
  // The first reader of a launch's facts: they are gathered from here on.
  forget_target_facts(&payload.target_facts);
  payload.probe_traced = true;
  return walk_probe(payload);
}

bool target_holds_every_file(Payload& payload) {
  // Asked of a folder that another launcher may have written since the facts were gathered,
  // and before this one writes into it again.
  forget_target_facts(&payload.target_facts);
  payload.probe_traced = false;
  bool holds = walk_probe(payload);
  forget_target_facts(&payload.target_facts);
  return holds;
}

EntryDecision decide_entry(Payload& payload, uint64_t index, const FileEntry& entry,
                           const Utf16* target_path) {
  bool full_check = payload.full_check;
  // As in the probe: gathered facts that show the entry's file, or that nothing can stand
  // under its name, need no query of their own; a query gathered is the query.
  const EntryFacts* known = full_check ? nullptr : target_entry_facts(payload, index, target_path);
  PathFacts facts = {PathKind::absent, 0, 0, 0, 0, false, 0};
  PlanFinding finding = {PlanLook::decided, EntryDecision::write};
  bool settled = false;
  if (known != nullptr) {
    facts = known->facts;
    finding = plan_entry(entry, facts, false);
    settled = known->source == FactsSource::query ||
              (finding.look == PlanLook::decided && (finding.decision == EntryDecision::keep ||
                                                     entry.checksum == 0 || known_absent(*known)));
  }
  if (!settled) {
    facts = queried_facts(payload, target_path);
    finding = plan_entry(entry, facts, full_check);
  }
  if (finding.look == PlanLook::decided) return finding.decision;
  // Only a plain file there can be the entry's: what a link in its place leads to is not ours
  // to keep, nor to stamp.
  return plan_from_content(entry, facts, full_check,
                           file_checksum(*payload.file_system, target_path));
}
