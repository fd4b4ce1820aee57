// Room for the system's slim lock and condition variable inside structures that the host code
// includes too (the payload and what it holds). Each is one pointer that only the system's
// calls read or write; the Win32 files hand the system a pointer to it through the casts below,
// checked against the system's own types where they build.
#pragma once

struct SlimLock {
  void* opaque;
};
struct SlimCondition {
  void* opaque;
};

#ifdef _WIN32
#include <windows.h>

static_assert(sizeof(SlimLock) == sizeof(SRWLOCK) && alignof(SlimLock) == alignof(SRWLOCK),
              "a slim lock is one pointer");
static_assert(sizeof(SlimCondition) == sizeof(CONDITION_VARIABLE) &&
                  alignof(SlimCondition) == alignof(CONDITION_VARIABLE),
              "a condition variable is one pointer");

inline SRWLOCK* system_lock(SlimLock* lock) { return reinterpret_cast<SRWLOCK*>(lock); }
inline CONDITION_VARIABLE* system_condition(SlimCondition* condition) {
  return reinterpret_cast<CONDITION_VARIABLE*>(condition);
}
#endif
