#include "unpack/probe_verdict.h"

#include "image/stamp.h"

namespace {

ProbeFinding miss(ProbeMiss why) { return {ProbeLook::misses, why}; }

void decide(ProbeVerdict* verdict, bool hit, ProbeMiss why) {
  verdict->decided = true;
  verdict->hit = hit;
  verdict->why = why;
}

}  // namespace

ProbeFinding probe_entry(const FileEntry& entry, const PathFacts& facts, bool full_check) {
  if ((entry.flags & ENTRY_FLAG_AUX_STRING) != 0 || entry.checksum == 0) {
    return miss(ProbeMiss::always_unpacked);
  }
  switch (facts.kind) {
    case PathKind::absent:
    case PathKind::parent_is_file:
      return miss(ProbeMiss::missing);
    case PathKind::unreadable:
      return miss(ProbeMiss::unreadable);
    case PathKind::folder:
    case PathKind::link:
      return miss(ProbeMiss::not_a_file);
    case PathKind::file:
      break;
  }
  if (facts.size != entry.size) return miss(ProbeMiss::size_differs);
  if (!stamp_matches(facts.last_write, entry.checksum)) return miss(ProbeMiss::stamp_differs);
  // A caller that does not read the content must not take the file for the entry's.
  if (full_check) return {ProbeLook::check_content, ProbeMiss::content_differs};
  return {ProbeLook::carries, ProbeMiss::missing};
}

ProbeFinding probe_content(const FileEntry& entry, uint32_t content_checksum) {
  if (content_checksum != entry.checksum) return miss(ProbeMiss::content_differs);
  return {ProbeLook::carries, ProbeMiss::missing};
}

ProbeVerdict begin_probe_verdict(uint64_t table_size) {
  ProbeVerdict verdict = {false, false, ProbeMiss::table, 0};
  if (table_size == 0) decide(&verdict, false, ProbeMiss::table);
  return verdict;
}

void add_probe_step(ProbeVerdict* verdict, const ProbeStep& step) {
  if (verdict->decided) return;
  if (!step.entry_read) return decide(verdict, false, ProbeMiss::table);
  if (!step.path_fits) return decide(verdict, false, ProbeMiss::path_too_long);
  if (step.finding.look != ProbeLook::carries) return decide(verdict, false, step.finding.why);
  ++verdict->files;
  if (!step.last) return;
  if (!step.table_ends_here) return decide(verdict, false, ProbeMiss::table);
  decide(verdict, true, ProbeMiss::table);
}
