// Leaving files out of the package by the rules of an ignore file, which users already know,
// with letter case ignored as Windows ignores it in names. Names are relative to the root.
//   *  any run of characters but '/'        ?  one character but '/'
//   [a-z] [!0-9] [^x]  one character of (or not of) a set
//   \  the next character literally: '\[', '\]', '\!', '\#' and '\ ' (a trailing space)
//   **/ first: at any depth; /** last: everything inside; /**/ any number of folders, also
//       none; any other run of stars is one star
//   a '/' at the start or inside anchors the pattern at the root; without one it matches the
//       last component of a name at any depth; a trailing '/' matches folders only
//   !pattern takes back what an earlier pattern left out, but not below a folder left out
// The last pattern that matches a name decides. What this reads otherwise than an ignore file
// would, or cannot match any Windows name, is refused with the reason: a '\' before any other
// character (Windows users write it between folders), classes by name ([:alpha:]), an
// unclosed '[', a ':' or a control character.
#pragma once

#include <string>
#include <vector>

namespace pack {

class Exclusions {
 public:
  // Throws PackError naming the pattern and the reason when it is refused.
  void add(const std::string& pattern);
  bool empty() const { return patterns_.empty(); }
  // The pattern that leaves out the file of this stored name (UTF-8, backslashes between
  // folders), or nullptr when it is packed.
  const std::string* excluding(const std::string& stored_name) const;

  // A pattern as it is matched.
  struct CharRange {
    char32_t low, high;
  };
  struct CharSet {
    std::vector<CharRange> ranges;
    bool negated = false;
  };
  struct Token {
    enum Kind { literal, one, star, set } kind;
    char32_t character;  // literal
    size_t set_index;    // into the pattern's sets
  };
  struct Component {
    std::vector<Token> tokens;
    bool any_depth = false;  // "**" between separators
  };
  struct Pattern {
    std::string text;
    std::vector<Component> components;
    std::vector<CharSet> sets;
    bool negated = false;
    bool folders_only = false;
    bool anchored = false;
  };

 private:
  std::vector<Pattern> patterns_;
};

// The patterns of an --exclude-from file, one a line, as an ignore file holds them: blank lines
// and lines starting with '#' skipped, line ends LF or CR LF. The file may be UTF-8 (with or
// without a byte order mark) or UTF-16 (what Windows PowerShell's '>' writes), either byte
// order, with or without a mark. Throws PackError saying what the file is when it is neither.
std::vector<std::string> exclude_file_patterns(const std::string& bytes);

}  // namespace pack
