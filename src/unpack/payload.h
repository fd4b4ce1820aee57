// The attached payload as the launcher sees it (Win32 side).
#pragma once

#include <cstdint>

#include "diag/failure.h"
#include "fs/target_facts.h"
#include "image/attached.h"
#include "image/image_format.h"
#include "image/settings.h"
#include "paths/directories.h"
#include "paths/wide_path.h"
#include "unpack/extraction_plan.h"
#include "unpack/file_writer.h"
#include "unpack/flush_marker.h"
#include "unpack/stream_content.h"
#include "unpack/unpack_progress.h"

// The folder a first start builds aside (staged_folder.h), and the paths of the file at hand.
struct StagedFolder {
  WidePath folder;  // beside the target
  bool tried;       // a run builds aside at most once: its first unpack
  bool active;      // made, and not yet published
  WidePath staged_path;
  WidePath placed_path;
};

// The mark of unflushed files (unflushed_files.h): its path, and the mark as this run left or
// found it while it stands.
struct FlushMarkState {
  WidePath path;
  bool standing;
  FlushMarker marker;
  // The mark found before the probe asks for every file's content to be checked; until the
  // unpack has done that and left its own, no newer mark may take its place.
  bool asks_full_check;
};

// One launch's payload: what the steps of the unpack read, and what they leave for the steps
// after them. Made once by launcher_main, inside its Launch.
class FileSystem;

struct Payload {
  // What the steps that go through the file-system seam call; the launch's own for its life.
  FileSystem* file_system;
  WidePath target;         // the directory every file is unpacked below, full and canonical
  PayloadHeader header;    // the opened image: its table and its stream
  WidePath child_program;  // the target path of the first table entry: the program started
  // Every file's content is checked, not only its size and stamp: asked for by
  // ZORBIK_ONEFILE_VERIFY=1, or by a repair.
  bool full_check;
  ExtractionPlan plan;

  // What the steps keep between their calls, all on the main thread.
  WidePath probe_path;  // the probe's target path of the entry at hand
  bool probe_traced;    // the probe traces its miss and hit; the same walk for the staging does not
  WidePath plan_path;   // the plan's, to check that a name fits before it is handed on
  Utf16 temporary_suffix[16];  // ".tmp" and the process id, fixed for the whole run
  StagedFolder staging;
  FlushMarkState flush_mark;
  // The target folder's facts, read by the probe, the plan and the record: one gathering
  // while nothing writes into the folder.
  TargetFacts target_facts;
  FileWriter writer;
  PayloadContent content;
  // Shared on purpose with the writer and the display's thread, as its comment says.
  UnpackProgress progress;
  // The folders made or found so far, for the writer's thread and the main thread alike.
  KnownDirectories directories;
};

// With payload->target set: checks the header, names the child program and reads the check
// mode.
Failure open_payload_image(Payload* payload, const uint8_t* image, uint64_t total_size);

// From now on, the probe and the extraction check every file's content as under
// ZORBIK_ONEFILE_VERIFY=1.
void request_full_check(Payload* payload);
// Files the extractions of this run wrote and moved into place.
uint64_t unpack_files_written(const Payload& payload);

// True when every table file is in the target directory with its size and checksum stamp.
// Reads metadata only; never reports, never ends the process.
bool probe_cache(Payload& payload);
// The probe's rule without its trace: whether every table file is in the target directory with
// its size and stamp (and, where every file's content is checked, its content).
bool target_holds_every_file(Payload& payload);

// The facts of the table's entry `index`, whose full path in the target is `path`, from the
// launch's gathering (entries asked in table order); null where the gathering cannot tell.
const EntryFacts* target_entry_facts(Payload& payload, uint64_t index, const Utf16* path);
// One query of the name through the seam.
PathFacts queried_facts(Payload& payload, const Utf16* path);

// Decompresses the whole stream and puts every table file in place, writing only those that
// are missing or differ, and stamps each. Gives back any failure but a failed stamp, once the
// writer has ended and what was completed is in place.
Failure extract_payload(Payload& payload);
// Frees the decompression context and window, where they exist.
void release_payload_stream(Payload& payload);
// Whether a decompression context or window exists right now.
bool payload_stream_allocated(const Payload& payload);
