// Builds of one application side by side. When the settings mark the build folder, the last
// component of the target directory names the build (builds/build_names.h), and a folder beside
// it counts as another build of the same application only when the record inside
// (builds/build_record.h) names this application. A first start takes the previous build's
// folder over when nothing runs from it, with the application's own files in it; the record
// then tells which of the previous build's files to remove. Older builds' folders lose, in the
// background, only the files their records list, unchanged. Nothing here reports a failure:
// what cannot be done is left as it was, and the trace says why. Without the mark nothing here
// touches any folder but this build's own, and there only stale temporary files.
#pragma once

#include <cstdint>

#include "builds/build_record.h"
#include "builds/clean_up_decision.h"
#include "builds/name_index.h"
#include "image/descriptor.h"
#include "image/image_format.h"
#include "paths/wide_path.h"
#include "text/utf16.h"
#include "unpack/final_path.h"
#include "unpack/payload.h"

struct BuildFolders;
struct BuildFolderHold;
struct BuildCleanUp;

// Before the probe: where this build's folder does not exist yet, takes the previous build's
// folder over (or takes back its own from a removal name an older launcher left); then holds
// it until the process ends, through an open handle without delete sharing and a named object
// that says this build is running, so that no other build's launcher takes it over or removes
// from it meanwhile. A folder that is still to be made is held by the named object alone until
// the unpack has published it. Fills `folders` from the settings and the payload's target.
void hold_build_folder(BuildFolders* folders, BuildFolderHold* hold,
                       const PayloadDescriptor& settings, Payload& payload);
// After the unpack: the handle on a folder that the unpack made.
void hold_published_build_folder(const BuildFolders& folders, BuildFolderHold* hold);

// After the unpack, before the child: where the folder was another build's, removes that
// build's files the table no longer holds (only those its record lists, unchanged), then
// writes this build's record. A warm start with its own record in place reads only the
// record's header.
void settle_build_record(BuildFolders& folders, bool cache_hit);

// Once the child runs: starts the clean-up on a thread at the lowest priority, which the exit
// does not wait for. It removes stale temporary files of this folder (for every template) and,
// unless the settings keep them, what the package put into older builds' folders. `job` is the
// thread's own from then on; it reads the payload's target and table, which nothing changes
// once the image is open.
void start_build_clean_up(BuildCleanUp* job, const BuildFolders& folders);

// ---------------------------------------------------------------------------------------------
// Shared by the builds folder's own files.

// The running table's names, for the walks that meet files in a folder: built once, by the
// first step that needs them.
struct TableNames {
  bool built;
  bool usable;
  NameIndex index;
};

// Where the builds lie. One thread's own: the clean-up thread works on a copy of its own.
struct BuildFolders {
  const PayloadDescriptor* settings;
  // The target directory and the table, which only the main thread's steps change; the
  // clean-up thread reads the target and the table alone.
  Payload* payload;
  bool marked;      // the settings mark it and the target directory has the form
  WidePath parent;  // the folder that holds the builds
  WidePath prefix;  // the last component without its digits
  size_t prefix_units;
  const Utf16* own_name;  // the last component, inside the target directory
  size_t own_units;
  uint64_t own_build;  // its 16 digits as a number
  bool parent_final_searched;
  WidePath parent_final;  // the parent as the file system names it, links resolved
  TableNames table_names;
};
// Fills `folders` from the settings and the payload's target directory.
void find_build_folders(BuildFolders* folders, const PayloadDescriptor& settings, Payload& payload);
// Fills parent_final on first use, so that a warm start does not pay for it on its way to the
// child; false when the parent cannot be named.
bool parent_final_known(BuildFolders& folders);

// The application's id from the settings, and its length.
const Utf16* application_id(const BuildFolders& folders, uint32_t* units);

// Named objects that live exactly as long as the process holding them, unlike a process id,
// which the system gives to another process soon after: the one a launcher of the build at a
// folder holds while it runs. "Local\onefile-build-" and 16 hexadecimal digits. The take-over
// mark is owned by a launcher of another build while it decides on and renames the folder; a
// launcher of the folder's own build waits for it after making its running mark, so that one of
// the two always sees the other.
enum class FolderMark { running, removal, take_over };
constexpr size_t FOLDER_MARK_UNITS = 48;
void folder_mark_name(FolderMark mark, const Utf16* folder, size_t units, Utf16* name,
                      size_t capacity);
bool folder_mark_held(FileSystem& file_system, FolderMark mark, const WidePath& folder);

// Whether something runs from the folder: a launcher of its build (its mark), or a process
// whose program lies inside it (a helper that outlived its launcher, a program started from a
// pinned item). `why` says which.
bool folder_in_use(FileSystem& file_system, const WidePath& folder, const char** why);

// A parent folder with more entries than this is not searched further for builds.
constexpr uint32_t PARENT_ENTRY_BUDGET = 4096;

// `base`, a backslash and `units` units of `name` into `output`; false when it does not fit.
bool joined_path(WidePath* output, const WidePath& base, const Utf16* name, size_t units);
// The same with a name as the payload and the record store it (UTF-16LE bytes).
bool joined_stored_path(WidePath* output, const WidePath& base, const uint8_t* name, size_t units);

// A folder's record, read whole into memory of its own, with an index of its names.
struct LoadedRecord {
  uint8_t* bytes;
  RecordHeader header;
  RecordEntry* entries;
  NameIndex index;
  uint32_t* slots;
  const uint8_t** names;
  uint32_t* name_units;
};
// Reads the record of the folder at `folder` without following a link in its place; false
// when there is none, it is damaged, it names another application, or memory is short.
bool load_record(const BuildFolders& folders, const WidePath& folder, LoadedRecord* record);
void free_record(LoadedRecord* record);
// The recorded entry of `units` units of `name`, or null.
const RecordEntry* recorded_entry(const LoadedRecord& record, const Utf16* name, size_t units);

// An index of the running table's names, built once into `folders` by whoever needs it first.
const NameIndex* table_name_index(BuildFolders& folders);
// Frees what table_name_index built, and leaves the names to be built again. The launcher
// leaves it to the process's end; a host test that runs many launches in one process frees it.
void free_table_names(TableNames* names);

// ---------------------------------------------------------------------------------------------
// What holds this build's folder while the launcher runs, and what a take-over looks at.

// Folders beside this one looked at as candidates.
constexpr uint32_t CANDIDATE_BUDGET = 32;

struct TakeOverCandidates {
  WidePath paths[CANDIDATE_BUDGET];
  uint64_t written[CANDIDATE_BUDGET];
  uint32_t count;
  // This build's own folder under the removal name an older launcher gave it.
  WidePath own_in_removal;
  bool own_in_removal_found;
};

struct BuildFolderHold {
  FsHandle own_folder;  // the folder's handle, without delete sharing; none while not held
  FsMark running_mark;  // the named mark that says this build is running; none where not made
  TakeOverCandidates candidates;
};

// ---------------------------------------------------------------------------------------------
// The clean-up thread's own state.

// Names of older builds' folders are kept to this many units (the system's short path limit).
constexpr size_t CLEAN_UP_NAME_UNITS = 260;

// One walk through a folder: the entry being looked at, where it must be in the file system's
// own terms, and what tells the package's files there.
struct FolderWalk {
  WidePath path;
  WidePath final_path;
  size_t root_units;           // the folder's own path at the start of `path`
  const LoadedRecord* record;  // an older build's record; null in this build's own folder
  const NameIndex* names;      // the names whose temporary files are the package's
  const WidePath* build;       // the folder's own path, for its launcher's mark
  FileSystem* file_system;     // the clean-up's way to the folder
  // In an older build's folder: its mark of unflushed files was met. The mark says the files
  // there may have lost their content since they were written, so it goes last, and only when
  // nothing else stays.
  bool flush_mark_met;
};

struct BuildCleanUp {
  BuildFolders folders;
  FolderWalk walk;
  CleanUpBudget budget;
  bool remove_builds;
  Utf16 found[CLEAN_UP_FOLDER_BUDGET][CLEAN_UP_NAME_UNITS];
  uint32_t found_count;
  // An older build's folder being cleared, where it must be, and its record.
  WidePath old_folder;
  WidePath old_expected;
  LoadedRecord old_record;
  // The stale staging folders beside the target.
  WidePath staging_parent;
  WidePath staging_folder;
};
