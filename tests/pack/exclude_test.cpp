// The exclude patterns: a table of names and patterns with what is left out, the patterns
// refused, and the lines of an --exclude-from file.
#include "image/exclude.h"

#include <gtest/gtest.h>

#include "common/pack_error.h"

namespace {

struct Case {
  std::vector<std::string> patterns;
  std::string name;  // stored: backslashes
  bool left_out;
};

TEST(Exclude, PatternsAgainstNames) {
  const Case cases[] = {
      // No separator: any depth.
      {{"*.pdb"}, "app.pdb", true},
      {{"*.pdb"}, "lib\\deep\\x.pdb", true},
      {{"*.pdb"}, "app.pdb.txt", false},
      {{"*.PDB"}, "lib\\App.Pdb", true},              // letter case as Windows ignores it
      {{"\xC3\xA4*.txt"}, "\xC3\x84rger.TXT", true},  // beyond ASCII too
      {{"?.dll"}, "a.dll", true},
      {{"?.dll"}, "ab.dll", false},
      {{"?.dll"}, "\xF0\x9F\x98\x80.dll", true},  // one character, two UTF-16 units
      {{"*"}, "anything\\at\\all", true},
      {{"a*b*c"}, "aXbYbZc", true},
      {{"a*b*c"}, "aXbYbZ", false},
      {{"a**b"}, "aXYb", true},  // stars inside a component: one star
      // A separator inside: from the root.
      {{"lib/*.lib"}, "lib\\x.lib", true},
      {{"lib/*.lib"}, "sub\\lib\\x.lib", false},
      {{"lib\\*.lib"}, "lib\\x.lib", true},
      {{"/app.exp"}, "app.exp", true},
      {{"/app.exp"}, "sub\\app.exp", false},
      {{"*/x.dat"}, "a\\x.dat", true},
      {{"*/x.dat"}, "a\\b\\x.dat", false},
      // ** spans any number of folders, also none.
      {{"**/x.dat"}, "x.dat", true},
      {{"**/x.dat"}, "a\\b\\x.dat", true},
      {{"docs/**/*.md"}, "docs\\a.md", true},
      {{"docs/**/*.md"}, "docs\\a\\b\\c.md", true},
      {{"docs/**/*.md"}, "other\\a.md", false},
      {{"docs/**"}, "docs\\a\\b", true},
      // Folders: everything below them; a trailing slash only folders.
      {{"tests"}, "tests\\data\\x.bin", true},
      {{"tests/"}, "tests\\data\\x.bin", true},
      {{"tests/"}, "tests", false},
      {{"tests"}, "tests", true},
      {{"tests/"}, "lib\\tests\\x", true},
      {{"/tests/"}, "lib\\tests\\x", false},
      {{"te?ts/"}, "TEXTS\\x", true},
      // Several patterns: any of them.
      {{"*.pdb", "*.lib"}, "x.lib", true},
      {{"*.pdb", "*.lib"}, "x.dll", false},
  };
  for (const Case& c : cases) {
    pack::Exclusions exclusions;
    for (const std::string& pattern : c.patterns) exclusions.add(pattern);
    const std::string* found = exclusions.excluding(c.name);
    EXPECT_EQ(found != nullptr, c.left_out) << c.patterns.front() << " on " << c.name;
  }
  pack::Exclusions none;
  EXPECT_EQ(none.excluding("x"), nullptr);
  pack::Exclusions two;
  two.add("*.lib");
  two.add("lib/");
  EXPECT_EQ(*two.excluding("lib\\x.lib"), "*.lib");  // the first that matches is named
}

TEST(Exclude, PatternsThatCanMatchNothingAreRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "is empty"},
      {"/", "names no file or folder"},
      {"a//b", "has an empty component"},
      {"../x", "has a '.' or '..' component"},
      {"a/./b", "has a '.' or '..' component"},
      {"c:x", "holds a ':'"},
      {"\xFF", "is not valid UTF-8"},
  };
  for (const auto& [pattern, why] : refused) {
    pack::Exclusions exclusions;
    try {
      exclusions.add(pattern);
      ADD_FAILURE() << pattern << " was taken";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  }
}

TEST(Exclude, FileOfPatterns) {
  EXPECT_EQ(pack::exclude_file_patterns("\xEF\xBB\xBF*.pdb\r\n# build leftovers\n\n  \n"
                                        "*.lib  \t\r\nobj/"),
            (std::vector<std::string>{"*.pdb", "*.lib", "obj/"}));
}

}  // namespace
