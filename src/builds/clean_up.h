// The clean-up's own steps (builds/clean_up.cpp), apart from its thread: the thread is started
// at the lowest priority by start_build_clean_up (builds/build_folders.h), and the host tests
// run the same steps over the fake file system on threads of their own.
#pragma once

#include "builds/build_folders.h"

// Removes a stale staging folder as the unpack would (unpack/staged_folder.h): only what the
// table names goes, and the folder once empty. True when it is gone.
using StagedFolderRemoval = bool (*)(FileSystem& file_system, const PayloadHeader& header,
                                     const WidePath& folder);

// Makes `job` the clean-up's own: a copy of `folders` whose parent's final path and table names
// the clean-up finds for itself, so that what the main thread found stays the main thread's.
void prepare_build_clean_up(BuildCleanUp* job, const BuildFolders& folders);

// The whole clean-up, through the job's file system: this build's folder, the staging folders
// beside it, and older builds' folders unless the settings keep them. Bounded; traces what it
// removes and what it keeps, and "done beside" the target at its end.
void run_build_clean_up(BuildCleanUp& job, StagedFolderRemoval remove_staged);
