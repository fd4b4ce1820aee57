// The probe's rule: whether the file standing under an entry's name is the entry's, from the
// facts of that name alone (and its content's checksum where a full check asks for it), and
// what the whole walk of the table concludes. Pure, so that the host tests try every folder
// state; the caller gathers the facts and traces the verdict.
#pragma once

#include <cstdint>

#include "fs/path_facts.h"
#include "image/image_format.h"
#include "unpack/probe_miss.h"

enum class ProbeLook : uint8_t {
  carries,        // the file is the entry's
  check_content,  // size and stamp match; a full check reads the content (probe_content)
  misses,         // not the entry's, for the reason given beside
};

struct ProbeFinding {
  ProbeLook look;
  ProbeMiss why;  // where the look misses
};

// Size and stamp are all that is trusted without the full check: the content is not read.
ProbeFinding probe_entry(const FileEntry& entry, const PathFacts& facts, bool full_check);
// After check_content: the content's checksum, as read (0 where it cannot be read).
ProbeFinding probe_content(const FileEntry& entry, uint32_t content_checksum);

// What the walk met at one entry of the table, in table order.
struct ProbeStep {
  bool entry_read;  // the table holds a well-formed entry here
  bool path_fits;   // its path in the target folder fits
  ProbeFinding finding;
  bool last;             // the entry carries the last flag
  bool table_ends_here;  // after a last entry: the cursor sits at the table's end
};

// The verdict of a walk so far: the walk stops at its first miss.
struct ProbeVerdict {
  bool decided;    // a miss was met, or the last entry
  bool hit;        // every file is the table's
  ProbeMiss why;   // of a miss
  uint64_t files;  // entries that carried their file before the verdict
};

ProbeVerdict begin_probe_verdict(uint64_t table_size);
// Adds the step of the next entry; nothing changes once the verdict is decided.
void add_probe_step(ProbeVerdict* verdict, const ProbeStep& step);
