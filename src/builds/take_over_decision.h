// The take-over's rules: which folders beside this build's are other builds of it, which of them
// is tried, whether something runs from one, and whether one may become this build's folder.
// Pure, over the facts the caller gathered (the parent's listing, the record, the marks, the
// running processes, the facts of each name the table writes); the caller acts and traces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builds/build_record.h"
#include "fs/path_facts.h"
#include "image/image_format.h"
#include "text/utf16.h"

// The names of this build's folder, as builds/build_folders.h splits the target directory.
struct BuildNaming {
  const Utf16* prefix;  // the last component without its 16 digits
  size_t prefix_units;
  const Utf16* own_name;  // the last component
  size_t own_units;
};

enum class Sibling : uint8_t {
  other,           // not a build of this application's naming, a link, or a file: never touched
  own,             // this build's own folder
  own_in_removal,  // this build's folder under the removal name an older launcher gave it
  build,           // another build's folder (its record still decides whether it is ours)
};

// One entry of the parent's listing.
Sibling classify_sibling(const Utf16* name, size_t units, const PathFacts& facts,
                         const BuildNaming& naming);

// Entries of the parent looked at, and other builds' folders kept as candidates.
constexpr uint32_t PARENT_LOOK_BUDGET = 4096;
constexpr uint32_t TAKE_OVER_CANDIDATES = 32;

// The candidate tried next: the newest by its folder's last-write time among those not tried
// yet; `count` when every one was tried.
uint32_t next_take_over_candidate(const uint64_t* last_write, const bool* tried, uint32_t count);

// Where this build's folder stands under a removal name: taken back unless its remover runs.
enum class TakeBack : uint8_t { nothing, remover_runs, take_back };
TakeBack take_back_own_folder(bool found_in_removal, bool removal_mark_held);

// A process as its list gives it: its image path, where it could be opened and asked.
struct ProcessImage {
  uint32_t id;
  const Utf16* image;  // null where the process cannot be opened or its image read
  size_t image_units;
};

// Whether a program inside `folder` runs: by the path as given or as the file system resolves
// it (`resolved` may be null, or carry the "\\?\" of a handle's path). Without the list
// (`listed` false) nothing can be ruled out.
bool program_runs_inside(const ProcessImage* processes, uint32_t count, bool listed, uint32_t self,
                         const Utf16* folder, size_t folder_units, const Utf16* resolved,
                         size_t resolved_units);

enum class FolderUse : uint8_t { idle, launcher_running, program_running };
// The running mark first: it is one look, the process list many.
FolderUse folder_use(bool running_mark_held, bool program_inside);
// The trace's reason for a folder in use; null for an idle one.
const char* folder_use_reason(FolderUse use);

// What stands under one name the table writes, in the candidate folder.
enum class TakeOverEntry : uint8_t {
  free,                 // nothing there
  previous_unchanged,   // the previous build's file as its record says
  already_this_builds,  // already carries this build's size and stamp
  blocks,               // the application's own, changed, in the way, or unreadable
};

// `recorded`: the candidate's record entry of that name, or null.
TakeOverEntry take_over_entry(const FileEntry& entry, const PathFacts& facts,
                              const RecordEntry* recorded);

// Whether the facts are still what the record says the package put there.
bool recorded_unchanged(const RecordEntry& recorded, const PathFacts& facts);

struct TakeOverFacts {
  bool record_of_application;  // the folder holds a record naming this application
  bool take_over_mark_owned;   // no other launcher is deciding on it
  FolderUse use;
  // No entry of the table blocks (take_over_entry), the table could be walked, every path
  // joined, and the parent named as the file system names it.
  bool every_entry_allows;
};

enum class TakeOver : uint8_t {
  next_candidate,       // not a build of this application: the next one is tried
  another_taking_over,  // refused: another launcher is taking it over
  in_use,               // refused: something runs from it
  not_the_packages,     // refused: a file there is not the package's where this build puts one
  rename,               // taken over: renamed to this build's name
};

// The facts are read in their order, each only where those before it allow the take-over.
// Every verdict but next_candidate ends the search: one folder with a record is tried at most.
TakeOver take_over_verdict(const TakeOverFacts& facts);

// How long a launcher of a build waits for the take-over mark on its own folder, owned by a
// launcher of another build deciding whether to rename it: one stopped meanwhile abandons it.
constexpr uint32_t TAKE_OVER_MARK_WAIT_MS = 30000;
