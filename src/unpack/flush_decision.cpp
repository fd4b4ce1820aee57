#include "unpack/flush_decision.h"

MarkBeforeProbe flush_mark_before_probe(bool path_fits, MarkReading reading,
                                        const FlushMarker& marker, uint64_t boot_time,
                                        uint64_t now) {
  if (!path_fits) return MarkBeforeProbe::nothing;
  switch (reading) {
    case MarkReading::absent:
      return MarkBeforeProbe::nothing;
    case MarkReading::cannot_open:
      return MarkBeforeProbe::check_unreadable;
    case MarkReading::damaged:
      return MarkBeforeProbe::check_damaged;
    case MarkReading::whole:
      break;
  }
  switch (flush_state(marker, boot_time, now)) {
    case FlushState::settled:
      return MarkBeforeProbe::remove;
    case FlushState::settling:
      return MarkBeforeProbe::hold;
    case FlushState::earlier_boot:
      break;
  }
  return MarkBeforeProbe::check_earlier_boot;
}

MarkAfterUnpack flush_mark_after_unpack(bool cache_hit, bool checked_every_file) {
  if (!cache_hit) return MarkAfterUnpack::leave;
  return checked_every_file ? MarkAfterUnpack::remove : MarkAfterUnpack::untouched;
}

bool flush_mark_goes_at_exit(bool standing, const FlushMarker& standing_marker, uint64_t boot_time,
                             uint64_t now) {
  return standing && flush_state(standing_marker, boot_time, now) == FlushState::settled;
}
