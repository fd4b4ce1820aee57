/*
 * Checks that widen_ascii turns a narrow name into zero-terminated UTF-16, with the terminator
 * counted in the capacity, and that a name it cannot widen ends the process, which is why those
 * calls sit in death tests.
 */
#include "env/env_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Text = std::basic_string<Utf16>;

std::string name_of(size_t length) {
  std::string name;
  for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char>('A' + i % 26));
  return name;
}

TEST(EnvName, WidensEachByteToOneUnit) {
  Utf16 wide[ENV_NAME_UNITS];
  widen_ascii("ZORBIK_ONEFILE_PARENT", wide, ENV_NAME_UNITS);
  EXPECT_EQ(Text(wide), Text(U16("ZORBIK_ONEFILE_PARENT")));
  widen_ascii("", wide, ENV_NAME_UNITS);
  EXPECT_EQ(wide[0], 0);
}

TEST(EnvName, LongestNamesFillTheirBuffers) {
  for (size_t capacity : {ENV_NAME_UNITS, ENV_RUNTIME_NAME_UNITS}) {
    const std::string name = name_of(capacity - 1);
    // One unit past the stated capacity serves as a guard: the terminator belongs at index
    // capacity - 1, and the '#' at index capacity must survive.
    Text wide(capacity + 1, U16('#'));
    widen_ascii(name.c_str(), wide.data(), capacity);
    EXPECT_EQ(Text(wide.c_str()), Text(name.begin(), name.end()));
    EXPECT_EQ(wide[capacity], U16('#'));
  }
}

using EnvNameDeathTest = ::testing::Test;

TEST_F(EnvNameDeathTest, NameOfCapacityCharactersAborts) {
  for (size_t capacity : {ENV_NAME_UNITS, ENV_RUNTIME_NAME_UNITS}) {
    // The characters alone use up the capacity, leaving no unit for the terminator.
    const std::string name = name_of(capacity);
    EXPECT_DEATH(
        {
          Utf16 wide[ENV_RUNTIME_NAME_UNITS + 1];
          widen_ascii(name.c_str(), wide, capacity);
        },
        "")
        << capacity;
  }
}

TEST_F(EnvNameDeathTest, ByteWithoutASingleUnitAborts) {
  // In the default locale of the host's runtime a byte above 127 is no character.
  EXPECT_DEATH(
      {
        Utf16 wide[ENV_NAME_UNITS];
        widen_ascii("NAME_\xE9", wide, ENV_NAME_UNITS);
      },
      "");
}

}  // namespace
