// A platform for the template expander that tests and fuzzers set up as they need: fixed
// folders, program path, process id, counter and clock, an environment of its own and the
// settings block. Linked in place of the launcher's Win32 answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "image/descriptor.h"
#include "text/utf16.h"

using Utf16Text = std::basic_string<Utf16>;

struct FakePlatform {
  bool temp_fails = false;
  Utf16Text temp_path;
  bool module_fails = false;
  Utf16Text module_path;
  std::map<int, Utf16Text> known_folders;  // by shell folder id; absent ones fail
  uint32_t process_id = 0;
  uint64_t performance_counter = 0;
  uint64_t system_time = 0;
  // Variables as the environment module stores them; an empty value reads as absent.
  std::map<std::string, Utf16Text> environment;
  std::map<std::string, int> environment_writes;
  PayloadDescriptor settings{};
};

extern FakePlatform fake_platform;

// Puts back the values below: this build's settings, a user "u" on drive C:, a launcher at
// C:\apps\Tool.EXE, process id 4242, an empty environment.
void reset_fake_platform();

// Fills a setting field with `text` and its terminator.
void set_fake_setting(Utf16 (&field)[TEXT_SETTING_UNITS], const Utf16Text& text);
