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
  // A link on the way (a junction or symbolic link above the name) leads elsewhere: the file
  // system names what stands there by another path than the one joined from the folder.
  bool through_link = false;
  uint32_t reparse_tag = 0;  // of a link, as the system reports it
};

constexpr uint32_t PATH_ATTRIBUTE_READ_ONLY = 0x1;
constexpr uint32_t PATH_ATTRIBUTE_DIRECTORY = 0x10;  // also on a link to a folder, or a junction
constexpr uint32_t PATH_REPARSE_TAG_MOUNT_POINT = 0xA0000003;  // a junction
constexpr uint32_t PATH_REPARSE_TAG_SYMLINK = 0xA000000C;

inline bool path_is_plain_file(const PathFacts& facts) { return facts.kind == PathKind::file; }

// Nothing stands under the name, as a query of it reports: a file on the way reads as a missing
// folder.
inline bool path_is_absent(const PathFacts& facts) {
  return facts.kind == PathKind::absent || facts.kind == PathKind::parent_is_file;
}

// A plain file or folder that stands where its path says, reached through no link.
inline bool path_in_place(const PathFacts& facts, PathKind kind) {
  return facts.kind == kind && !facts.through_link;
}

// A symbolic link or junction: a reparse point that holds nothing but where it leads.
inline bool path_is_plain_link(const PathFacts& facts) {
  return facts.kind == PathKind::link && (facts.reparse_tag == PATH_REPARSE_TAG_SYMLINK ||
                                          facts.reparse_tag == PATH_REPARSE_TAG_MOUNT_POINT);
}
