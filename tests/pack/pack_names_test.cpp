// Names as Windows compares them, one table for both builds: on Windows the tool asks the
// system, elsewhere it uses the table generated from the Unicode character database, and both
// must see the same clashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_core.h"

namespace {

struct CasePair {
  const char* what;
  std::string first;
  std::string second;
  bool same_file;
};

TEST(NameCase, ClashesAreThoseOfTheSystemsUpperCaseTable) {
  const CasePair pairs[] = {
      {"ASCII", "Lib\\App.exe", "lib\\APP.EXE", true},
      {"Latin-1", "\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.txt", true},
      {"y with diaeresis", "\xC3\xBF", "\xC5\xB8", true},
      {"Vietnamese a with dot below", "\xE1\xBA\xA1.txt", "\xE1\xBA\xA0.txt", true},
      {"Ukrainian ghe with upturn", "\xD2\x91.txt", "\xD2\x90.txt", true},
      {"Armenian ayb", "\xD5\xA1.txt", "\xD4\xB1.txt", true},
      {"Armenian feh", "\xD6\x86", "\xD5\x96", true},
      {"dz digraph", "\xC7\x86.txt", "\xC7\x84.txt", true},
      {"Greek omega", "\xCF\x89", "\xCE\xA9", true},
      {"Cyrillic", "\xD0\xB4\xD0\xB0.txt", "\xD0\x94\xD0\x90.txt", true},
      {"b with stroke", "\xC6\x80", "\xC9\x83", true},
      {"full-width a", "\xEF\xBD\x81", "\xEF\xBC\xA1", true},
      {"dotless i", "\xC4\xB1.txt", "I.txt", false},
      {"long s", "\xC5\xBF", "S", false},
      {"final sigma", "\xCF\x82", "\xCE\xA3", false},
      {"title-case dz", "\xC7\x85", "\xC7\x84", false},
      {"micro sign", "\xC2\xB5", "\xCE\x9C", false},
      {"sharp s",
       "stra\xC3\x9F"
       "e",
       "STRASSE", false},
      {"Kelvin sign", "\xE2\x84\xAA", "k", false},
      {"Deseret, outside the BMP", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},
  };
  for (const CasePair& pair : pairs) {
    std::vector<std::string> clashes = pack::name_clashes({pair.first, pair.second});
    EXPECT_EQ(clashes.size(), pair.same_file ? 1u : 0u) << pair.what;
    if (pair.same_file && clashes.size() == 1) {
      EXPECT_NE(clashes[0].find("are the same file on Windows"), std::string::npos) << clashes[0];
    }
    // A folder meets a file of the same name in any case.
    EXPECT_EQ(pack::name_clashes({pair.first, pair.second + "\\inner.txt"}).size(),
              pair.same_file ? 1u : 0u)
        << pair.what;
  }
}

}  // namespace
