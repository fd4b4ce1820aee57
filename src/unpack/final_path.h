// Where an open file or folder is in the file system's own terms, links resolved: the test that
// every removal and every take-over makes before it touches anything, since not every platform
// shows a link as one.
#pragma once

#include "fs/file_system.h"
#include "paths/wide_path.h"
#include "text/utf16.h"

// The path of a handle `file_system` opened, as the file system names it; false when it cannot
// be had.
bool final_path_of(FileSystem& file_system, FsHandle handle, WidePath* output);
// Whether the open `handle` is the object at `expected`, a path in the file system's own terms
// (links resolved). A link anywhere on the way resolves elsewhere and fails the test.
bool final_path_is(FileSystem& file_system, FsHandle handle, const Utf16* expected);
