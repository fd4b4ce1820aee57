#include <windows.h>

#include "diag/trace.h"
#include "image/stamp.h"
#include "image/table_walk.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "unpack/extraction_plan.h"
#include "unpack/folder_listing.h"
#include "unpack/payload.h"
#include "unpack/probe_miss.h"

namespace {

// A directory, junction or link in a file's place never counts as the file.
constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// The probe traces its miss and its hit; the same walk made to learn whether another launcher's
// folder is complete says nothing.
bool missed(const Payload& payload, const Utf16* path, ProbeMiss why) {
  if (payload.probe_traced) trace_probe_miss(path, probe_miss_reason(why));
  return false;
}

bool differs(ProbeMiss* why, ProbeMiss reason) {
  *why = reason;
  return false;
}

// One metadata query; the content is never read, so size and stamp are all that is trusted.
bool file_carries_entry(const Utf16* path, const FileEntry& entry, bool full_check,
                        ProbeMiss* why) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return differs(why, absent ? ProbeMiss::missing : ProbeMiss::unreadable);
  }
  if (data.dwFileAttributes & NOT_A_PLAIN_FILE) return differs(why, ProbeMiss::not_a_file);
  uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  if (size != entry.size) return differs(why, ProbeMiss::size_differs);
  uint64_t last_write = static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                        data.ftLastWriteTime.dwLowDateTime;
  if (!stamp_matches(last_write, entry.checksum)) return differs(why, ProbeMiss::stamp_differs);
  if (full_check && file_checksum(path) != entry.checksum) {
    return differs(why, ProbeMiss::content_differs);
  }
  return true;
}

// The same facts from the folder's listing, where it holds the file: no query of its own. Any
// doubt (not listed, not a match) is left to the query, which also names the reason of a miss.
bool listing_shows_entry(FolderListings& listings, const Utf16* path, const FileEntry& entry,
                         bool* folder_absent = nullptr) {
  ListedFacts facts;
  return listed_facts(listings, path, &facts, folder_absent) &&
         (facts.attributes & NOT_A_PLAIN_FILE) == 0 && facts.size == entry.size &&
         stamp_matches(facts.last_write, entry.checksum);
}

bool walk_probe(Payload& payload) {
  begin_folder_listings(&payload.listings);
  if (payload.header.table_size == 0) return missed(payload, nullptr, ProbeMiss::table);
  WidePath& probe_path = payload.probe_path;
  TableWalk walk = begin_table_walk(payload.header);
  TableEntryAt at;
  while (next_table_entry(&walk, &at)) {
    const FileEntry& entry = at.entry;
    if (!join_target_path(payload.target, entry.name, entry.name_units, &probe_path)) {
      return missed(payload, nullptr, ProbeMiss::path_too_long);
    }
    if (entry.flags & ENTRY_FLAG_AUX_STRING || entry.checksum == 0) {
      return missed(payload, probe_path.units, ProbeMiss::always_unpacked);
    }
    ProbeMiss why;
    bool listed =
        !payload.full_check && listing_shows_entry(payload.listings, probe_path.units, entry);
    if (!listed && !file_carries_entry(probe_path.units, entry, payload.full_check, &why)) {
      return missed(payload, probe_path.units, why);
    }
  }
  if (!table_walk_complete(walk)) return missed(payload, nullptr, ProbeMiss::table);
  if (payload.probe_traced) trace_probe_hit(walk.entries);
  return true;
}

}  // namespace

bool probe_cache(Payload& payload) {
  payload.probe_traced = true;
  return walk_probe(payload);
}

bool target_holds_every_file(Payload& payload) {
  payload.probe_traced = false;
  return walk_probe(payload);
}

void begin_entry_decisions(Payload* payload) { begin_folder_listings(&payload->listings); }

EntryDecision decide_entry(Payload& payload, const FileEntry& entry, const Utf16* target_path) {
  bool full_check = payload.full_check;
  if (entry.checksum == 0) return EntryDecision::write;
  // As in the probe: what a folder's listing shows as the entry's needs no query of its own,
  // and nothing in a folder that is not there needs one either.
  bool folder_absent = false;
  if (!full_check && listing_shows_entry(payload.listings, target_path, entry, &folder_absent)) {
    return EntryDecision::keep;
  }
  if (folder_absent) return EntryDecision::write;
  ProbeMiss why;
  if (file_carries_entry(target_path, entry, full_check, &why)) return EntryDecision::keep;
  if (why == ProbeMiss::missing) return EntryDecision::write;
  return file_checksum(target_path) == entry.checksum ? EntryDecision::restamp
                                                      : EntryDecision::write;
}
