// The commands of onefile-pack, one file each: its help, its options and what it runs.
#pragma once

#include "args.h"

namespace cli {

Command build_command();
Command image_command();
Command embed_command();
Command list_command();
Command check_command();
Command diff_command();
Command verify_command();
Command extract_command();
Command notices_command();

}  // namespace cli
