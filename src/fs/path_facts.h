// What the launcher knows of one name in a folder it works on, gathered once (from the folder's
// listing, or from a query of the name where a listing cannot tell) and handed to the rules that
// decide what to keep, write, take over or remove. Pure data, so that the host tests build any
// folder state as a table of these.
#pragma once

#include <cstdint>

enum class PathKind : uint8_t {
  absent,          // nothing under the name
  parent_is_file,  // a component on the way is a file: nothing can stand under the name
  file,            // a plain file under its own name
  folder,          // a plain folder
  link,            // a symbolic link, junction or other reparse point in the name's place
  unreadable,      // something stands there whose facts cannot be read
};

struct PathFacts {
  PathKind kind;
  uint32_t attributes;  // as the system reports them (read-only, hidden, ...)
  uint64_t size;
  uint64_t last_write;  // 100-ns units since 1601-01-01 UTC
  uint32_t links;       // hard links to the file; 0 where they were not asked for
};

constexpr uint32_t PATH_ATTRIBUTE_READ_ONLY = 0x1;

inline bool path_is_plain_file(const PathFacts& facts) { return facts.kind == PathKind::file; }
