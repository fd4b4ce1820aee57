// UTF-16 to UTF-8 for messages on redirected streams: every length of sequence, surrogates
// without their other half, and output room that ends inside a sequence.
#include "diag/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Encodes in a single call from position 0 and cuts the string to the returned count. The final
// position isn't checked, so text that needs more than `room` bytes would come back shortened; the
// longest case in this file takes 12.
std::string encoded(const std::u16string& text, size_t room = 64) {
  std::string out(room, '\0');
  size_t position = 0;
  size_t written = encode_utf8(text.data(), text.size(), &position, out.data(), room);
  out.resize(written);
  return out;
}

TEST(EncodeUtf8, EveryLengthOfSequence) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"plain ASCII\n", "plain ASCII\n"},
      {u"\u00e9\u07ff", "\xC3\xA9\xDF\xBF"},
      {u"\u0418\u0432\u0430\u043d", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      {u"\u7530\u4e2d\uffff", "\xE7\x94\xB0\xE4\xB8\xAD\xEF\xBF\xBF"},
      {u"\U0001D11E\U0010FFFF", "\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(encoded(text), bytes);
}

TEST(EncodeUtf8, SurrogateWithoutItsOtherHalfIsReplaced) {
  // U+FFFD in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::pair<std::u16string, std::string> cases[] = {
      {std::u16string(1, char16_t(0xD800)), replacement},
      {std::u16string(1, char16_t(0xDC00)), replacement},
      {std::u16string{char16_t(0xD800), u'a'}, replacement + "a"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, replacement + replacement},
      {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
       replacement + "\xF0\x90\x80\x80"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(encoded(text), bytes);
}

TEST(EncodeUtf8, StopsBeforeASequenceThatDoesNotFitAndGoesOnFromThere) {
  const std::u16string text = u"ab\u7530\U0001D11E";  // 1 + 1 + 3 + 4 bytes
  const std::string whole = "ab\xE7\x94\xB0\xF0\x9D\x84\x9E";
  for (size_t room = 1; room <= whole.size(); ++room) {
    SCOPED_TRACE(room);
    std::string out;
    size_t position = 0;
    char piece[16];
    while (position < text.size()) {
      size_t before = position;
      // `position` carries the progress between calls, while each piece starts again at the front
      // of the buffer.
      size_t written = encode_utf8(text.data(), text.size(), &position, piece, room);
      if (written == 0) {
        // Only a sequence longer than the room may stop the encoder, and it moves nothing.
        EXPECT_EQ(position, before);
        break;
      }
      EXPECT_LE(written, room);
      out.append(piece, written);
    }
    // With room 3, the first call gives "ab", the second the three-byte character, and the third
    // returns 0 because four bytes are needed: 5 bytes in all. Room 1 or 2 stops after "ab".
    EXPECT_EQ(out, room >= 4 ? whole : whole.substr(0, room >= 3 ? 5 : 2));
  }
}

}  // namespace
