#include "fs/file_system_win32.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "paths/wide_path.h"

static_assert(fs_error::FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND, "error codes");
static_assert(fs_error::PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND, "error codes");
static_assert(fs_error::ACCESS_DENIED == ERROR_ACCESS_DENIED, "error codes");
static_assert(fs_error::INVALID_HANDLE == ERROR_INVALID_HANDLE, "error codes");
static_assert(fs_error::SHARING_VIOLATION == ERROR_SHARING_VIOLATION, "error codes");
static_assert(fs_error::FILE_EXISTS == ERROR_FILE_EXISTS, "error codes");
static_assert(fs_error::INVALID_PARAMETER == ERROR_INVALID_PARAMETER, "error codes");
static_assert(fs_error::INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER, "error codes");
static_assert(fs_error::INVALID_NAME == ERROR_INVALID_NAME, "error codes");
static_assert(fs_error::DIR_NOT_EMPTY == ERROR_DIR_NOT_EMPTY, "error codes");
static_assert(fs_error::ALREADY_EXISTS == ERROR_ALREADY_EXISTS, "error codes");
static_assert(fs_error::FILENAME_EXCED_RANGE == ERROR_FILENAME_EXCED_RANGE, "error codes");
static_assert(fs_error::DIRECTORY == ERROR_DIRECTORY, "error codes");
static_assert(fs_error::CANT_RESOLVE_FILENAME == ERROR_CANT_RESOLVE_FILENAME, "error codes");
static_assert(fs_error::DISK_FULL == ERROR_DISK_FULL, "error codes");
static_assert(PATH_ATTRIBUTE_READ_ONLY == FILE_ATTRIBUTE_READONLY, "attributes");
static_assert(FS_ATTRIBUTE_HIDDEN == FILE_ATTRIBUTE_HIDDEN, "attributes");
static_assert(FS_ATTRIBUTE_SYSTEM == FILE_ATTRIBUTE_SYSTEM, "attributes");
static_assert(PATH_ATTRIBUTE_DIRECTORY == FILE_ATTRIBUTE_DIRECTORY, "attributes");
static_assert(FS_ATTRIBUTE_ARCHIVE == FILE_ATTRIBUTE_ARCHIVE, "attributes");
static_assert(FS_ATTRIBUTE_NORMAL == FILE_ATTRIBUTE_NORMAL, "attributes");
static_assert(FS_ATTRIBUTE_REPARSE_POINT == FILE_ATTRIBUTE_REPARSE_POINT, "attributes");
static_assert(PATH_REPARSE_TAG_MOUNT_POINT == IO_REPARSE_TAG_MOUNT_POINT, "reparse tags");
static_assert(PATH_REPARSE_TAG_SYMLINK == IO_REPARSE_TAG_SYMLINK, "reparse tags");

namespace {

FsStatus last_error() { return {static_cast<uint32_t>(GetLastError())}; }

FsStatus succeeded(BOOL done) { return done ? FS_OK : last_error(); }

HANDLE as_handle(FsHandle handle) { return reinterpret_cast<HANDLE>(handle.value); }
HANDLE as_handle(FsMark mark) { return reinterpret_cast<HANDLE>(mark.value); }

uint64_t as_u64(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME as_filetime(uint64_t time) {
  return {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
}

DWORD access_of(uint32_t access) {
  DWORD rights = 0;
  if (access & FS_ACCESS_READ) rights |= GENERIC_READ;
  if (access & FS_ACCESS_LIST) rights |= FILE_LIST_DIRECTORY;
  if (access & FS_ACCESS_WRITE) rights |= GENERIC_WRITE;
  if (access & FS_ACCESS_READ_ATTRIBUTES) rights |= FILE_READ_ATTRIBUTES;
  if (access & FS_ACCESS_WRITE_ATTRIBUTES) rights |= FILE_WRITE_ATTRIBUTES;
  if (access & FS_ACCESS_DELETE) rights |= DELETE;
  return rights;
}

DWORD share_of(uint32_t share) {
  DWORD modes = 0;
  if (share & FS_SHARE_READ) modes |= FILE_SHARE_READ;
  if (share & FS_SHARE_WRITE) modes |= FILE_SHARE_WRITE;
  if (share & FS_SHARE_DELETE) modes |= FILE_SHARE_DELETE;
  return modes;
}

DWORD disposition_of(FsCreate create) {
  switch (create) {
    case FsCreate::create_always:
      return CREATE_ALWAYS;
    case FsCreate::create_new:
      return CREATE_NEW;
    case FsCreate::open_existing:
      break;
  }
  return OPEN_EXISTING;
}

bool is_dot_entry(const Utf16* name) {
  return name[0] == U16('.') && (name[1] == 0 || (name[1] == U16('.') && name[2] == 0));
}

// `length` units of `source` after `units` units already in `buffer`; false when they do not
// fit with a terminator.
bool appended(Utf16* buffer, size_t capacity, size_t* units, const Utf16* source, size_t length) {
  if (*units + length + 1 > capacity) return false;
  for (size_t i = 0; i < length; ++i) buffer[*units + i] = source[i];
  *units += length;
  buffer[*units] = 0;
  return true;
}

// Where the copy of the path would not fit.
constexpr FsStatus TOO_LONG = {fs_error::FILENAME_EXCED_RANGE};

}  // namespace

FsStatus Win32FileSystem::open(const Utf16* path, const FsOpen& how, FsHandle* handle) {
  handle->value = 0;
  DWORD flags = 0;
  if (how.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (how.folders) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (how.create != FsCreate::open_existing) flags |= FILE_ATTRIBUTE_NORMAL;
  // A file read for its checksum has always been opened so.
  if (how.access & FS_ACCESS_SEQUENTIAL) flags |= FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE opened = CreateFileW(path, access_of(how.access), share_of(how.share), nullptr,
                              disposition_of(how.create), flags, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return last_error();
  handle->value = reinterpret_cast<uintptr_t>(opened);
  return FS_OK;
}

void Win32FileSystem::close(FsHandle handle) {
  if (handle.open()) CloseHandle(as_handle(handle));
}

// Two queries, not the classic one: on some platforms (Wine among them) the volume's identity
// that it also gives costs a millisecond a file.
FsStatus Win32FileSystem::info(FsHandle handle, uint32_t asked, FsInfo* info) {
  *info = {};
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(as_handle(handle), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(as_handle(handle), FileStandardInfo, &standard,
                                    sizeof standard)) {
    return last_error();
  }
  info->attributes = basic.FileAttributes;
  info->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  info->created = static_cast<uint64_t>(basic.CreationTime.QuadPart);
  info->last_write = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  info->links = standard.NumberOfLinks;
  if ((asked & FS_INFO_REPARSE_TAG) && (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(as_handle(handle), FileAttributeTagInfo, &tag, sizeof tag)) {
      return last_error();
    }
    info->reparse_tag = tag.ReparseTag;
  }
  return FS_OK;
}

FsStatus Win32FileSystem::path_info(const Utf16* path, FsInfo* info) {
  *info = {};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return last_error();
  info->attributes = data.dwFileAttributes;
  info->size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  info->created = as_u64(data.ftCreationTime);
  info->last_write = as_u64(data.ftLastWriteTime);
  return FS_OK;
}

FsStatus Win32FileSystem::final_path(FsHandle handle, Utf16* output, size_t capacity,
                                     size_t* units) {
  *units = 0;
  DWORD asked = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  DWORD length = GetFinalPathNameByHandleW(as_handle(handle), output, asked,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) return last_error();
  // A length of the buffer or more is the size it would need.
  if (length >= asked) {
    if (capacity > 0) output[0] = 0;
    return {fs_error::INSUFFICIENT_BUFFER};
  }
  *units = length;
  return FS_OK;
}

FsStatus Win32FileSystem::read(FsHandle handle, void* bytes, size_t wanted, size_t* got) {
  constexpr size_t PIECE = size_t{1} << 30;
  DWORD read = 0;
  BOOL done = ReadFile(as_handle(handle), bytes,
                       static_cast<DWORD>(wanted < PIECE ? wanted : PIECE), &read, nullptr);
  *got = read;
  return succeeded(done);
}

FsStatus Win32FileSystem::write(FsHandle handle, const void* bytes, size_t count, size_t* written) {
  constexpr size_t PIECE = size_t{1} << 30;
  DWORD wrote = 0;
  BOOL done = WriteFile(as_handle(handle), bytes, static_cast<DWORD>(count < PIECE ? count : PIECE),
                        &wrote, nullptr);
  *written = wrote;
  return succeeded(done);
}

FsStatus Win32FileSystem::set_times(FsHandle handle, uint64_t created, uint64_t last_write) {
  FILETIME made = as_filetime(created);
  FILETIME written = as_filetime(last_write);
  return succeeded(SetFileTime(as_handle(handle), created != 0 ? &made : nullptr, nullptr,
                               last_write != 0 ? &written : nullptr));
}

FsStatus Win32FileSystem::delete_opened(FsHandle handle) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return succeeded(SetFileInformationByHandle(as_handle(handle), FileDispositionInfo, &disposition,
                                              sizeof disposition));
}

FsStatus Win32FileSystem::list(const Utf16* folder, const Utf16* prefix, uint32_t flags,
                               FsLister& lister) {
  Utf16 pattern[WIDE_PATH_UNITS];
  size_t units = 0;
  if (!appended(pattern, WIDE_PATH_UNITS, &units, folder, utf16_length(folder)) ||
      !appended(pattern, WIDE_PATH_UNITS, &units, U16("\\"), 1) ||
      (prefix != nullptr &&
       !appended(pattern, WIDE_PATH_UNITS, &units, prefix, utf16_length(prefix))) ||
      !appended(pattern, WIDE_PATH_UNITS, &units, U16("*"), 1)) {
    return TOO_LONG;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   (flags & FS_LIST_LARGE_FETCH) ? FIND_FIRST_EX_LARGE_FETCH : 0);
  if (search == INVALID_HANDLE_VALUE) {
    FsStatus status = last_error();
    // Only "." matches "*" in every folder; a prefix may match nothing.
    if (prefix != nullptr && status.error == ERROR_FILE_NOT_FOUND) return FS_OK;
    return status;
  }
  FsStatus status = FS_OK;
  for (;;) {
    if (!is_dot_entry(found.cFileName)) {
      FsListed entry;
      entry.name = found.cFileName;
      entry.units = utf16_length(found.cFileName);
      entry.info.attributes = found.dwFileAttributes;
      entry.info.reparse_tag =
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
      entry.info.size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
      entry.info.created = as_u64(found.ftCreationTime);
      entry.info.last_write = as_u64(found.ftLastWriteTime);
      entry.info.links = 0;
      if (!lister.take(entry)) break;
    }
    if (!FindNextFileW(search, &found)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) status = last_error();
      break;
    }
  }
  FindClose(search);
  return status;
}

FsStatus Win32FileSystem::rename(const Utf16* from, const Utf16* to, bool replace) {
  return succeeded(MoveFileExW(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0));
}

FsStatus Win32FileSystem::create_folder(const Utf16* path) {
  return succeeded(CreateDirectoryW(path, nullptr));
}

FsStatus Win32FileSystem::remove_folder(const Utf16* path) {
  return succeeded(RemoveDirectoryW(path));
}

FsStatus Win32FileSystem::delete_file(const Utf16* path) { return succeeded(DeleteFileW(path)); }

FsStatus Win32FileSystem::attributes(const Utf16* path, uint32_t* attributes) {
  DWORD found = GetFileAttributesW(path);
  *attributes = found == INVALID_FILE_ATTRIBUTES ? 0 : found;
  return found == INVALID_FILE_ATTRIBUTES ? last_error() : FS_OK;
}

FsStatus Win32FileSystem::size(FsHandle handle, uint64_t* size) {
  *size = 0;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(as_handle(handle), &length)) return last_error();
  if (length.QuadPart < 0) return {fs_error::INVALID_PARAMETER};
  *size = static_cast<uint64_t>(length.QuadPart);
  return FS_OK;
}

FsStatus Win32FileSystem::create_mark(const Utf16* name, bool owned, FsMark* mark, bool* existed) {
  // Not inheritable: a mark lives exactly as long as this process.
  HANDLE made = CreateMutexW(nullptr, owned ? TRUE : FALSE, name);
  DWORD error = GetLastError();
  mark->value = reinterpret_cast<uintptr_t>(made);
  *existed = made != nullptr && error == ERROR_ALREADY_EXISTS;
  return made != nullptr ? FS_OK : FsStatus{static_cast<uint32_t>(error)};
}

FsStatus Win32FileSystem::open_mark(const Utf16* name, FsMark* mark) {
  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  mark->value = reinterpret_cast<uintptr_t>(opened);
  return opened != nullptr ? FS_OK : last_error();
}

FsStatus Win32FileSystem::wait_mark(FsMark mark, uint32_t timeout_ms, FsWait* outcome) {
  *outcome = FsWait::timed_out;
  DWORD waited = WaitForSingleObject(as_handle(mark), timeout_ms);
  if (waited == WAIT_FAILED) return last_error();
  if (waited == WAIT_OBJECT_0) *outcome = FsWait::acquired;
  if (waited == WAIT_ABANDONED) *outcome = FsWait::abandoned;
  return FS_OK;
}

void Win32FileSystem::release_mark(FsMark mark) { ReleaseMutex(as_handle(mark)); }

void Win32FileSystem::close_mark(FsMark mark) {
  if (mark.open()) CloseHandle(as_handle(mark));
}

FsStatus Win32FileSystem::list_processes(FsProcessLister& lister) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return last_error();
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0) continue;
    if (!lister.take(entry.th32ProcessID)) break;
  }
  CloseHandle(snapshot);
  return FS_OK;
}

FsStatus Win32FileSystem::process_image(uint32_t id, Utf16* output, size_t capacity,
                                        size_t* units) {
  *units = 0;
  if (capacity > 0) output[0] = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return last_error();
  DWORD length = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  BOOL named = QueryFullProcessImageNameW(process, 0, output, &length);
  FsStatus status = named ? FS_OK : last_error();
  CloseHandle(process);
  if (!status.ok()) return status;
  size_t skip = 0;
  if (length >= 4 && output[0] == U16('\\') && output[1] == U16('\\') && output[2] == U16('?') &&
      output[3] == U16('\\')) {
    skip = 4;
  }
  for (size_t i = skip; i <= length; ++i) output[i - skip] = output[i];
  *units = length - skip;
  return FS_OK;
}

FsStatus Win32FileSystem::process_state(uint32_t id, FsProcessState* state) {
  *state = {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return last_error();
  state->running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  FILETIME started, ended, kernel, user;
  if (GetProcessTimes(process, &started, &ended, &kernel, &user)) {
    state->started_known = true;
    state->started = as_u64(started);
  }
  CloseHandle(process);
  return FS_OK;
}

uint32_t Win32FileSystem::own_process_id() { return GetCurrentProcessId(); }

uint64_t Win32FileSystem::system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return as_u64(now);
}

void Win32FileSystem::sleep(uint32_t milliseconds) { Sleep(milliseconds); }

uint64_t Win32FileSystem::milliseconds_since_boot() { return GetTickCount64(); }
