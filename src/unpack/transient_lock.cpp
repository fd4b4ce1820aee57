#include "unpack/transient_lock.h"

#include "unpack/passing_lock.h"

namespace {

LockFailure lock_failure_of(FsStatus failure) {
  return failure.error == fs_error::SHARING_VIOLATION ? LockFailure::sharing_violation
         : failure.error == fs_error::ACCESS_DENIED   ? LockFailure::access_denied
                                                      : LockFailure::other;
}

// A folder in the way, or no file at all (a folder we may not write to), stays as it is; a file
// that another process holds open, or is deleting, goes away by waiting. Asked only after an
// access denied.
PathFacts facts_after_denial(FileSystem& file_system, const Utf16* path) {
  uint32_t attributes = 0;
  FsStatus status = file_system.attributes(path, &attributes);
  if (!status.ok()) return path_facts_of_failure(status);
  return {path_kind_of(attributes), attributes, 0, 0, 0, false, 0};
}

bool wait_if_passing(FileSystem& file_system, uint32_t* attempt, bool passing) {
  uint32_t wait_ms = transient_lock_wait_ms(*attempt);
  if (!passing || wait_ms == 0) return false;
  ++*attempt;
  file_system.sleep(wait_ms);
  return true;
}

}  // namespace

bool wait_out_transient_lock(FileSystem& file_system, uint32_t* attempt, const Utf16* path,
                             FsStatus failure) {
  LockFailure kind = lock_failure_of(failure);
  bool passing = kind == LockFailure::sharing_violation ||
                 (kind == LockFailure::access_denied &&
                  failure_may_pass(kind, facts_after_denial(file_system, path)));
  return wait_if_passing(file_system, attempt, passing);
}

bool wait_out_transient_lock_on_folder(FileSystem& file_system, uint32_t* attempt,
                                       FsStatus failure) {
  return wait_if_passing(file_system, attempt, folder_failure_may_pass(lock_failure_of(failure)));
}

FsStatus delete_with_retry(FileSystem& file_system, const Utf16* path) {
  uint32_t attempt = 0;
  for (;;) {
    FsStatus status = file_system.delete_file(path);
    if (status.ok() || status.error == fs_error::FILE_NOT_FOUND) return FS_OK;
    if (!wait_out_transient_lock(file_system, &attempt, path, status)) return status;
  }
}
