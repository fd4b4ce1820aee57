/*
 * Exercises the bounded string operations on an 8-unit buffer with four guard units behind it. The
 * tests that stay in bounds start with bounded_copy, which gives the guard-filled buffer its
 * terminator; an append then relies on that terminator to find where the text ends. Results at the
 * longest length that fits are compared as text and the guards are checked. Longer input must
 * abort the process, except in try_append_le_bytes, which returns false.
 */
#include "paths/wide_path.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using Text = std::basic_string<Utf16>;

constexpr size_t CAPACITY = 8;
constexpr Utf16 GUARD = 0x7E7E;

// A buffer of CAPACITY units followed by guard units that no operation may touch.
struct Guarded {
  std::array<Utf16, CAPACITY + 4> units;
  // Filling the first CAPACITY units too leaves the buffer without a terminator, so text() is
  // valid only after an operation has written one.
  Guarded() { units.fill(GUARD); }
  bool guard_intact() const {
    for (size_t i = CAPACITY; i < units.size(); ++i) {
      if (units[i] != GUARD) return false;
    }
    return true;
  }
  Text text() const { return Text(units.data()); }
};

Text letters(size_t count) {
  Text text;
  for (size_t i = 0; i < count; ++i) text.push_back(static_cast<Utf16>(U16('a') + i % 26));
  return text;
}

TEST(WidePath, CopyFitsUpToCapacityMinusOne) {
  Guarded buffer;
  const Text source = letters(CAPACITY - 1);
  bounded_copy(buffer.units.data(), CAPACITY, source.data(), source.size());
  EXPECT_EQ(buffer.text(), source);
  EXPECT_TRUE(buffer.guard_intact());
}

TEST(WidePath, AppendFillsToCapacityMinusOne) {
  Guarded buffer;
  // 3 + 4 units and the terminator take exactly the 8 units of capacity.
  const Text head = letters(3), tail = letters(CAPACITY - 4);
  bounded_copy(buffer.units.data(), CAPACITY, head.data(), head.size());
  bounded_append(buffer.units.data(), CAPACITY, tail.data(), tail.size());
  EXPECT_EQ(buffer.text(), head + tail);
  EXPECT_TRUE(buffer.guard_intact());
}

TEST(WidePath, LittleEndianAppendReturnsFalseWhenFull) {
  const uint8_t bytes[] = {'x', 0, 0x3A, 0x26, 'y', 0, 'z', 0, 'w', 0};
  Guarded buffer;
  const Text head = letters(CAPACITY - 3);
  bounded_copy(buffer.units.data(), CAPACITY, head.data(), head.size());
  // 5 units in place, 3 more and a terminator would need 9, so nothing is appended, not even the
  // part that fits; with 2 the total is exactly 8.
  EXPECT_FALSE(try_append_le_bytes(buffer.units.data(), CAPACITY, bytes, 3));
  EXPECT_EQ(buffer.text(), head);
  EXPECT_TRUE(try_append_le_bytes(buffer.units.data(), CAPACITY, bytes, 2));
  const Text appended = {U16('x'), static_cast<Utf16>(0x263A)};
  EXPECT_EQ(buffer.text(), head + appended);
  EXPECT_TRUE(buffer.guard_intact());
}

using WidePathDeathTest = ::testing::Test;

TEST_F(WidePathDeathTest, CopyOfCapacityUnitsOrMoreAborts) {
  for (size_t length : {CAPACITY, CAPACITY + 1}) {
    const Text source = letters(length);
    EXPECT_DEATH(
        {
          Guarded buffer;
          bounded_copy(buffer.units.data(), CAPACITY, source.data(), source.size());
        },
        "")
        << length;
  }
}

TEST_F(WidePathDeathTest, AppendPastCapacityAborts) {
  // After a head of 3, tails of 5 and 6 units need 9 and 10 units with the terminator.
  for (size_t tail_length : {CAPACITY - 3, CAPACITY - 2}) {
    const Text head = letters(3), tail = letters(tail_length);
    EXPECT_DEATH(
        {
          Guarded buffer;
          bounded_copy(buffer.units.data(), CAPACITY, head.data(), head.size());
          bounded_append(buffer.units.data(), CAPACITY, tail.data(), tail.size());
        },
        "")
        << tail_length;
  }
}

TEST_F(WidePathDeathTest, AppendToUnterminatedBufferAborts) {
  EXPECT_DEATH(
      {
        Guarded buffer;
        const Utf16 unit = U16('a');
        bounded_append(buffer.units.data(), CAPACITY, &unit, 1);
      },
      "");
}

}  // namespace
