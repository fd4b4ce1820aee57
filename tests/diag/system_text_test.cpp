// The system's texts as the launcher writes them: trailing line breaks dropped, and the inserts
// for the first argument found, so that the program's path can take their place.
#include "diag/system_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SystemText, InsertsOfTheFirstArgument) {
  const struct {
    std::u16string text;
    size_t at;
    size_t units;
  } cases[] = {
      {u"Bad EXE format for %1.", 19, 2},
      {u"%1 is not a valid application.", 0, 2},
      {u"%1!s! is not valid.", 0, 5},
      {u"%1!s is cut short", 0, 2},  // no closing mark: the plain insert
      {u"%10 is the tenth", 0, 0},
      {u"%2 is another", 0, 0},
      {u"ends in %", 8, 0},
      {u"ends in %1", 8, 2},
      {u"no insert", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(first_insert_units(c.text.data(), c.text.size(), c.at), c.units);
  }
}

TEST(SystemText, OnlyTrailingLineBreaksGo) {
  const std::pair<std::u16string, size_t> cases[] = {
      {u"Access is denied.\r\n", 17}, {u"\r\n\r\n", 0}, {u"a\r\nb \r\n", 5}, {u"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed_system_text_length(c.first.data(), c.first.size()), c.second);
  }
}

}  // namespace
