// The extraction's outline. First the plan decides, entry by entry, which files must be written
// (extraction_plan.cpp); a first start then builds the target aside
// (staged_folder.cpp); the main thread walks the table and hands each entry over, with
// the content of those to write, decoded from the frames that hold them or from the stream in
// order (stream_content_win32.cpp), to the writer thread, which writes, checks, moves and
// stamps each file (file_writer_win32.cpp), both in table order; last, a folder built aside is
// published.
#include <windows.h>

#include "image/table_walk.h"
#include "paths/temporary_names.h"
#include "unpack/extraction_plan.h"
#include "unpack/file_writer.h"
#include "unpack/payload.h"
#include "unpack/staged_folder.h"
#include "unpack/stream_content.h"

Failure extract_payload(Payload& payload) {
  Utf16* temporary_suffix = payload.temporary_suffix;
  format_id_suffix(TEMPORARY_WORD, GetCurrentProcessId(), temporary_suffix, 16);
  if (payload.header.table_size == 0) return open_payload_stream(&payload.content, payload.header);
  Failure failure = plan_extraction(&payload);
  if (failed(failure)) return failure;
  const ExtractionPlan& plan = payload.plan;
  // What the plan read of the folder holds no longer once the writer starts.
  forget_target_facts(&payload.target_facts);
  failure = open_content(payload);
  if (failed(failure)) return failure;
  const WidePath* staged_folder = nullptr;
  failure = begin_staged_folder(payload, temporary_suffix, &staged_folder);
  if (failed(failure)) return failure;
  start_writer(&payload, temporary_suffix, staged_folder);
  // The plan has read these entries already.
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  while (walk.entries < plan.entries && next_table_entry(&walk, &at)) {
    failure = hand_over_entry(payload, at.entry, plan.decisions[at.index], at.content_offset);
    if (failed(failure)) return failure;
  }
  if (plan.table_fails_after) return unpack_fails(payload, FailureKind::no_header);
  failure = finish_writer(payload);
  if (failed(failure)) return failure;
  return publish_staged_folder(payload, plan.entries);
}

void release_payload_stream(Payload& payload) {
  release_content(&payload.content);
  free_extraction_plan(&payload.plan);
}

bool payload_stream_allocated(const Payload& payload) { return content_allocated(payload.content); }
