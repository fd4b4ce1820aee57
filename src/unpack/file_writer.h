// The writer thread and the ring that feeds it: the main thread hands over each entry and its
// content in table order, and the writer writes, checks, moves and stamps each file. Every
// failure, the writer's or the main thread's, is reported by the main thread once the writer
// has finished what was handed to it.
#pragma once

#include <cstdint>

#include "image/image_format.h"
#include "paths/wide_path.h"
#include "text/utf16.h"
#include "unpack/extraction_plan.h"

struct Payload;
// `temporary_suffix`: what follows a target's name while its file is being written.
// `staged_folder`: the folder built aside in the target's place, or null; its files are written
// under their own names there and published by the staging step. The payload's target and
// table are only read, from either thread, until the writer has finished.
void start_writer(Payload* payload, const Utf16* temporary_suffix, const WidePath* staged_folder);
// The entry, and its content from `offset` in the decoded stream where it is to be written.
void hand_over_entry(const FileEntry& entry, EntryDecision decision, uint64_t offset);
// Hands the end to the writer and waits for it; reports the writer's failure if it had one.
void finish_writer();
// The main thread's failures, reported once everything handed over before them is done.
[[noreturn]] void fail_decode();
[[noreturn]] void fail_no_header();
