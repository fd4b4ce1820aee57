// Making the folders the unpack writes into, through the file-system seam, and the launch's
// memory of the folders it made or found.
#pragma once

#include <cstddef>

#include "diag/failure.h"
#include "fs/file_system.h"
#include "text/utf16.h"
#include "unpack/sync_storage.h"

constexpr size_t KNOWN_DIRECTORY_LIMIT = 1024;
// Room for the paths themselves; a folder that no longer fits is simply not remembered, and the
// next request for it asks the system again.
constexpr size_t KNOWN_DIRECTORY_UNITS = size_t{1} << 18;

// The folders this launch made or found, for its whole life: shared on purpose by the writer's
// thread and the main thread, every part under `lock` (shared to look, exclusive to add).
// Entries are only ever added. Zero is its state before the first folder.
struct KnownDirectories {
  SlimLock lock;
  size_t count;
  size_t units_used;
  size_t starts[KNOWN_DIRECTORY_LIMIT];  // where each path starts in `units`
  Utf16 units[KNOWN_DIRECTORY_UNITS];    // the paths, each with its terminator
};

// Makes the folder where it is missing. False where it is not there; `*failure` then says
// whether that ends the launch: the profile folder, which the first folder asked for is checked
// against, cannot be found (an "expand spec" failure naming "{HOME}").
bool ensure_directory(FileSystem& file_system, KnownDirectories& known, const Utf16* path,
                      Failure* failure);
// Makes the folders above the file at `path`, as ensure_directory does each.
bool ensure_parent_directories(FileSystem& file_system, KnownDirectories& known, const Utf16* path,
                               Failure* failure);

// The lock around a KnownDirectories: the system's slim lock in the launcher, a lock of the
// host's own in the host tests.
void lock_known_directories(KnownDirectories& known, bool exclusive);
void unlock_known_directories(KnownDirectories& known, bool exclusive);
