// Whether every DLL that the package's programs and DLLs import will be found on a user's
// machine, by the loader's rules for an application unpacked into one folder:
// - a program's DLLs are searched in the program's own folder (the application's folder), then
//   among the DLLs every supported Windows has; a subfolder of the package is never searched;
// - a DLL that a program's imports reach is loaded into that program's process, so its own
//   imports are searched in that program's folder, not in the DLL's folder;
// - a DLL that no program's imports reach is a plug-in loaded at run time into the main
//   program, by its full path: its imports are searched in the main program's folder;
// - API set names (api-ms-*, ext-ms-*) and names the user vouches for are always found.
// The current folder and PATH are not counted: they are the user's, not the package's.
#pragma once

#include <string>
#include <vector>

#include "executable/imports.h"

namespace pack {

struct PackagedModule {
  std::string name;  // stored name: UTF-8, backslashes between components
  ImportReading reading = ImportReading::not_pe;
  ModuleImports imports;
  std::string problem;  // why a damaged module could not be read
};

// One line per finding, each naming the importer and the DLL; empty when everything is found.
// `modules` are the package's files in table order, the main program first.
std::vector<std::string> check_dependencies(const std::vector<PackagedModule>& modules,
                                            const std::vector<std::string>& assume_present);

// A name as the user gives it to --assume-present; "" when it is fine, else why not.
std::string assumed_name_problem(const std::string& name);

}  // namespace pack
