/*
 * Pins the seed-to-text conversion to fixed outputs, then checks its shape over many seeds; one
 * helper runs the conversion, checks the terminator and hands the characters back as a narrow
 * string.
 */
#include "paths/random_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string random_text(uint32_t seed) {
  Utf16 text[RANDOM_TEXT_LENGTH + 1];
  random_text_from_seed(seed, text);
  EXPECT_EQ(text[RANDOM_TEXT_LENGTH], 0);
  return std::string(text, text + RANDOM_TEXT_LENGTH);
}

TEST(RandomText, KnownSeeds) {
  // Reference values from an independent base64url encoder.
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "IQHFT9HQGrI"},          {2, "QgKCBhojWbY"},          {0xDEADBEEF, "t0JYO0gbXLM"},
      {0xFFFFFFFF, "H_9D2pHssPs"}, {0x80000000, "AIRIlEGeIMI"},
  };
  for (const auto& [seed, expected] : cases) EXPECT_EQ(random_text(seed), expected) << seed;
}

TEST(RandomText, ZeroSeedCountsAsOne) { EXPECT_EQ(random_text(0), random_text(1)); }

TEST(RandomText, FirstDrawIsOneStepFromTheSeed) { EXPECT_EQ(xorshift32_next(1), 270369u); }

TEST(RandomText, AlwaysElevenBase64UrlCharacters) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string last_characters = "AEIMQUYcgkosw048";
  uint32_t seed = 0x12345678;
  for (int i = 0; i < 2000; ++i) {
    // Unsigned wraparound steps through a fixed sequence, so a failing seed comes back on the next
    // run.
    seed = seed * 2654435761u + 1;
    std::string text = random_text(seed);
    ASSERT_EQ(text.size(), RANDOM_TEXT_LENGTH);
    ASSERT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
    // Ten characters hold 60 of 64 bits; the last holds four above two zero bits, so its index is
    // a multiple of 4.
    ASSERT_NE(last_characters.find(text.back()), std::string::npos) << text;
  }
}

}  // namespace
