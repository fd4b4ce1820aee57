// The writing floor: the payload's files, with their real contents, written into a target
// directory in 32 KiB pieces, one WriteFile per piece. The contents are first loaded from a
// folder that holds the same files; --load-only stops after that, so its cost can be taken off.
// --protocol writes each file the way the launcher does instead: under a temporary name, moved
// into place, then opened once more to set its last-write time.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "image_file.h"

namespace {

constexpr DWORD WRITE_CHUNK_SIZE = 0x8000;
constexpr size_t PATH_UNITS = 4096;

struct Item {
  wchar_t name[PATH_UNITS];
  uint64_t size;
  uint64_t offset;  // in the loaded contents
};

// swprintf returns a negative count when the result does not fit, so a path that is too long comes
// back as false.
bool join(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  return std::swprintf(out, PATH_UNITS, L"%ls\\%ls", directory, name) > 0;
}

void create_parent_directories(wchar_t* path) {
  for (wchar_t* at = path + 3; *at != 0; ++at) {
    if (*at != L'\\') continue;
    *at = 0;
    CreateDirectoryW(path, nullptr);
    *at = L'\\';
  }
}

// Tries the file first, so the folder calls are spent only when a parent is missing. `path` is
// writable because they edit it in place.
HANDLE create_target(wchar_t* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
    create_parent_directories(path);
    file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return file;
}

// Sets only the last-write time; the two null arguments leave creation and access times alone. A
// failure is ignored and does not change the exit status.
void stamp(const wchar_t* path) {
  HANDLE file = CreateFileW(path, FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SetFileTime(file, nullptr, nullptr, &now);
  CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool load_only = argc == 5 && std::wcscmp(argv[1], L"--load-only") == 0;
  bool protocol = argc == 5 && std::wcscmp(argv[1], L"--protocol") == 0;
  if (argc != 4 && !load_only && !protocol) {
    std::fprintf(stderr,
                 "usage: bench-write-only [--load-only|--protocol] PACKED_EXE_OR_IMAGE SOURCE_DIR "
                 "TARGET_DIR\n");
    return 2;
  }
  // Counted from the end, so the same three lines serve with and without a leading option.
  const wchar_t* image_path = argv[argc - 3];
  const wchar_t* source_dir = argv[argc - 2];
  const wchar_t* target_dir = argv[argc - 1];
  MappedImage mapped{};
  if (!map_image_file(image_path, &mapped)) return 1;

  std::vector<Item> items(mapped.entries);
  const uint8_t* cursor = mapped.header.table_start;
  uint64_t offset = 0;
  // Packs the files back to back in table order: sizes 10, 0 and 5 get offsets 0, 10 and 10.
  // map_image_file has already walked these same entries successfully.
  for (Item& item : items) {
    FileEntry entry{};
    next_file_entry(&cursor, mapped.header.table_end, &entry);
    if (!entry_name(entry, item.name, PATH_UNITS)) return 1;
    item.size = entry.size;
    item.offset = offset;
    offset += entry.size;
  }

  // The extra byte keeps the request above zero when every file is empty, since VirtualAlloc
  // rejects a size of 0.
  auto* contents = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, mapped.content_bytes + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (contents == nullptr) return 1;
  static wchar_t path[PATH_UNITS];
  for (const Item& item : items) {
    if (!join(path, source_dir, item.name)) return 1;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD read = 0;
    // An empty file must still open but is not read. A source shorter than the table says ends the
    // run.
    if (file == INVALID_HANDLE_VALUE ||
        (item.size > 0 &&
         (!ReadFile(file, contents + item.offset, static_cast<DWORD>(item.size), &read, nullptr) ||
          read != item.size))) {
      std::fprintf(stderr, "cannot read %ls\n", path);
      return 1;
    }
    CloseHandle(file);
  }
  if (load_only) return 0;

  static wchar_t final_path[PATH_UNITS];
  for (const Item& item : items) {
    if (!join(path, target_dir, item.name)) return 1;
    // The final name is saved before the suffix goes on. Both names share a folder, so the later
    // move is a rename.
    if (protocol) {
      std::wcscpy(final_path, path);
      std::wcscat(path, L".tmp1");
    }
    HANDLE file = create_target(path);
    if (file == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot create %ls\n", path);
      return 1;
    }
    for (uint64_t done = 0; done < item.size;) {
      // The last piece is whatever remains: 70000 bytes go out as 32768, 32768 and 4464. An empty
      // file gets no WriteFile at all.
      DWORD piece = static_cast<DWORD>(item.size - done < WRITE_CHUNK_SIZE ? item.size - done
                                                                           : WRITE_CHUNK_SIZE);
      DWORD written = 0;
      if (!WriteFile(file, contents + item.offset + done, piece, &written, nullptr)) {
        std::fprintf(stderr, "cannot write %ls\n", path);
        return 1;
      }
      done += piece;
    }
    // Must come before the move: the handle was opened with no sharing, so a rename would fail
    // while it is open.
    CloseHandle(file);
    if (protocol) {
      if (!MoveFileExW(path, final_path, MOVEFILE_REPLACE_EXISTING)) {
        std::fprintf(stderr, "cannot move %ls\n", path);
        return 1;
      }
      stamp(final_path);
    }
  }
  return 0;
}
