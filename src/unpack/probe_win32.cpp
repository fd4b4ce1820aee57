#include <windows.h>

#include "diag/trace.h"
#include "image/stamp.h"
#include "image/table_walk.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "unpack/entry_plan.h"
#include "unpack/extraction_plan.h"
#include "unpack/folder_listing.h"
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

PathFacts facts_of(uint32_t attributes, uint64_t size, uint64_t last_write) {
  PathKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::link
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? PathKind::folder
                                                              : PathKind::file;
  return {kind, attributes, size, last_write, 0};
}

// One metadata query; the content is never read here.
PathFacts queried_facts(const Utf16* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return {absent ? PathKind::absent : PathKind::unreadable, 0, 0, 0, 0};
  }
  return facts_of(data.dwFileAttributes,
                  static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow,
                  static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                      data.ftLastWriteTime.dwLowDateTime);
}

// The facts of the name from its folder's listing, where the listing holds it; `folder_absent`
// says whether the folder itself is not there (so neither is the name).
bool listed_path_facts(FolderListings& listings, const Utf16* path, PathFacts* facts,
                       bool* folder_absent) {
  ListedFacts listed;
  if (!listed_facts(listings, path, &listed, folder_absent)) return false;
  *facts = facts_of(listed.attributes, listed.size, listed.last_write);
  return true;
}

// What the probe's rule finds at one entry's path. A listing is trusted only where it shows the
// entry's file: any doubt is left to the query of the name, which also names the reason of a
// miss; the content is read only where a full check asks for it.
ProbeFinding probe_path_of(Payload& payload, const Utf16* path, const FileEntry& entry) {
  bool folder_absent = false;
  PathFacts facts;
  if (!payload.full_check && listed_path_facts(payload.listings, path, &facts, &folder_absent)) {
    ProbeFinding listed = probe_entry(entry, facts, false);
    if (listed.look == ProbeLook::carries) return listed;
  }
  ProbeFinding finding = probe_entry(entry, queried_facts(path), payload.full_check);
  if (finding.look != ProbeLook::check_content) return finding;
  return probe_content(entry, file_checksum(path));
}

bool walk_probe(Payload& payload) {
  begin_folder_listings(&payload.listings);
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
      if (step.path_fits) step.finding = probe_path_of(payload, probe_path.units, at.entry);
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
  payload.probe_traced = true;
  return walk_probe(payload);
}

bool target_holds_every_file(Payload& payload) {
  payload.probe_traced = false;
  return walk_probe(payload);
}

void begin_entry_decisions(Payload* payload) { begin_folder_listings(&payload->listings); }

EntryDecision decide_entry(Payload& payload, const FileEntry& entry, const Utf16* target_path) {
  bool full_check = payload.full_check;
  // As in the probe: what a folder's listing shows as the entry's needs no query of its own,
  // and nothing in a folder that is not there needs one either.
  bool folder_absent = false;
  PathFacts facts;
  bool listed =
      !full_check && listed_path_facts(payload.listings, target_path, &facts, &folder_absent);
  if (!listed) facts = {PathKind::absent, 0, 0, 0, 0};
  PlanFinding finding = plan_entry(entry, facts, full_check);
  bool settled = finding.look == PlanLook::decided &&
                 (finding.decision == EntryDecision::keep || entry.checksum == 0 || folder_absent);
  if (!settled) {
    facts = queried_facts(target_path);
    finding = plan_entry(entry, facts, full_check);
  }
  if (finding.look == PlanLook::decided) return finding.decision;
  return plan_from_content(entry, facts, full_check, file_checksum(target_path));
}
