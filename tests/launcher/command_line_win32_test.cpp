// The platform's own splitter as the judge of the quoting: it must read back every written form
// of the host tests' table and every argument the joining writes.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>
#include <random>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/quoting_cases.h"
#include "launcher/random_arguments.h"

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

TEST(PlatformSplitter, ReadsEveryWrittenFormBack) {
  for (const QuoteCase& c : quote_cases) {
    SCOPED_TRACE(c.name);
    // Alone, first after the program, and between two others.
    EXPECT_EQ(platform_split(Text(L"prog ") + c.written), (std::vector<Text>{L"prog", c.argument}));
    EXPECT_EQ(platform_split(Text(L"prog ") + c.written + L" " + c.written + L" z"),
              (std::vector<Text>{L"prog", c.argument, c.argument, L"z"}));
  }
}

TEST(PlatformSplitter, ReadsBackEveryJoinedArgument) {
  auto buffer = std::make_unique<CommandLineBuffer>();
  std::vector<Text> arguments{L"C:\\Program Files\\p.exe"};
  for (const QuoteCase& c : quote_cases) arguments.push_back(c.argument);
  std::mt19937 random(4242);
  for (int round = 0; round < 5000; ++round) {
    std::vector<const wchar_t*> pointers;
    for (const Text& argument : arguments) pointers.push_back(argument.c_str());
    join_arguments(buffer.get(), static_cast<int>(pointers.size()), pointers.data());
    ASSERT_EQ(platform_split(buffer->units), arguments) << "round " << round;
    arguments = random_arguments(random);
  }
}

}  // namespace
