// Leaving files out of the package: glob patterns over the names relative to the root, with
// letter case ignored as Windows ignores it in names.
//   *   any run of characters within one component     ?   one character
//   **  as a whole component: any number of components (also none)
//   a trailing / (or \) matches folders only, and so everything below them
// A pattern with a separator before its end is anchored at the root; one without matches at
// any depth ("*.pdb" leaves out every .pdb). A pattern that matches a folder leaves out
// everything below it.
#pragma once

#include <string>
#include <vector>

namespace pack {

class Exclusions {
 public:
  // Throws PackError naming the pattern when it can match no name.
  void add(const std::string& pattern);
  bool empty() const { return patterns_.empty(); }
  // The first pattern that leaves out the file of this stored name (UTF-8, backslashes), or
  // nullptr when none does.
  const std::string* excluding(const std::string& stored_name) const;

 private:
  struct Pattern {
    std::string text;
    std::vector<std::u32string> components;  // "**" kept as it is
    bool folders_only = false;
  };
  std::vector<Pattern> patterns_;
};

// The patterns of an --exclude-from file: one per line; blank lines and lines starting with
// '#' are skipped, a UTF-8 byte order mark and line ends (LF or CR LF) dropped, as are spaces
// and tabs at the end of a line (no Windows name ends with a space).
std::vector<std::string> exclude_file_patterns(const std::string& text);

}  // namespace pack
