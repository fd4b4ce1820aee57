// The host's lock around the launch's known folders, in the slim lock's one pointer of room:
// held by one thread at a time, looking or adding alike.
#include <atomic>
#include <thread>

#include "paths/directories.h"

namespace {

std::atomic<void*>& flag_of(KnownDirectories& known) {
  static_assert(sizeof(std::atomic<void*>) == sizeof(void*), "the flag fits the slim lock");
  return *reinterpret_cast<std::atomic<void*>*>(&known.lock.opaque);
}

}  // namespace

void lock_known_directories(KnownDirectories& known, bool) {
  void* free = nullptr;
  while (!flag_of(known).compare_exchange_weak(free, &known, std::memory_order_acquire)) {
    free = nullptr;
    std::this_thread::yield();
  }
}

void unlock_known_directories(KnownDirectories& known, bool) {
  flag_of(known).store(nullptr, std::memory_order_release);
}
