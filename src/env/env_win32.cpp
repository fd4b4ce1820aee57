#include <windows.h>

#include "env/env.h"

// Placeholder until the environment module lands.
Utf16* env_get_wide(const Utf16*) { return nullptr; }
Utf16* env_get(const char*) { return nullptr; }
void env_set(const char*, const Utf16*) {}
void env_unset(const char*) {}
void env_apply_to_runtimes(const char*, const Utf16*) {}
