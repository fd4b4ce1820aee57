// Names in a target folder that the launcher keeps for itself, so that no packed file may
// take them.
#pragma once

#include <cstddef>

// The record of a build folder: which application and build it holds and what the package put
// there.
#define RECORD_FILE_NAME_TEXT "onefile-build.record"
constexpr char RECORD_FILE_NAME[] = RECORD_FILE_NAME_TEXT;
constexpr size_t RECORD_FILE_NAME_UNITS = sizeof RECORD_FILE_NAME - 1;

// The mark a start leaves after it wrote files, until they are known to be on the disk.
#define FLUSH_MARKER_NAME_TEXT "onefile-unflushed.marker"
constexpr char FLUSH_MARKER_NAME[] = FLUSH_MARKER_NAME_TEXT;
