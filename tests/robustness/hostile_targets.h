// Targets that refuse the launcher's files, arranged from the Unix side where Wine alone cannot:
// a folder tree that refuses new files, and a small file system that fills up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "robustness/robust_support.h"

inline std::vector<std::wstring> folders_below(const std::wstring& root) {
  std::vector<std::wstring> folders = {root};
  for (size_t i = 0; i < folders.size(); ++i) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folders[i] + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L".." && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        folders.push_back(folders[i] + L"\\" + name);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return folders;
}

// Makes a folder and every folder below it refuse new files, by the first means that works
// here: the read-only attribute, Unix permissions, or (for root, whom permissions do not stop)
// a read-only bind mount. Undone on destruction.
class ReadOnlyTree {
 public:
  ~ReadOnlyTree() { undo_(); }

  bool make(const std::wstring& root) {
    std::string root_unix = unix_path(root);
    struct Means {
      const char* name;
      bool on_unix_side;
      std::function<void()> apply;
      std::function<void()> undo;
    };
    Means means[] = {
        {"read-only attribute", false,
         [&] {
           for (const std::wstring& folder : folders_below(root)) {
             SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_READONLY);
           }
         },
         [root] {
           for (const std::wstring& folder : folders_below(root)) {
             SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
           }
         }},
        {"Unix permissions", true,
         [&] {
           run_unix_shell("find " + shell_quote(root_unix) + " -type d -exec chmod a-w {} +");
         },
         [root_unix] {
           run_unix_shell("find " + shell_quote(root_unix) + " -type d -exec chmod u+w {} +");
         }},
        {"read-only bind mount", true,
         [&] {
           std::string path = shell_quote(root_unix);
           run_unix_shell("mount --bind " + path + " " + path + " && mount -o remount,bind,ro " +
                          path + " " + path);
         },
         [root_unix] { run_unix_shell("umount " + shell_quote(root_unix)); }},
    };
    for (Means& m : means) {
      if (m.on_unix_side && root_unix.empty()) continue;
      m.apply();
      if (refuses_new_files(root)) {
        method_ = m.name;
        undo_ = m.undo;
        return true;
      }
      m.undo();
    }
    return false;
  }
  const std::string& method() const { return method_; }

 private:
  static bool refuses_new_files(const std::wstring& root) {
    for (const std::wstring& folder : folders_below(root)) {
      std::wstring probe = folder + L"\\probe.tmp";
      HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        DeleteFileW(probe.c_str());
        return false;
      }
    }
    return true;
  }

  std::string method_;
  std::function<void()> undo_ = [] {};
};

// A small tmpfs mounted on the Unix side and mapped as a drive letter of its own (or reached
// through Z: when no letter can be mapped). Unmounted on destruction.
class SmallDisk {
 public:
  ~SmallDisk() {
    if (!link_.empty()) run_unix_shell("rm -f " + shell_quote(link_));
    if (mounted_)
      run_unix_shell("umount " + shell_quote(mount_) + " && rmdir " + shell_quote(mount_));
  }

  // Returns "" on success, else why it cannot be had here.
  std::string mount(uint64_t bytes) {
    // A mount point of its own: test runs under other Wine prefixes on the same machine have
    // process ids of their own that may equal this one.
    std::string made;
    if (run_unix_shell("mktemp -d /tmp/onefile-robust-disk-XXXXXXXX", &made) != 0) {
      return "no Unix shell under this Wine";
    }
    mount_ = made.substr(0, made.find('\n'));
    std::string output;
    int status = run_unix_shell(
        "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs " + shell_quote(mount_),
        &output);
    if (status != 0) {
      run_unix_shell("rmdir " + shell_quote(mount_));
      return status < 0 ? "no Unix shell under this Wine" : "mount refused: " + output;
    }
    mounted_ = true;
    root_ = L"Z:" + utf8_to_wide(mount_);
    for (wchar_t& unit : root_) unit = unit == L'/' ? L'\\' : unit;
    map_drive_letter();
    return "";
  }

  bool resize(uint64_t bytes) {
    return run_unix_shell("mount -o remount,size=" + std::to_string(bytes) + " " +
                          shell_quote(mount_)) == 0;
  }

  const std::wstring& root() const { return root_; }
  bool has_letter() const { return !link_.empty(); }

 private:
  void map_drive_letter() {
    std::string drive_c = unix_path(L"C:\\");
    size_t at = drive_c.find("/dosdevices/");
    if (at == std::string::npos) return;
    DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Y'; letter >= L'M'; --letter) {
      if (used & (1u << (letter - L'A'))) continue;
      std::string link =
          drive_c.substr(0, at) + "/dosdevices/" + static_cast<char>(letter - L'A' + 'a') + ":";
      // Never into a letter that another test running at the same time has just taken: a
      // plain "ln -s" onto an existing link to a folder would put the link inside that folder,
      // succeed, and hand this test the other test's disk.
      if (run_unix_shell("ln -sT " + shell_quote(mount_) + " " + shell_quote(link)) != 0) continue;
      std::wstring root = std::wstring(1, letter) + L":";
      ULARGE_INTEGER free_bytes, total, total_free;
      if (GetDiskFreeSpaceExW((root + L"\\").c_str(), &free_bytes, &total, &total_free)) {
        link_ = link;
        root_ = root;
      } else {
        run_unix_shell("rm -f " + shell_quote(link));
      }
      return;
    }
  }

  std::string mount_;
  std::string link_;
  bool mounted_ = false;
  std::wstring root_;
};
