#include "paths/template_platform_fake.h"

#include <algorithm>

#include "env/env.h"
#include "image/settings.h"
#include "paths/template_platform.h"

FakePlatform fake_platform;

namespace {

Utf16Text text_of(const char* ascii) {
  return Utf16Text(ascii, ascii + std::char_traits<char>::length(ascii));
}

}  // namespace

void set_fake_setting(Utf16 (&field)[TEXT_SETTING_UNITS], const Utf16Text& text) {
  // Clearing first leaves zeros behind a shorter text, which serve as its terminator; a text of
  // TEXT_SETTING_UNITS or more fills the field without one.
  std::fill(std::begin(field), std::end(field), Utf16{0});
  std::copy(text.begin(), text.begin() + std::min(text.size(), size_t{TEXT_SETTING_UNITS}), field);
}

void reset_fake_platform() {
  // A fresh struct also drops failure flags, stored variables and write counts from the previous
  // test.
  fake_platform = FakePlatform{};
  fake_platform.temp_path = text_of("C:\\Users\\u\\AppData\\Local\\Temp\\");
  fake_platform.module_path = text_of("C:\\apps\\Tool.EXE");
  fake_platform.known_folders[FOLDER_PROFILE] = text_of("C:\\Users\\u");
  fake_platform.known_folders[FOLDER_LOCAL_APPDATA] = text_of("C:\\Users\\u\\AppData\\Local");
  fake_platform.process_id = 4242;
  fake_platform.performance_counter = 0x0123456789ABCDEFull;
  // 2024-01-01 00:00:00.0000050 UTC.
  fake_platform.system_time = 133485408000000050ull;
  PayloadDescriptor& settings = fake_platform.settings;
  set_fake_setting(settings.company, text_of(DEFAULT_COMPANY));
  set_fake_setting(settings.product, text_of(DEFAULT_PRODUCT));
  set_fake_setting(settings.version_text, text_of(DEFAULT_VERSION));
  set_fake_setting(settings.file_version, text_of(DEFAULT_FILE_VERSION));
  set_fake_setting(settings.product_version, text_of(DEFAULT_PRODUCT_VERSION));
}

// The platform's contracts: the temporary folder is written only whole and otherwise reports
// the size it needs; the module path is cut to the buffer and then reports the buffer's size.
size_t platform_temp_path(Utf16* output, size_t capacity) {
  if (fake_platform.temp_fails) return 0;
  const Utf16Text& path = fake_platform.temp_path;
  if (path.size() + 1 > capacity) return path.size() + 1;
  std::copy(path.begin(), path.end(), output);
  output[path.size()] = 0;
  return path.size();
}

size_t platform_module_path(Utf16* output, size_t capacity) {
  if (fake_platform.module_fails || capacity == 0) return 0;
  const Utf16Text& path = fake_platform.module_path;
  size_t length = std::min(path.size(), capacity - 1);
  std::copy(path.begin(), path.begin() + length, output);
  output[length] = 0;
  // A 16-unit path gives 16 for a capacity of 16, with 15 units copied, and also for a capacity of
  // 17, with the path whole; a caller can tell them apart by comparing the result with its
  // capacity.
  return length < path.size() ? capacity : length;
}

bool platform_known_folder(int csidl, Utf16 (&folder)[KNOWN_FOLDER_UNITS]) {
  auto found = fake_platform.known_folders.find(csidl);
  if (found == fake_platform.known_folders.end()) return false;
  const Utf16Text& path = found->second;
  if (path.size() >= KNOWN_FOLDER_UNITS) return false;
  std::copy(path.begin(), path.end(), folder);
  folder[path.size()] = 0;
  return true;
}

uint32_t platform_process_id() { return fake_platform.process_id; }

uint64_t platform_performance_counter() { return fake_platform.performance_counter; }

uint64_t platform_system_time() { return fake_platform.system_time; }

// The environment module's copies belong to the caller and are never freed; these point into
// the fake's own storage instead, so that leak checkers stay quiet.
Utf16* env_get(const char* name) {
  auto found = fake_platform.environment.find(name);
  if (found == fake_platform.environment.end() || found->second.empty()) return nullptr;
  // The pointer stays good until this variable is set again or the environment is cleared, since
  // map entries do not move.
  return found->second.data();
}

void env_set(const char* name, const Utf16* value) {
  fake_platform.environment[name] = value;
  ++fake_platform.environment_writes[name];
}

const PayloadDescriptor& embedded_descriptor() { return fake_platform.settings; }
