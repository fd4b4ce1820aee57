// Finding the other builds' folders, holding our own, and taking unchanged files from the
// newest other build during an extraction.
#include <windows.h>

#include "builds/build_folders.h"
#include "builds/build_names.h"
#include "diag/abort.h"
#include "diag/trace.h"
#include "image/stamp.h"
#include "integrity/file_checksum.h"
#include "paths/paths.h"
#include "unpack/payload.h"
#include "unpack/transient_lock.h"

BuildFolders build_folders;

namespace {

HANDLE own_folder = INVALID_HANDLE_VALUE;
HANDLE running_mark = nullptr;

// The other build chosen for reuse, found on the first file that needs it; held without delete
// sharing until the clean-up starts, so that no launcher of a third build removes it meanwhile.
bool other_build_searched = false;
HANDLE other_build = INVALID_HANDLE_VALUE;
WidePath other_build_path;
WidePath other_build_final;
// The writer's buffers for one file taken from there.
WidePath source_path;
WidePath source_final;
WidePath taken_temporary;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NOT_A_PLAIN_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

uint64_t as_u64(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

void find_build_folders() {
  const PayloadDescriptor& settings = embedded_descriptor();
  if ((settings.options & DESCRIPTOR_OPTION_BUILD_FOLDER) == 0) return;
  size_t units = utf16_length(target_directory.units);
  BuildFolderSplit split;
  if (!split_build_folder(target_directory.units, units, &split)) {
    trace_clean_up("no other builds beside", target_directory.units,
                   "the folder's name does not end in a build's 16 digits");
    return;
  }
  BuildFolders& folders = build_folders;
  bounded_copy(folders.parent.units, WIDE_PATH_UNITS, target_directory.units, split.parent_units);
  bounded_copy(folders.prefix.units, WIDE_PATH_UNITS, target_directory.units + split.prefix_start,
               split.prefix_units);
  folders.prefix_units = split.prefix_units;
  folders.own_name = target_directory.units + split.prefix_start;
  folders.own_units = units - split.prefix_start;
  folders.marked = true;
}

bool parent_final_searched = false;

// Without it no other build is searched for, by the extraction or the clean-up.
void find_parent_final() {
  BuildFolders& folders = build_folders;
  folders.parent_final.units[0] = 0;
  HANDLE parent = CreateFileW(folders.parent.units, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return;
  if (!final_path_of(parent, &folders.parent_final)) folders.parent_final.units[0] = 0;
  CloseHandle(parent);
}

void open_own_folder() {
  if (own_folder != INVALID_HANDLE_VALUE) return;
  // Read access counts in the sharing check, so a rename of the folder fails while it is open.
  own_folder =
      CreateFileW(target_directory.units, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The newest other build by last write: the one most likely to hold this build's files.
bool choose_other_build() {
  BuildFolders& folders = build_folders;
  if (!folders.marked || !parent_final_known()) return false;
  WidePath pattern;
  if (!joined_path(&pattern, folders.parent, U16("*"), 1)) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.units, FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return false;
  uint64_t newest = 0;
  bool any = false;
  uint32_t budget = PARENT_ENTRY_BUDGET;
  do {
    size_t units = utf16_length(found.cFileName);
    if ((found.dwFileAttributes & NOT_A_PLAIN_FILE) != FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!names_build(found.cFileName, units, folders.prefix.units, folders.prefix_units)) continue;
    if (units == folders.own_units && same_name(found.cFileName, folders.own_name, units)) continue;
    uint64_t written = as_u64(found.ftLastWriteTime);
    if (any && written <= newest) continue;
    if (!joined_path(&other_build_path, folders.parent, found.cFileName, units)) continue;
    newest = written;
    any = true;
  } while (--budget > 0 && FindNextFileW(search, &found));
  FindClose(search);
  if (!any) return false;
  other_build = CreateFileW(other_build_path.units, FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (other_build == INVALID_HANDLE_VALUE) return false;
  const Utf16* name = other_build_path.units + utf16_length(folders.parent.units) + 1;
  WidePath expected;
  if (!joined_path(&expected, folders.parent_final, name, utf16_length(name)) ||
      !final_path_is(other_build, expected.units) ||
      !final_path_of(other_build, &other_build_final)) {
    CloseHandle(other_build);
    other_build = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

// The probe's own rule, asked of an open handle, and the content too under a full check.
bool holds_entry(HANDLE file, const FileEntry& entry, bool full_check) {
  FileFacts facts;
  if (!read_file_facts(file, &facts) || (facts.attributes & NOT_A_PLAIN_FILE) != 0) return false;
  if (facts.size != entry.size || !stamp_matches(facts.last_write, entry.checksum)) return false;
  return !full_check || handle_checksum(file) == entry.checksum;
}

// A copy is a new file and takes a stamp of its own; a link shares the other build's file and
// its stamp, which must not change.
void stamp_copy(const Utf16* path, uint32_t checksum) {
  HANDLE file = CreateFileW(path, FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t stamped = stamp_last_write_time(as_u64(now), checksum);
  FILETIME last_write = {static_cast<DWORD>(stamped), static_cast<DWORD>(stamped >> 32)};
  SetFileTime(file, nullptr, nullptr, &last_write);
  CloseHandle(file);
}

bool move_into_place(const Utf16* target_path) {
  uint32_t attempt = 0;
  while (!MoveFileExW(taken_temporary.units, target_path, MOVEFILE_REPLACE_EXISTING)) {
    if (!wait_out_transient_lock(&attempt, target_path)) {
      delete_with_retry(taken_temporary.units);
      return false;
    }
  }
  return true;
}

}  // namespace

bool final_path_of(void* handle, WidePath* output) {
  DWORD length = GetFinalPathNameByHandleW(handle, output->units, WIDE_PATH_UNITS,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length != 0 && length < WIDE_PATH_UNITS;
}

bool joined_path(WidePath* output, const WidePath& base, const Utf16* name, size_t units) {
  size_t base_units = utf16_length(base.units);
  if (base_units + 1 + units + 1 > WIDE_PATH_UNITS) return false;
  bounded_copy(output->units, WIDE_PATH_UNITS, base.units, base_units);
  bounded_append(output->units, WIDE_PATH_UNITS, U16("\\"), 1);
  bounded_append(output->units, WIDE_PATH_UNITS, name, units);
  return true;
}

bool joined_entry_path(WidePath* output, const WidePath& base, const FileEntry& entry) {
  size_t base_units = utf16_length(base.units);
  if (base_units + 2 > WIDE_PATH_UNITS) return false;
  bounded_copy(output->units, WIDE_PATH_UNITS, base.units, base_units);
  bounded_append(output->units, WIDE_PATH_UNITS, U16("\\"), 1);
  return try_append_le_bytes(output->units, WIDE_PATH_UNITS, entry.name, entry.name_units);
}

void folder_mark_name(FolderMark mark, const Utf16* folder, size_t units, Utf16* name,
                      size_t capacity) {
  const char* prefix =
      mark == FolderMark::running ? "Local\\onefile-build-" : "Local\\onefile-removal-";
  static const char digits[] = "0123456789abcdef";
  size_t length = 0;
  for (; prefix[length] != 0; ++length) name[length] = static_cast<Utf16>(prefix[length]);
  uint64_t digest = build_folder_digest(folder, units);
  for (int shift = 60; shift >= 0; shift -= 4) {
    name[length++] = static_cast<Utf16>(digits[(digest >> shift) & 15]);
  }
  if (length >= capacity) process_abort();
  name[length] = 0;
}

bool final_path_is(void* handle, const Utf16* expected) {
  WidePath actual;
  if (!final_path_of(handle, &actual)) return false;
  size_t units = utf16_length(actual.units);
  return units == utf16_length(expected) && same_name(actual.units, expected, units);
}

void hold_build_folder() {
  find_build_folders();
  if (!build_folders.marked) return;
  Utf16 mark[FOLDER_MARK_UNITS];
  folder_mark_name(FolderMark::running, target_directory.units,
                   utf16_length(target_directory.units), mark, FOLDER_MARK_UNITS);
  // Not inheritable: the mark lives exactly as long as this launcher.
  running_mark = CreateMutexW(nullptr, FALSE, mark);
  // Held before the probe, so from the first file written into it. Made only where opening it
  // fails: finding where the folders start costs more than the whole warm probe.
  open_own_folder();
  if (own_folder == INVALID_HANDLE_VALUE && ensure_parent_directories(target_directory.units) &&
      ensure_directory(target_directory.units)) {
    open_own_folder();
  }
}

bool parent_final_known() {
  if (!parent_final_searched) {
    parent_final_searched = true;
    find_parent_final();
  }
  return build_folders.parent_final.units[0] != 0;
}

bool take_from_other_build(const FileEntry& entry, const Utf16* target_path,
                           const Utf16* temporary_suffix) {
  if (!other_build_searched) {
    other_build_searched = true;
    choose_other_build();
  }
  if (other_build == INVALID_HANDLE_VALUE || entry.checksum == 0) return false;
  if (!joined_entry_path(&source_path, other_build_path, entry) ||
      !joined_entry_path(&source_final, other_build_final, entry)) {
    return false;
  }
  bool full_check = full_check_requested();
  HANDLE source = CreateFileW(
      source_path.units, FILE_READ_ATTRIBUTES | (full_check ? GENERIC_READ : 0), SHARE_ALL, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  // A link would put whatever it points at in place, so the file must be where its path says;
  // not every platform shows a link as one, so its final path is what tells.
  if (!holds_entry(source, entry, full_check) || !final_path_is(source, source_final.units)) {
    CloseHandle(source);
    return false;
  }
  ensure_parent_directories(target_path);
  // A link appears whole under its name at once, so where the name is free it is made there
  // directly; where a file stands in the way it is made aside and moved over it.
  bool linked = CreateHardLinkW(target_path, source_path.units, nullptr) != 0;
  if (linked) {
    CloseHandle(source);
    trace_taken(target_path, source_path.units, true);
    return true;
  }
  bounded_copy(taken_temporary.units, WIDE_PATH_UNITS, target_path, utf16_length(target_path));
  bounded_append_text(taken_temporary.units, WIDE_PATH_UNITS, temporary_suffix);
  linked = CreateHardLinkW(taken_temporary.units, source_path.units, nullptr) != 0;
  bool copied = !linked && CopyFileW(source_path.units, taken_temporary.units, FALSE) != 0;
  CloseHandle(source);
  if (!linked && !copied) {
    delete_with_retry(taken_temporary.units);
    return false;
  }
  if (copied) stamp_copy(taken_temporary.units, entry.checksum);
  if (!move_into_place(target_path)) return false;
  trace_taken(target_path, source_path.units, linked);
  return true;
}

void release_other_build() {
  if (other_build != INVALID_HANDLE_VALUE) CloseHandle(other_build);
  other_build = INVALID_HANDLE_VALUE;
  open_own_folder();
}
