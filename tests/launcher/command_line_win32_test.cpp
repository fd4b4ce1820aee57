// The platform's own splitter as the judge: it must read back every argument the quoting
// writes, and it must agree with the model that the host tests rely on.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>
#include <random>
#include <vector>

#include "launcher/argument_model.h"
#include "launcher/command_line.h"

namespace {

std::vector<Text> platform_split(const Text& line) {
  int count = 0;
  wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
  if (split == nullptr) {
    ADD_FAILURE() << "no argument vector, error " << GetLastError();
    return {};
  }
  std::vector<Text> arguments(split, split + count);
  LocalFree(split);
  return arguments;
}

TEST(PlatformSplitter, AgreesWithTheModelOnEdgeLines) {
  const wchar_t* tails[] = {
      L"",
      L"a b\tc",
      L"  a   b  ",
      L"\"a b\"",
      L"\"\"",
      L"\"\" \"\"",
      L"a\"\"b",
      L"\"a\"\"b c\"",
      L"\"\"\"",
      L"\"\"\"\"",
      L"\"\"\"\"\"\" x",
      L"a\\\\\"b c\"",
      L"a\\\\\\\"b",
      L"a\\b\\\\c\\",
      L"\"a b\\\\\"",
      L"\"a\\\"\"\" x",
      L"a\nb\vc\rd",
      L"\"unterminated quote",
      L"x\"\\\\\"y",
  };
  for (const wchar_t* tail : tails) {
    Text line = Text(L"C:\\apps\\Tool.exe ") + tail;
    EXPECT_EQ(platform_split(line), split_command_line(line));
  }
}

TEST(PlatformSplitter, AgreesWithTheModel) {
  for (const SplitExample& example : documented_split_examples()) {
    Text line = Text(L"prog ") + example.tail;
    EXPECT_EQ(platform_split(line), split_command_line(line));
  }
  std::mt19937 random(77);
  for (int round = 0; round < 3000; ++round) {
    Text line = round % 2 == 0 ? L"prog " : L"\"C:\\a b\\p.exe\" ";
    size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) line += random_unit(random, true);
    ASSERT_EQ(platform_split(line), split_command_line(line)) << "round " << round;
  }
}

TEST(PlatformSplitter, ReadsBackEveryJoinedArgument) {
  auto buffer = std::make_unique<CommandLineBuffer>();
  const Text awkward[] = {L"",     L"a b\\", L"a\\\"b", L"a\\\\\"b",  L"\"",   L"a\tb",
                          L"a\nb", L"a\vb",  L"a\rb",   L"C:\\dir\\", L"\\\\", L"\u00e9 \u4e2d"};
  std::vector<Text> arguments{L"C:\\Program Files\\p.exe"};
  arguments.insert(arguments.end(), std::begin(awkward), std::end(awkward));
  std::mt19937 random(4242);
  for (int round = 0; round < 3000; ++round) {
    std::vector<const wchar_t*> pointers;
    for (const Text& argument : arguments) pointers.push_back(argument.c_str());
    join_arguments(buffer.get(), static_cast<int>(pointers.size()), pointers.data());
    ASSERT_EQ(platform_split(buffer->units), arguments) << "round " << round;
    arguments = random_arguments(random);
  }
}

}  // namespace
