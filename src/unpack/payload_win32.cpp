#include <windows.h>

#include "diag/failure.h"
#include "paths/paths.h"
#include "unpack/payload.h"

namespace {

// A stamp only says the file was right when it was stamped: nothing is flushed before the move,
// so a power cut soon after can leave the right size and time with other bytes inside.
bool full_check_asked() {
  Utf16 value[2];
  return GetEnvironmentVariableW(U16("ZORBIK_ONEFILE_VERIFY"), value, 2) == 1 &&
         value[0] == U16('1');
}

}  // namespace

Failure open_payload_image(Payload* payload, const uint8_t* image, uint64_t total_size) {
  if (image == nullptr || !read_payload_header(image, total_size, &payload->header)) {
    return failure_of(FailureKind::no_header);
  }
  // Facts gathered for another table say nothing of this one's entries.
  forget_target_facts(&payload->target_facts);
  // The first entry's path, where it can be read and joined; the probe and the plan stop the
  // launch before any child starts where it cannot.
  payload->child_program.units[0] = 0;
  TableWalk walk = begin_table_walk(payload->header);
  TableEntryAt first;
  if (next_table_entry(&walk, &first) &&
      !join_target_path(payload->target, first.entry.name, first.entry.name_units,
                        &payload->child_program)) {
    payload->child_program.units[0] = 0;
  }
  payload->full_check = full_check_asked();
  payload->plan = {};
  return NO_FAILURE;
}

void request_full_check(Payload* payload) { payload->full_check = true; }
