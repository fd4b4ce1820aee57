#include <windows.h>

#include "paths/directories.h"

void lock_known_directories(KnownDirectories& known, bool exclusive) {
  if (exclusive) {
    AcquireSRWLockExclusive(system_lock(&known.lock));
  } else {
    AcquireSRWLockShared(system_lock(&known.lock));
  }
}

void unlock_known_directories(KnownDirectories& known, bool exclusive) {
  if (exclusive) {
    ReleaseSRWLockExclusive(system_lock(&known.lock));
  } else {
    ReleaseSRWLockShared(system_lock(&known.lock));
  }
}
