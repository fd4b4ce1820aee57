// Quoting and joining of the child's command line: exact written forms, a round trip through
// an independent model of the platform's splitter, and the bound of the buffer.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "launcher/argument_model.h"

namespace {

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

struct QuoteCase {
  const char* name;
  const Utf16* argument;
  const Utf16* written;
};

TEST(AppendArgument, WritesEachArgumentInItsQuotedForm) {
  const QuoteCase cases[] = {
      {"no trigger", U16("plain.txt"), U16("plain.txt")},
      {"trailing backslash without trigger", U16("C:\\dir\\"), U16("C:\\dir\\")},
      {"backslashes before letters", U16("a\\\\b\\c"), U16("a\\\\b\\c")},
      {"lone backslash", U16("\\"), U16("\\")},
      {"space", U16("a b"), U16("\"a b\"")},
      {"space and trailing backslash", U16("a b\\"), U16("\"a b\\\\\"")},
      {"space and two trailing backslashes", U16("a b\\\\"), U16("\"a b\\\\\\\\\"")},
      {"quote", U16("a\"b"), U16("\"a\\\"b\"")},
      {"one backslash before quote", U16("a\\\"b"), U16("\"a\\\\\\\"b\"")},
      {"two backslashes before quote", U16("a\\\\\"b"), U16("\"a\\\\\\\\\\\"b\"")},
      {"lone quote", U16("\""), U16("\"\\\"\"")},
      {"backslash before ordinary unit inside quotes", U16("a\\ b"), U16("\"a\\ b\"")},
      {"tab", U16("a\tb"), U16("\"a\tb\"")},
      {"line feed", U16("a\nb"), U16("\"a\nb\"")},
      {"vertical tab", U16("a\vb"), U16("\"a\vb\"")},
      {"carriage return is not a trigger", U16("a\rb"), U16("a\rb")},
      {"empty", U16(""), U16("\"\"")},
      {"path with a space", U16("C:\\Program Files\\app.exe"),
       U16("\"C:\\Program Files\\app.exe\"")},
  };
  for (const QuoteCase& c : cases) {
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

TEST(SplitModel, ReadsTheDocumentedExamples) {
  for (const SplitExample& example : documented_split_examples()) {
    std::vector<Text> expected{U16("prog")};
    expected.insert(expected.end(), example.arguments.begin(), example.arguments.end());
    EXPECT_EQ(split_command_line(Text(U16("prog ")) + example.tail), expected);
  }
  EXPECT_EQ(split_command_line(U16("\"C:\\a b\\\\p.exe\"x y")),
            (std::vector<Text>{U16("C:\\a b\\\\p.exe"), U16("x"), U16("y")}));
}

TEST(JoinArguments, RandomArgumentsSplitBackUnitForUnit) {
  std::mt19937 random(20240605);
  auto buffer = empty_buffer();
  for (int round = 0; round < 5000; ++round) {
    std::vector<Text> arguments = random_arguments(random);
    Text line = join(buffer.get(), arguments);
    ASSERT_EQ(split_command_line(line), arguments) << "round " << round;
  }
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
