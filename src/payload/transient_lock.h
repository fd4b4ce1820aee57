// Scanners and indexers open a freshly written file for a moment, and our create or move of it
// then fails with a sharing violation or access denied. Such a failure is tried again, with
// growing waits, for about two seconds in all before it counts.
#pragma once

#include <cstdint>

// The wait before try number `attempt` + 2 (the first retry follows attempt 0): 16 ms, doubling,
// seven waits, 2032 ms in all; 0 once the bound is reached.
constexpr uint32_t TRANSIENT_LOCK_RETRIES = 7;
constexpr uint32_t transient_lock_wait_ms(uint32_t attempt) {
  return attempt < TRANSIENT_LOCK_RETRIES ? 16u << attempt : 0;
}

// Call right after a failed create or move, with a counter that starts at 0 for that operation.
// When the failure may be a passing lock and the bound is not reached, waits and returns true:
// try again. Otherwise returns false with the failure's error code still the last error.
bool wait_out_transient_lock(uint32_t* attempt);
