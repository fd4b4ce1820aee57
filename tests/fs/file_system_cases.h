// What the file-system seam must show of the platform, as one table of cases that runs on the
// host against the fake and under Wine against the Win32 implementation: the fake is checked
// against the real thing wherever Wine behaves as Windows does.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "support/fake_file_system.h"

// Where a case arranges what it needs: the fake world, or a fresh folder on a real drive.
// Paths are relative to the scene's root, with backslashes.
class FsScene {
 public:
  virtual ~FsScene() = default;
  virtual FileSystem& fs() = 0;
  virtual Utf16Text path(const Utf16Text& relative) = 0;
  virtual void file(const Utf16Text& relative, const std::string& bytes) = 0;
  virtual void folder(const Utf16Text& relative) = 0;
  // False where this scene cannot make one.
  virtual bool link(const Utf16Text& relative, const Utf16Text& target, FakeLinkKind kind) = 0;
  virtual void read_only(const Utf16Text& relative) = 0;
  virtual void hidden(const Utf16Text& relative) = 0;
  // Held open by another program, reading and writing, with this sharing, until the scene ends.
  virtual void hold(const Utf16Text& relative, uint32_t share) = 0;
  // The full path of the program the scene's file system runs as.
  virtual Utf16Text own_image() = 0;
};

struct FsCase {
  const char* name;
  void (*arrange)(FsScene& scene);
  // The seam's status of the step the case is about.
  uint32_t (*act)(FsScene& scene);
  uint32_t expected;
  // What must hold afterwards; null for nothing more.
  void (*after)(FsScene& scene);
  // Null where Wine shows it as Windows does; otherwise what Wine does instead.
  const char* not_under_wine;
  // Links are made; a scene that cannot make them skips the case.
  bool needs_links;
};

const std::vector<FsCase>& file_system_cases();

// For the test's report: the case by its name.
inline void PrintTo(const FsCase& entry, std::ostream* out) { *out << entry.name; }

// The case's name as a test's name.
std::string case_test_name(const FsCase& entry);
