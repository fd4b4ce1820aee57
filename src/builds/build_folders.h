// Builds of one application side by side. When the settings mark the build folder, the last
// component of the target directory names the build (payload/build_names.h) and the folders
// beside it that differ only in those digits hold other builds. A first start takes the files
// that another build's folder holds unchanged from there instead of writing them from the
// stream; once the child runs, a background thread removes what the package put into the
// other builds' folders where no launcher of theirs runs, and stale temporary files. Nothing
// here reports a failure: what cannot be done is left as it was, and the trace says why.
// Without the mark none of this touches anything.
#pragma once

#include "image/image_format.h"
#include "text/utf16.h"

// Before the probe: makes the target folder and holds it until the process ends, through an
// open handle without delete sharing and a named object that says this build is running, so
// that no other build's launcher removes it meanwhile.
void hold_build_folder();

// In the extraction: when another build's folder holds the entry's file with its size and
// stamp (and content, under a full check), puts it at `target_path` from there, by a hard link
// or a copy where links fail, under the temporary name (the target and `temporary_suffix`)
// and then the move that every file takes. True when the file is in place with its stamp;
// false leaves the target as it was, for the stream to write.
bool take_from_other_build(const FileEntry& entry, const Utf16* target_path,
                           const Utf16* temporary_suffix);

// Once the child runs: starts the clean-up on a thread at the lowest priority, which the exit
// does not wait for. After a probe hit it removes this build's stale temporary files; unless
// the settings keep them, it removes the other builds' folders.
void start_build_clean_up(bool cache_hit);
// Once the child has ended, and only when the clean-up has finished: removes the few names it
// found shared with files the child ran, which no one can remove while they are mapped.
void finish_build_clean_up();

// ---------------------------------------------------------------------------------------------
// Shared by the two halves (sibling_builds_win32.cpp, old_builds_win32.cpp).

#include "paths/wide_path.h"

struct BuildFolders {
  bool marked;      // the settings mark it and the target directory has the form
  WidePath parent;  // the folder that holds the builds
  WidePath prefix;  // the last component without its digits
  size_t prefix_units;
  const Utf16* own_name;  // the last component, inside the target directory
  size_t own_units;
  WidePath parent_final;  // the parent as the file system names it, links resolved
};
extern BuildFolders build_folders;
// Fills parent_final on first use, by the extraction or the clean-up, so that a warm start does
// not pay for it on its way to the child; false when the parent cannot be named.
bool parent_final_known();

// Before the clean-up starts, which may remove the folder that files were taken from: lets go
// of it, and takes hold of this build's folder if the extraction has only now made it.
void release_other_build();

// Named objects that live exactly as long as the process holding them, unlike a process id,
// which the system gives to another process soon after: one a launcher of the build at a
// folder holds while it runs, one a clean-up holds for a folder under its private name.
// "Local\onefile-build-" or "Local\onefile-removal-" and 16 hexadecimal digits.
enum class FolderMark { running, removal };
constexpr size_t FOLDER_MARK_UNITS = 48;
void folder_mark_name(FolderMark mark, const Utf16* folder, size_t units, Utf16* name,
                      size_t capacity);

// A parent folder with more entries than this is not searched further for builds.
constexpr uint32_t PARENT_ENTRY_BUDGET = 4096;

// `base`, a backslash and `units` units of `name` into `output`; false when it does not fit.
bool joined_path(WidePath* output, const WidePath& base, const Utf16* name, size_t units);
// The same with a table entry's name as the payload stores it.
bool joined_entry_path(WidePath* output, const WidePath& base, const FileEntry& entry);
// The path of an open handle as the file system names it; false when it cannot be had.
bool final_path_of(void* handle, WidePath* output);

// Whether the open `handle` is the object at `expected`, a path in the file system's own terms
// (links resolved). A link anywhere on the way resolves elsewhere and fails the test.
bool final_path_is(void* handle, const Utf16* expected);
