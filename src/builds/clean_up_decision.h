// The clean-up's rules (builds/clean_up.cpp): which folders it walks, what it may remove
// in them, and what stays and why. In this build's folder only stale temporary files of the
// package's names go; in an older build's folder, one whose record names this application and
// from which nothing runs, what the record proves the package put there and nobody changed
// since, stale temporary files beside those names, the mark of unflushed files, and links
// (never followed). Pure, over facts the caller gathered; the caller removes through a handle
// proven to be where the path says, and traces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builds/build_record.h"
#include "builds/name_index.h"
#include "builds/take_over_decision.h"
#include "fs/path_facts.h"
#include "text/utf16.h"

// Per start: folders beside this one walked, entries looked at in all of them, folder depth.
constexpr uint32_t CLEAN_UP_FOLDER_BUDGET = 32;
constexpr uint32_t CLEAN_UP_ENTRY_BUDGET = 65536;
constexpr uint32_t CLEAN_UP_DEPTH_BUDGET = 64;

enum class CleanUpPhase : uint8_t { own_folder, staging_folders, old_builds };

struct CleanUpBudget {
  uint32_t entries_left;  // one pool for every phase
};

CleanUpBudget begin_clean_up_budget();
// Whether one more entry may be looked at in `phase`; counts it where it may.
bool take_clean_up_entry(CleanUpBudget* budget, CleanUpPhase phase);

// What is known of the process whose id a temporary name carries.
struct MakerFacts {
  bool is_self;
  bool opened;         // it could be opened
  bool open_denied;    // the open failed for want of rights: it runs
  bool still_running;  // opened, and not ended
  bool start_known;    // opened, and its start time read
  uint64_t started;
};

// Whether that process may be the one that made a file at `made`: the system gives an id to
// another process soon after its owner ended, and a process started after the file was made did
// not make it.
bool maker_may_run(const MakerFacts& maker, uint64_t made);

// Whether `leaf` (the last component of `relative`, the name inside the walked folder) is
// "<name>.tmp<id>" for a name the package writes there: the record, the mark of unflushed files
// or a name of `names` (null for none). Gives the id.
bool names_package_temporary(const Utf16* leaf, size_t leaf_units, const Utf16* relative,
                             size_t relative_units, const NameIndex* names, uint32_t* owner);

// Whether a folder beside the target is "<target name>.tmp<id>", the private folder a first
// start built it in; gives the id. Only plain folders count.
bool names_staging_sibling(const Utf16* name, size_t units, const PathFacts& facts,
                           const Utf16* target_name, size_t target_units, uint32_t* owner);

// One older build's folder, gathered as classify_sibling's `build`.
enum class OldBuild : uint8_t {
  untouched,     // no record, or another application's: not a build of this one
  in_use,        // kept: folder_use_reason says why
  not_in_place,  // kept: not where its path says
  walk,
};
OldBuild old_build_step(bool record_of_application, FolderUse use, bool in_place);
// After its walk: the record goes last, and the folder with it, only where nothing but the
// record is left and no launcher of that build started meanwhile.
bool old_build_folder_goes(bool emptied, bool build_started_meanwhile);

// What an entry's name is, for a file in the walk.
enum class CleanUpName : uint8_t {
  stale_temporary,  // names_package_temporary, and its maker no longer runs
  flush_mark,       // the mark of unflushed files at the folder's root
  recorded,         // the record lists it
  other,
};

// `package_temporary`: names_package_temporary; `maker_runs`: maker_may_run for its id (read
// only for such a name); `recorded`: the walked folder's record lists `relative`.
CleanUpName clean_up_name(bool package_temporary, bool maker_runs, const Utf16* relative,
                          size_t relative_units, bool recorded);

// The record at a folder's root is never looked at, nor counted: it goes last, with the folder.
bool clean_up_passes_over(uint32_t depth, const Utf16* name, size_t units);

struct CleanUpEntry {
  bool old_build;    // an older build's folder; false in this build's own
  uint32_t depth;    // 0 at the folder's root
  PathFacts facts;   // as the listing gives them
  CleanUpName name;  // read only for what is neither a link nor a folder
};

enum class CleanUpKeep : uint8_t {
  none,
  budget_spent,        // "not looked at in full: this start has looked at enough"
  not_a_link,          // a reparse point that may hold data
  link_not_removable,  // a link that cannot be removed without following it
  too_deep,
  stale_not_removable,    // a stale temporary file that cannot be removed
  mark_not_removable,     // the mark of unflushed files cannot be removed
  mark_stays_with_files,  // files stay whose content it vouches for
  not_the_packages,
  in_use_or_elsewhere,    // in use, or not where its path says
  changed,                // changed since the package put it there
  package_not_removable,  // the package's, but it cannot be removed (in use)
};
// The trace's reason for what stays; null for none.
const char* clean_up_keep_reason(CleanUpKeep keep);

enum class CleanUpAction : uint8_t {
  leave,                   // stays, untraced (this build's own files, links and folders)
  keep,                    // stays, traced with `keep`
  descend,                 // a folder: walked, then removed where emptied (old builds only)
  remove_link,             // through a handle on the link itself
  remove_stale_temporary,  // unless a launcher of the build started meanwhile
  remove_flush_mark,
  check_package_file,  // package_file_verdict decides, with the facts through a handle
};

struct CleanUpLook {
  CleanUpAction action;
  CleanUpKeep keep;
};

CleanUpLook clean_up_look(const CleanUpEntry& entry);

// A recorded file, once opened where its path says (or not): removed only where unchanged.
// `handle_facts`: its facts as read through that handle.
CleanUpKeep package_file_verdict(bool build_started_meanwhile, bool opened_in_place,
                                 const PathFacts& handle_facts, const RecordEntry& recorded);
// A stale temporary file: whether it is left for a launcher of the build that started meanwhile.
CleanUpKeep stale_temporary_verdict(bool build_started_meanwhile);
// After a walked folder: whether it goes, opened where its path says.
bool walked_folder_goes(bool old_build, bool emptied);
