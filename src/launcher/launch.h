// One launch: everything the steps of launcher_main read and leave for the steps after them,
// made once by launcher_main and handed to each step by reference. The folders below this one
// take the parts they own, so that none of them names a folder above it.
#pragma once

#include <cstdint>

#include "builds/build_folders.h"
#include "image/descriptor.h"
#include "launcher/command_line.h"
#include "paths/paths.h"
#include "ui/progress_display.h"
#include "unpack/payload.h"

struct Launch {
  const PayloadDescriptor* settings;
  // The target directory, the opened image and its table, the child's path, the check mode
  // and the plan.
  Payload payload;
  // Made once, when the image is opened.
  CommandLineBuffer child_command_line;
  BuildFolders builds;
  BuildFolderHold hold;
  // The clean-up thread's own from its start on; nothing else touches it then.
  BuildCleanUp clean_up;
  // What the unpack shows: the window's or the line's thread has it while it runs, and the
  // report of a failure ends it first.
  ProgressDisplay display;
  // The launcher's own path, for the child's environment: computed where it is first wanted,
  // after the unpack, so that a path that cannot be had ends nothing that went before.
  OwnPath own_path;
  // Whether the unpack was repaired once already in this launch, and when the child started.
  bool healed;
  uint64_t child_started_at;
};
