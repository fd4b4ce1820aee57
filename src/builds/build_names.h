// Names in and around a build folder: a target directory whose last component ends in 16
// hexadecimal digits naming the build, the folders beside it that hold other builds of the same
// application, the private name a folder takes while it is being removed, and the temporary
// names of unpacking launches (paths/temporary_names.h). Pure, so that the host tests check the
// very rules the launcher uses on folders it did not make.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/temporary_names.h"
#include "text/utf16.h"

constexpr size_t BUILD_DIGITS = 16;

// Where the parts of a full target directory lie: [0, parent_units) is the folder that holds
// the builds, then a backslash, then the prefix of prefix_units units and the 16 digits.
struct BuildFolderSplit {
  size_t parent_units;
  size_t prefix_start;
  size_t prefix_units;
};

// False when the last component does not end in 16 hexadecimal digits, or there is no parent.
bool split_build_folder(const Utf16* directory, size_t units, BuildFolderSplit* split);

// Whether a folder name is `prefix` and 16 hexadecimal digits. The prefix is compared the way
// the file system compares names (ASCII letters in either case).
bool names_build(const Utf16* name, size_t units, const Utf16* prefix, size_t prefix_units);

// The private name of a folder being removed: the build's name, this word and the remover's
// process id.
constexpr char REMOVAL_WORD[] = ".old";

// Whether `name` is a build's name under removal; gives the remover's id and the length of the
// build's own name in front.
bool names_build_in_removal(const Utf16* name, size_t units, const Utf16* prefix,
                            size_t prefix_units, size_t* build_units, uint32_t* process_id);

// A 64-bit digest of a build folder's full path (ASCII letters folded), for the name of the
// object that says a launcher of that build is running.
uint64_t build_folder_digest(const Utf16* directory, size_t units);
