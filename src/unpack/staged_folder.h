// A first start into a target folder that does not exist yet builds it aside: every file goes
// under its own name into a private folder beside the target, "<target name>.tmp<process id>",
// checked and stamped as ever, and the whole folder is then renamed to the target in one step.
// That spares each of thousands of small files a temporary name and a move of its own. Wherever
// that cannot be done, the files go into the target one by one as on any other start.
#pragma once

#include <cstdint>

#include "fs/file_system.h"
#include "image/image_format.h"
#include "paths/wide_path.h"
#include "unpack/payload.h"

// Before the writer starts: where the target does not exist and the plan writes every entry,
// makes the private folder beside it and sets *folder to it; null where the files go into the
// target one by one (the trace says why, on a first start). At most once per run. Fails only
// where the folders above the target cannot be made for a reason that ends the launch.
Failure begin_staged_folder(Payload& payload, const Utf16* temporary_suffix,
                            const WidePath** folder);

// Once the writer has finished every entry: renames the folder to the target. Where another
// launcher published the target first, uses it when it is complete, else moves each staged
// file in by the per-file rule; a file that can neither be moved in nor accepted then fails
// as in the per-file protocol. Does nothing when nothing was built aside.
Failure publish_staged_folder(Payload& payload, uint64_t entries_done);

// On a failure or a Cancel, before it is reported: publishes the first `entries_done` entries
// the same way, as far as that goes, and reports nothing.
void publish_staged_folder_after_failure(Payload& payload, uint64_t entries_done);

// Removes from `folder` the files the table names there and the folders that are then empty,
// through no link; the folder itself goes once empty. Anything else stays, and the folder with
// it. True when the folder is gone. Any thread may call it: its paths are its own.
bool remove_staged_folder(FileSystem& file_system, const PayloadHeader& header,
                          const WidePath& folder);
