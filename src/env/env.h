// Environment variables kept in agreement between the process environment block and the
// environment copies of every runtime library loaded in the process.
#pragma once

#include "text/utf16.h"

// Heap copies the caller owns, or null when the variable is absent, empty or too long.
Utf16* env_get_wide(const Utf16* name);
Utf16* env_get(const char* name);
void env_set(const char* name, const Utf16* value);
void env_unset(const char* name);
// Hands "name=value" to _wputenv of our own runtime and of each loaded runtime DLL.
void env_apply_to_runtimes(const char* name, const Utf16* value);
