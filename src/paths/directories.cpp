#include "paths/directories.h"

#include "paths/paths.h"
#include "paths/template_expand.h"
#include "paths/wide_path.h"

namespace {

// The profile folder: a failure names it as written.
constexpr const Utf16* HOME_TEMPLATE = U16("{HOME}");

bool same_units(const Utf16* a, const Utf16* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

void remember_directory(KnownDirectories& known, const Utf16* path) {
  size_t length = utf16_length(path);
  lock_known_directories(known, true);
  if (known.count < KNOWN_DIRECTORY_LIMIT &&
      length + 1 <= KNOWN_DIRECTORY_UNITS - known.units_used) {
    Utf16* copy = known.units + known.units_used;
    for (size_t i = 0; i <= length; ++i) copy[i] = path[i];
    known.starts[known.count++] = known.units_used;
    known.units_used += length + 1;
  }
  unlock_known_directories(known, true);
}

bool is_known_directory(KnownDirectories& known, const Utf16* path) {
  lock_known_directories(known, false);
  bool found = false;
  for (size_t i = 0; i < known.count && !found; ++i) {
    found = same_units(known.units + known.starts[i], path);
  }
  unlock_known_directories(known, false);
  return found;
}

bool no_directory_known(KnownDirectories& known) {
  lock_known_directories(known, false);
  bool none = known.count == 0;
  unlock_known_directories(known, false);
  return none;
}

// The last backslash before `end`; 0 when there is none. The first unit is never a separator
// here, so a path that only starts with one has no parent to make.
size_t last_separator(const Utf16* path, size_t end) {
  for (size_t i = end; i > 1; --i) {
    if (path[i - 1] == U16('\\')) return i - 1;
  }
  return 0;
}

}  // namespace

bool ensure_directory(FileSystem& file_system, KnownDirectories& known, const Utf16* path,
                      Failure* failure) {
  *failure = NO_FAILURE;
  if (no_directory_known(known)) {
    WidePath home;
    if (!expand_path_template(home.units, HOME_TEMPLATE, WIDE_PATH_UNITS)) {
      *failure = failure_of(FailureKind::expand_spec, 0, HOME_TEMPLATE);
      return false;
    }
    remember_directory(known, home.units);
  }
  if (is_known_directory(known, path)) return true;
  if (utf16_length(path) == 2 && path[1] == U16(':')) return true;
  FsStatus made = file_system.create_folder(path);
  if (!made.ok() && made.error != fs_error::ALREADY_EXISTS) return false;
  remember_directory(known, path);
  return true;
}

// Climbs from the file's folder towards the root until a folder is there or known, then
// creates the missing ones on the way back, outermost first. Iterative, so that a path of
// thousands of components cannot exhaust the stack.
bool ensure_parent_directories(FileSystem& file_system, KnownDirectories& known, const Utf16* path,
                               Failure* failure) {
  *failure = NO_FAILURE;
  WidePath parent;
  size_t length = utf16_length(path);
  bounded_copy(parent.units, WIDE_PATH_UNITS, path, length);
  size_t first_cut = last_separator(parent.units, length);
  if (first_cut == 0) return true;
  parent.units[first_cut] = 0;
  if (ensure_directory(file_system, known, parent.units, failure)) return true;
  if (failed(*failure)) return false;

  // `end` is where the folder that failed last ends; deeper cuts stay terminators until the
  // way back restores them.
  size_t end = first_cut;
  for (;;) {
    size_t cut = last_separator(parent.units, end);
    if (cut == 0) break;
    parent.units[cut] = 0;
    if (ensure_directory(file_system, known, parent.units, failure)) {
      parent.units[cut] = U16('\\');
      break;
    }
    if (failed(*failure)) return false;
    end = cut;
  }
  for (;;) {
    bool made = ensure_directory(file_system, known, parent.units, failure);
    if (end == first_cut || failed(*failure)) return made;
    parent.units[end] = U16('\\');
    end = utf16_length(parent.units);
  }
}

// With the folders made: where each entry goes.
bool join_target_path(const WidePath& target, const uint8_t* name, size_t name_units,
                      WidePath* output) {
  size_t directory_length = utf16_length(target.units);
  bounded_copy(output->units, WIDE_PATH_UNITS, target.units, directory_length);
  bounded_copy(output->units + directory_length, WIDE_PATH_UNITS - directory_length, U16("\\"), 1);
  return try_append_le_bytes(output->units, WIDE_PATH_UNITS, name, name_units);
}
