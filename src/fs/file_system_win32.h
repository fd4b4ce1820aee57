// The file-system seam on Win32: the calls, flags and sharing the launcher's folder work has
// always made, one system call (or two) per operation. It holds no state of its own, so a
// launch makes one where it needs it and hands it down by reference.
#pragma once

#include "fs/file_system.h"

class Win32FileSystem final : public FileSystem {
 public:
  FsStatus open(const Utf16* path, const FsOpen& how, FsHandle* handle) override;
  void close(FsHandle handle) override;
  FsStatus info(FsHandle handle, uint32_t asked, FsInfo* info) override;
  FsStatus path_info(const Utf16* path, FsInfo* info) override;
  FsStatus final_path(FsHandle handle, Utf16* output, size_t capacity, size_t* units) override;
  FsStatus read(FsHandle handle, void* bytes, size_t wanted, size_t* got) override;
  FsStatus write(FsHandle handle, const void* bytes, size_t count, size_t* written) override;
  FsStatus set_times(FsHandle handle, uint64_t created, uint64_t last_write) override;
  FsStatus delete_opened(FsHandle handle) override;
  FsStatus list(const Utf16* folder, const Utf16* prefix, uint32_t flags,
                FsLister& lister) override;
  FsStatus rename(const Utf16* from, const Utf16* to, bool replace) override;
  FsStatus create_folder(const Utf16* path) override;
  FsStatus remove_folder(const Utf16* path) override;
  FsStatus delete_file(const Utf16* path) override;
  FsStatus attributes(const Utf16* path, uint32_t* attributes) override;
  FsStatus size(FsHandle handle, uint64_t* size) override;
  FsStatus create_mark(const Utf16* name, bool owned, FsMark* mark, bool* existed) override;
  FsStatus open_mark(const Utf16* name, FsMark* mark) override;
  FsStatus wait_mark(FsMark mark, uint32_t timeout_ms, FsWait* outcome) override;
  void release_mark(FsMark mark) override;
  void close_mark(FsMark mark) override;
  FsStatus list_processes(FsProcessLister& lister) override;
  FsStatus process_image(uint32_t id, Utf16* output, size_t capacity, size_t* units) override;
  FsStatus process_state(uint32_t id, FsProcessState* state) override;
  uint32_t own_process_id() override;
  uint64_t system_time() override;
  void sleep(uint32_t milliseconds) override;
  uint64_t milliseconds_since_boot() override;
};
