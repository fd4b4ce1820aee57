// The exclude patterns: a table of ignore-file cases decided both by the tool and by git's
// own check-ignore on the same tree, the patterns refused, and the lines of an --exclude-from
// file in the encodings Windows editors and shells write.
#include "image/exclude.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/pack_error.h"
#include "pack_test_support.h"

namespace {

namespace fs = std::filesystem;
using packtest::TempDir;

// Windows' letter case for the ASCII names of the table: git compares case by case, so it is
// given the folded tree and the folded patterns, the tool the table as written.
std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return text;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The files of `files` that git's check-ignore leaves out under `patterns`, in a fresh
// repository laid out with them (folded).
std::set<std::string> git_ignored(const std::vector<std::string>& patterns,
                                  const std::vector<std::string>& files) {
  TempDir dir;
  fs::path tree = dir / "tree";
  fs::create_directories(tree);
  std::string quiet = " >/dev/null 2>&1";
  EXPECT_EQ(std::system(("git init -q " + shell_quoted(tree.string()) + quiet).c_str()), 0);
  std::string lines, paths;
  for (const std::string& pattern : patterns) lines += ascii_upper(pattern) + "\n";
  packtest::write_bytes(tree / ".git" / "info" / "exclude", lines);
  for (const std::string& file : files) {
    packtest::write_bytes(tree / ascii_upper(file), "x");
    paths += ascii_upper(file) + '\0';
  }
  packtest::write_bytes(dir / "paths", paths);
  std::string command = "git -C " + shell_quoted(tree.string()) +
                        " check-ignore --no-index -z --stdin < " +
                        shell_quoted((dir / "paths").string()) + " > " +
                        shell_quoted((dir / "ignored").string()) + " 2>&1";
  int status = std::system(command.c_str());
  // 0: some ignored, 1: none; anything else is git failing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
  std::string out = packtest::read_bytes(dir / "ignored");
  std::set<std::string> ignored;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    ignored.insert(out.substr(start, end - start));
    start = end + 1;
  }
  return ignored;
}

struct GitCase {
  std::vector<std::string> patterns;
  std::vector<std::string> files;  // '/' between folders; no two the same when folded
};

TEST(Exclude, AgreesWithGitCheckIgnore) {
  ASSERT_EQ(std::system("git --version >/dev/null 2>&1"), 0) << "git is needed as the oracle";
  const GitCase cases[] = {
      // Negation: the last pattern that matches decides.
      {{"*.pdb", "!keep.pdb"}, {"app.pdb", "Keep.pdb", "sub/KEEP.PDB", "x.dll"}},
      {{"*.txt", "!*.txt", "a.txt"}, {"a.txt", "b.txt"}},
      // Nothing below a folder left out comes back.
      {{"build/", "!build/keep.txt"}, {"build/keep.txt", "build/x", "other/build.txt"}},
      {{"logs/*", "!logs/keep/"}, {"logs/a.log", "logs/keep/b.log", "logs/keep2/c"}},
      {{"*", "!*.dll", "!*/"}, {"a.dll", "b.txt", "sub/c.dll", "sub/d.txt"}},
      {{"/*", "!/keep/"}, {"keep/x", "other/y", "z"}},
      {{"*.d", "!x.d/"}, {"x.d", "y.d"}},
      // Sets, ranges, negated sets, ']' first and '-' at an end.
      {{"*.[oa]"}, {"x.o", "y.A", "x.so", "x.oa"}},
      {{"file[0-9].txt", "[!a-c]*.log"}, {"file1.txt", "fileA.txt", "d.log", "B.LOG"}},
      {{"x[^ab]"}, {"xa", "xc", "xB"}},
      {{"a[]]b", "c[!]]d"}, {"a]b", "ab", "cxd", "c]d"}},
      {{"v[-x]", "w[x-]"}, {"v-", "vx", "vy", "w-", "wx"}},
      {{"[a-cx-z]?.bin"}, {"b1.bin", "Y2.bin", "m3.bin"}},
      // Escapes.
      {{"\\#hash", "\\!bang", "\\[x]"}, {"#hash", "!bang", "[x]", "x"}},
      {{"end\\ "}, {"end ", "end"}},
      {{"trail   "}, {"trail", "trail2"}},
      // The ** forms; other runs of stars are one star.
      {{"**/deep.txt"}, {"deep.txt", "a/deep.txt", "a/b/deep.txt", "a/deep.txt2"}},
      {{"docs/**/*.md"}, {"docs/a.md", "docs/x/y/b.md", "other/docs/c.md", "docs/c.txt"}},
      {{"foo/**"}, {"foo", "foo2/x"}},
      {{"foo/**"}, {"foo/x", "foo/y/z", "bar/foo/w"}},
      {{"a/**/b"}, {"a/b", "a/x/b", "a/x/y/b", "x/a/b", "a/bb"}},
      {{"lib/**/"}, {"lib/x", "lib/sub/y", "lib/sub/deeper/z"}},
      {{"a**b", "**.tmp"}, {"aXYb", "a/b", "q/w.tmp"}},
      {{"/**"}, {"one", "two/three"}},
      // Folders only with a trailing '/'.
      {{"cache/"}, {"cache", "x/cache/y", "cachefile"}},
      {{"cache/"}, {"cache/x", "sub/cache/y"}},
      // Anchoring by a '/' at the start or inside; none: any depth.
      {{"/top.txt", "mid/x.dat"}, {"top.txt", "sub/top.txt", "mid/x.dat", "a/mid/x.dat"}},
      {{"*/x.dat"}, {"a/x.dat", "a/b/x.dat", "x.dat"}},
      {{"*.tmp", "?.dll"}, {"a.tmp", "d/e/f.tmp", "a.dll", "ab.dll"}},
      // Letter case as Windows ignores it.
      {{"*.PDB", "Lib/", "!lib/Keep.dll"}, {"app.pdb", "LIB/x.dll", "lib/keep.dll", "lib2/x"}},
  };
  for (const GitCase& c : cases) {
    pack::Exclusions exclusions;
    for (const std::string& pattern : c.patterns) exclusions.add(pattern);
    std::set<std::string> ignored = git_ignored(c.patterns, c.files);
    for (const std::string& file : c.files) {
      std::string stored = file;
      std::replace(stored.begin(), stored.end(), '/', '\\');
      bool git = ignored.count(ascii_upper(file)) != 0;
      EXPECT_EQ(exclusions.excluding(stored) != nullptr, git)
          << "'" << file << "' under '" << c.patterns.front() << "'... git: " << git;
    }
  }
}

struct Case {
  std::vector<std::string> patterns;
  std::string name;  // stored: backslashes
  bool left_out;
};

// Beyond ASCII, where git folds no case and the table of Windows decides.
TEST(Exclude, LetterCaseBeyondAscii) {
  const Case cases[] = {
      {{"\xC3\xA4*.txt"}, "\xC3\x84rger.TXT", true},
      {{"[\xC3\xA4\xC3\xB6]x"}, "\xC3\x96x", true},   // a set holds both cases
      {{"[\xC3\xA0-\xC3\xBE]x"}, "\xC3\x84x", true},  // so does a range
      {{"[!\xC3\xA4]x"}, "\xC3\x84x", false},
      {{"?.dll"}, "\xF0\x9F\x98\x80.dll", true},  // one character, two UTF-16 units
  };
  for (const Case& c : cases) {
    pack::Exclusions exclusions;
    for (const std::string& pattern : c.patterns) exclusions.add(pattern);
    EXPECT_EQ(exclusions.excluding(c.name) != nullptr, c.left_out)
        << c.patterns.front() << " on " << c.name;
  }
  pack::Exclusions none;
  EXPECT_EQ(none.excluding("x"), nullptr);
  // The pattern named is the one that decided: for a file below a folder left out, the
  // folder's, as git's check-ignore -v names it.
  pack::Exclusions two;
  two.add("*.lib");
  two.add("lib/");
  EXPECT_EQ(*two.excluding("lib\\x.lib"), "lib/");
  EXPECT_EQ(*two.excluding("x.lib"), "*.lib");
}

TEST(Exclude, PatternsReadOtherwiseOrMatchingNothingAreRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "is empty"},
      {"   ", "is blank"},
      {"/", "names no file or folder"},
      {"!", "names no file or folder"},
      {"a//b", "has an empty component"},
      {"../x", "has a '.' or '..' component"},
      {"a/./b", "has a '.' or '..' component"},
      {"c:x", "holds a ':'"},
      {"\xFF", "is not valid UTF-8"},
      {"x\t", "holds a control character"},
      {"#notes", "starts with '#'"},
      // A backslash between folders, as Windows users write it, is not read as an escape.
      {"lib\\*.lib", "has a '\\' before '*'"},
      {"lib\\x.lib", "has a '\\' before 'x'"},
      {"\\app.exp", "has a '\\' before 'a'"},
      {"x\\", "ends with a lone '\\'"},
      {"x[ab", "has a '[' without its ']'"},
      {"x[]", "has a '[' without its ']'"},
      {"[[:alpha:]]", "names a class of characters"},
      {"a[/]b", "has a '/' inside [...]"},
      {"[z-a]", "end comes before its start"},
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

std::string utf16(const std::string& ascii, bool big_endian, bool mark) {
  std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) {
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST(Exclude, FileOfPatterns) {
  const std::vector<std::string> expected{"*.pdb", "*.lib  \t", "obj/", "\\#x"};
  const std::string lines = "*.pdb\r\n# build leftovers\n\n  \n*.lib  \t\r\nobj/\n\\#x";
  // What editors and shells write on Windows: UTF-8 with or without a mark, UTF-16 of either
  // byte order with or without one (Windows PowerShell's '>' writes little-endian with one).
  const std::string encodings[] = {
      lines,
      "\xEF\xBB\xBF" + lines,
      utf16(lines, false, true),
      utf16(lines, true, true),
      utf16(lines, false, false),
      utf16(lines, true, false),
  };
  for (const std::string& bytes : encodings) {
    EXPECT_EQ(pack::exclude_file_patterns(bytes), expected);
  }
  EXPECT_EQ(pack::exclude_file_patterns(utf16("\xE4", false, true)),
            std::vector<std::string>{"\xC3\xA4"});
  // A tab is part of the pattern, as in an ignore file, and no name ends with one.
  pack::Exclusions exclusions;
  EXPECT_THROW(exclusions.add(expected[1]), pack::PackError);

  const std::pair<std::string, std::string> unreadable[] = {
      {std::string("\xFF\xFE\x00\xD8x\x00", 6), "is UTF-16 (little-endian) but holds an unpaired"},
      {std::string("\xFF\xFE"
                   "a\x00"
                   "b",
                   5),
       "looks like UTF-16 but has an odd number"},
      {"ok\n\xC3(\n", "line 2 of the exclude file is neither UTF-8 nor UTF-16"},
  };
  for (const auto& [bytes, why] : unreadable) {
    try {
      pack::exclude_file_patterns(bytes);
      ADD_FAILURE() << "read";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  }
}

}  // namespace
