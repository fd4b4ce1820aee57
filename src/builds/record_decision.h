// The rules of a build folder's record after the unpack: whether it is written, which of the
// previous build's files go first (those this build lacks, only where the record proves them
// the package's and unchanged), and what the new record lists. Pure, over the facts the caller
// gathered; the caller removes, writes and traces.
#pragma once

#include <cstdint>

#include "builds/build_record.h"
#include "fs/path_facts.h"

struct RecordFacts {
  bool marked;               // the settings mark the build folder and the target has the form
  bool cache_hit;            // the probe found every file
  bool own_header_in_place;  // read only on a cache hit: the record's header names this build
  bool record_loaded;        // read only where not settled: a record of this application
  uint64_t record_build;
  uint64_t own_build;
};

enum class RecordStep : uint8_t {
  nothing,                    // no record kept, or this build's in place on a warm start
  write,                      // this build's record written
  remove_previous_and_write,  // the folder was another build's: its files this one lacks first
};

RecordStep record_step(const RecordFacts& facts);

enum class PreviousFile : uint8_t {
  this_builds,         // the table holds the name: the unpack made it this build's
  gone,                // nothing there
  kept_in_use,         // it cannot be opened for its removal (a folder, or held without sharing)
  kept_behind_link,    // not where its name says
  kept_changed,        // changed since the previous build put it there (a link in its place too)
  remove,              // the previous build's, unchanged: removed through the handle
  kept_not_removable,  // `remove`, but the removal through the handle failed (read-only)
};

// How the look at one name of the previous build's record went, in the order it looks: the
// name opened as itself for its removal, then where the handle's object is, then its facts
// through the handle. Each look decides where it fails, so the reason names the first doubt.
enum class PreviousLook : uint8_t {
  absent,      // nothing under the name, or a folder on the way is missing or a file
  not_opened,  // something stands there that cannot be opened for its removal: a folder, a
               // link to one, a file held without sharing its deletion
  elsewhere,   // opened, but not where its name says, or where it is cannot be had
  in_place,    // opened where its name says
};

// One entry of the previous build's record: `handle_facts` are read through the handle of an
// `in_place` look (unreadable where the query failed), and not read otherwise.
PreviousFile previous_file(bool in_table, PreviousLook look, const PathFacts& handle_facts,
                           const RecordEntry& recorded);
// The trace's reason for a kept file; null for the others.
const char* previous_file_reason(PreviousFile outcome);

// Whether the new record lists a file of the previous build that stays (kept, or its removal
// failed): it does not, so later starts take it for the application's own.
bool record_lists_previous_file(PreviousFile outcome, bool removal_failed);

// Whether the new record can give the entry's time: anything standing under its name has one.
// Where one entry has none, no record is written.
bool record_can_list(const PathFacts& facts);
