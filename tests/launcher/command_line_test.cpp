// Quoting and joining of the child's command line: exact written forms and the bound of the
// buffer. That the platform's splitter reads the forms back is checked under Wine.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/quoting_cases.h"

namespace {

using Text = std::basic_string<Utf16>;

std::unique_ptr<CommandLineBuffer> empty_buffer() {
  auto buffer = std::make_unique<CommandLineBuffer>();
  buffer->units[0] = 0;
  return buffer;
}

Text join(CommandLineBuffer* buffer, const std::vector<Text>& arguments) {
  std::vector<const Utf16*> pointers;
  for (const Text& argument : arguments) pointers.push_back(argument.c_str());
  join_arguments(buffer, static_cast<int>(pointers.size()), pointers.data());
  return Text(buffer->units);
}

TEST(AppendArgument, WritesEachArgumentInItsQuotedForm) {
  for (const QuoteCase& c : quote_cases) {
    SCOPED_TRACE(c.name);
    auto buffer = empty_buffer();
    append_argument(buffer.get(), c.argument);
    EXPECT_EQ(Text(buffer->units), Text(c.written));
  }
}

TEST(AppendArgument, AppendsAfterTextAlreadyThere) {
  auto buffer = empty_buffer();
  append_argument(buffer.get(), U16("one"));
  append_argument(buffer.get(), U16(" two"));
  EXPECT_EQ(Text(buffer->units), Text(U16("one\" two\"")));
}

TEST(JoinArguments, SeparatesBySingleSpacesAndStartsAfresh) {
  auto buffer = empty_buffer();
  append_argument(buffer.get(), U16("stale"));
  EXPECT_EQ(join(buffer.get(), {U16("C:\\a b\\p.exe"), U16(""), U16("x"), U16("")}),
            Text(U16("\"C:\\a b\\p.exe\" \"\" x \"\"")));
  EXPECT_EQ(join(buffer.get(), {U16("p")}), Text(U16("p")));
}

// The platform starts a child with at most 32766 units of command-line text (32767 with the
// terminator). The unit that would pass that ends the process, whether it comes from an
// argument, a separator or a closing quote.
constexpr size_t MAX_TEXT = 32766;

TEST(CommandLineBound, AcceptsTextUpToTheLastUnit) {
  auto buffer = empty_buffer();
  Text longest(MAX_TEXT, U16('x'));
  EXPECT_EQ(join(buffer.get(), {longest}), longest);
  EXPECT_EQ(join(buffer.get(), {Text(MAX_TEXT - 2, U16('x')), U16("y")}).size(), MAX_TEXT);
  EXPECT_EQ(join(buffer.get(), {Text(MAX_TEXT - 4, U16('x')), U16(" ")}).size(), MAX_TEXT);
  auto appended = empty_buffer();
  append_argument(appended.get(), Text(MAX_TEXT - 1, U16('x')).c_str());
  append_argument(appended.get(), U16("y"));
  EXPECT_EQ(Text(appended->units).size(), MAX_TEXT);
}

TEST(CommandLineBoundDeathTest, OneUnitMoreEndsTheProcess) {
  EXPECT_DEATH(
      {
        auto buffer = empty_buffer();
        join(buffer.get(), {Text(MAX_TEXT + 1, U16('x'))});
      },
      "");
  EXPECT_DEATH(
      {
        auto buffer = empty_buffer();
        join(buffer.get(), {Text(MAX_TEXT - 1, U16('x')), U16("y")});
      },
      "");
  EXPECT_DEATH(
      {
        auto buffer = empty_buffer();
        join(buffer.get(), {Text(MAX_TEXT - 3, U16('x')), U16(" ")});
      },
      "");
  EXPECT_DEATH(
      {
        auto buffer = empty_buffer();
        join(buffer.get(), {Text(MAX_TEXT - 1, U16('x')), U16("")});
      },
      "");
  EXPECT_DEATH(
      {
        auto buffer = empty_buffer();
        append_argument(buffer.get(), Text(MAX_TEXT, U16('x')).c_str());
        append_argument(buffer.get(), U16("y"));
      },
      "");
}

}  // namespace
