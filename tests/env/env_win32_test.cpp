/*
 * Checks that a change made through env_set or env_unset is seen by the process's environment
 * block, the test's own C runtime and other runtime DLLs loaded beside it. The fixture loads those
 * DLLs and keeps their lookup functions, and its helpers compare what each reader returns for a
 * name. The remaining tests cover finding loaded runtimes, the longest name and inheritance by a
 * child process. Environment changes last for the whole process, so the tests use variable names
 * of their own.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"
#include "support/process.h"

namespace {

using WGetEnv = wchar_t*(__cdecl*)(const wchar_t*);

// Runtime DLLs that are not ours, loaded so that their own environment copies must follow.
class LoadedRuntimes : public ::testing::Test {
 protected:
  // A runtime that cannot be loaded fails the setup, and the test body is then skipped. The
  // modules are not freed here, so the stored function pointers stay callable.
  void SetUp() override {
    for (const wchar_t* name : {L"ucrtbase.dll", L"msvcr120.dll"}) {
      HMODULE module = LoadLibraryW(name);
      ASSERT_NE(module, nullptr) << wide_to_utf8(name);
      auto lookup =
          reinterpret_cast<WGetEnv>(reinterpret_cast<void*>(GetProcAddress(module, "_wgetenv")));
      ASSERT_NE(lookup, nullptr);
      lookups_.push_back({name, lookup});
    }
  }

  // What every reader says: the block, our own runtime and each loaded runtime DLL. An absent
  // variable reads as "<none>".
  std::vector<std::pair<std::string, std::wstring>> readings(const wchar_t* name) const {
    auto text = [](const wchar_t* value) { return value ? std::wstring(value) : L"<none>"; };
    wchar_t block[256];
    DWORD length = GetEnvironmentVariableW(name, block, 256);
    std::vector<std::pair<std::string, std::wstring>> seen = {
        {"block", length > 0 ? std::wstring(block, length) : L"<none>"},
        {"own runtime", text(_wgetenv(name))},
    };
    for (const auto& [library, lookup] : lookups_) {
      seen.push_back({wide_to_utf8(library), text(lookup(name))});
    }
    return seen;
  }

  void expect_everywhere(const wchar_t* name, const std::wstring& expected) const {
    for (const auto& [reader, value] : readings(name)) {
      EXPECT_EQ(value, expected) << reader;
    }
  }

  std::vector<std::pair<std::wstring, WGetEnv>> lookups_;
};

TEST_F(LoadedRuntimes, SetAndUnsetReachEveryReader) {
  env_set("ONEFILE_ENV_TEST_VALUE", L"first \x263A value");
  expect_everywhere(L"ONEFILE_ENV_TEST_VALUE", L"first \x263A value");
  env_set("ONEFILE_ENV_TEST_VALUE", L"second");
  expect_everywhere(L"ONEFILE_ENV_TEST_VALUE", L"second");
  // The caller owns the copy that env_get returns and releases it with free.
  std::unique_ptr<wchar_t, decltype(&std::free)> read(env_get("ONEFILE_ENV_TEST_VALUE"), std::free);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::wstring(read.get()), L"second");

  env_unset("ONEFILE_ENV_TEST_VALUE");
  expect_everywhere(L"ONEFILE_ENV_TEST_VALUE", L"<none>");
  EXPECT_EQ(env_get("ONEFILE_ENV_TEST_VALUE"), nullptr);
  EXPECT_EQ(env_get_wide(L"ONEFILE_ENV_TEST_VALUE"), nullptr);
}

TEST_F(LoadedRuntimes, EmptyValueReadsAsNone) {
  // A real value goes in first, so that setting the empty one has something to remove from each
  // reader.
  env_set("ONEFILE_ENV_TEST_EMPTY", L"something");
  expect_everywhere(L"ONEFILE_ENV_TEST_EMPTY", L"something");
  env_set("ONEFILE_ENV_TEST_EMPTY", L"");
  EXPECT_EQ(env_get("ONEFILE_ENV_TEST_EMPTY"), nullptr);
  expect_everywhere(L"ONEFILE_ENV_TEST_EMPTY", L"<none>");
}

// The runtimes are found among the loaded modules by file name, letter case aside, wherever
// they were loaded from; a listed runtime that is not loaded is neither loaded nor searched for.
TEST(LoadedRuntimeSearch, FindsARuntimeLoadedUnderAnyLetterCaseAndLoadsNone) {
  // If this runtime were already loaded, the closing check could not show that env_set and
  // env_unset leave it unloaded.
  ASSERT_EQ(GetModuleHandleW(L"msvcr110.dll"), nullptr);
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  HMODULE module = LoadLibraryW((std::wstring(system, length) + L"\\MSVCR100.DLL").c_str());
  ASSERT_NE(module, nullptr);
  auto lookup =
      reinterpret_cast<WGetEnv>(reinterpret_cast<void*>(GetProcAddress(module, "_wgetenv")));
  ASSERT_NE(lookup, nullptr);

  env_set("ONEFILE_ENV_TEST_CASE", L"found");
  ASSERT_NE(lookup(L"ONEFILE_ENV_TEST_CASE"), nullptr);
  EXPECT_EQ(std::wstring(lookup(L"ONEFILE_ENV_TEST_CASE")), L"found");
  env_unset("ONEFILE_ENV_TEST_CASE");
  EXPECT_EQ(lookup(L"ONEFILE_ENV_TEST_CASE"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"msvcr110.dll"), nullptr);
}

TEST(EnvNames, LongestNameIsAcceptedOneMoreAborts) {
  // The prefix has 17 characters, and 17 + 22 = 39.
  const std::string longest = "ONEFILE_ENV_TEST_" + std::string(22, 'N');  // 39 characters
  ASSERT_EQ(longest.size(), 39u);
  env_set(longest.c_str(), L"long");
  wchar_t value[16];
  EXPECT_EQ(GetEnvironmentVariableW(utf8_to_wide(longest).c_str(), value, 16), 4u);
  EXPECT_EQ(std::wstring(_wgetenv(utf8_to_wide(longest).c_str())), L"long");

  const std::wstring probe = build_bin_directory() + L"\\onefile-paths-probe.exe";
  // The X makes the name 40 characters long. The call runs in a separate program because the abort
  // would otherwise end the test run.
  ProcessResult result =
      run_process(quote_argument(probe) + L" env-set " + utf8_to_wide(longest) + L"X value");
  EXPECT_EQ(result.exit_code, ABORT_STATUS);
  EXPECT_EQ(result.out, "");
}

TEST(EnvNames, ChildProcessInheritsTheBlock) {
  env_set("ZORBIK_ONEFILE_DIRECTORY", L"C:\\somewhere else");
  // Removes a value that the test run itself may have inherited, which the child would otherwise
  // print.
  env_unset("ZORBIK_ONEFILE_RANDOM");
  ProcessOptions options;
  ProcessResult child =
      run_process(quote_argument(build_bin_directory() + L"\\onefile-test-child.exe"), options);
  ASSERT_EQ(child.exit_code, 0u) << child.err;
  // The line breaks on both sides tie the match to one whole line, so a longer value or a longer
  // name ending the same way does not pass.
  EXPECT_NE(child.out.find("\nZORBIK_ONEFILE_DIRECTORY=C:\\somewhere else\n"), std::string::npos)
      << child.out;
  EXPECT_EQ(child.out.find("ZORBIK_ONEFILE_RANDOM="), std::string::npos) << child.out;
}

}  // namespace
