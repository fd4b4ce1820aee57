// Why the probe sends a launch to the extraction, and the words the trace gives for it.
#pragma once

enum class ProbeMiss {
  missing,     // no file at the entry's path
  unreadable,  // its metadata cannot be read
  not_a_file,  // a folder or a link in its place
  size_differs,
  stamp_differs,    // the last-write time does not carry the entry's checksum
  content_differs,  // the full check found other bytes behind a right stamp
  always_unpacked,  // the table asks for the entry to be unpacked every time
  path_too_long,    // the entry's path does not fit
  table,            // the table cannot be walked
};

inline const char* probe_miss_reason(ProbeMiss why) {
  switch (why) {
    case ProbeMiss::missing:
      return "missing";
    case ProbeMiss::unreadable:
      return "its metadata cannot be read";
    case ProbeMiss::not_a_file:
      return "not a plain file";
    case ProbeMiss::size_differs:
      return "size differs";
    case ProbeMiss::stamp_differs:
      return "stamp differs";
    case ProbeMiss::content_differs:
      return "content differs from the table's checksum";
    case ProbeMiss::always_unpacked:
      return "the table has it unpacked on every start";
    case ProbeMiss::path_too_long:
      return "its path is too long";
    case ProbeMiss::table:
      return "the table cannot be read";
  }
  return "";
}
