// Whether every DLL that the package's programs and DLLs import will be found on a user's
// machine, by the loader's rules for an application unpacked into one folder:
// - a program's DLLs are looked up first in its activation context (the private side-by-side
//   assemblies its manifest names, each in the program's folder or in a subfolder of the
//   assembly's name), then in the program's own folder, then in the folders the user names
//   as searched too (--dll-dir: what SetDllDirectory, AddDllDirectory or a full path with
//   LOAD_WITH_ALTERED_SEARCH_PATH add at run time), then among the DLLs every supported
//   Windows has; no other subfolder of the package is searched;
// - a DLL that a program's imports reach is loaded into that program's process, so its own
//   imports (and the DLLs its forwarded exports name) are searched as the program's are, not
//   in the DLL's folder;
// - a DLL that no program's imports reach is a plug-in loaded at run time by its full path
//   into the main program, or into a program of its machine when the main program's differs;
// - kernel drivers (the native subsystem) are not user programs and are not checked;
// - API set names (api-ms-*, ext-ms-*) and names the user vouches for are always found.
// The current folder and PATH are not counted: they are the user's, not the package's.
#pragma once

#include <string>
#include <vector>

#include "executable/imports.h"

namespace pack {

// A file that an exclude pattern left out of the package.
struct LeftOutFile {
  std::string name;  // stored name
  std::string pattern;
};

struct CheckOptions {
  std::vector<std::string> assume_present;  // DLL names
  std::vector<std::string> dll_dirs;        // folders of the package, '/' or '\' between parts
  std::vector<LeftOutFile> left_out;
};

// One thing that will go wrong on a user's machine.
struct Finding {
  std::string file;   // the module it is about (stored name)
  std::string needs;  // the DLL or assembly it names as written there, "" when none
  // missing, left_out, other_folder, wrong_machine, not_a_dll, kernel_only, assembly_missing,
  // assembly_file_missing, no_host, cut_short, unreadable, too_many
  std::string kind;
  std::string how;   // imports, delay_loads, forwards_to, depends_on; "" when `needs` is
  std::string text;  // the whole sentence
};

struct DependencyReport {
  std::vector<Finding> findings;  // in table order of the modules they are about
  // About the command line rather than the package (an --assume-present that nothing needs):
  // warnings that --strict does not count.
  std::vector<std::string> notes;
};

// `modules` are the package's files in table order, the main program first.
DependencyReport check_dependencies(const std::vector<PackagedModule>& modules,
                                    const CheckOptions& options);

// A name as the user gives it to --assume-present; "" when it is fine, else why not.
std::string assumed_name_problem(const std::string& name);
// A folder as the user gives it to --dll-dir; "" when it is fine, else why not.
std::string dll_dir_problem(const std::string& folder);

}  // namespace pack
