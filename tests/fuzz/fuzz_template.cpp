// Fuzz target: the template scanner and the launcher's own expander, on a fake platform.
//
// The first input byte chooses what the platform answers (program path, temporary folder, known
// folders, per-run values already in the environment, the parent's id); the rest becomes
// template units (ASCII as is, the upper half as units that fold or truncate into braces and key
// letters). The scanner's tokens are checked one by one against a unit-by-unit model of the
// template rules. Then the expander runs into outputs of exactly the capacities under test: the
// path buffer's, where the result just fits, one unit below that and a small one. A model of the
// expansion says what each must give: the text, a failure, or the launcher's abort when a value
// does not fit.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_abort.h"
#include "fuzz/fuzz_check.h"
#include "paths/template_expand.h"
#include "paths/template_platform.h"
#include "paths/template_platform_fake.h"
#include "paths/template_scan.h"
#include "paths/wide_path.h"
#include "text/utf16.h"

namespace {

using Text = Utf16Text;

Text u16(const char* ascii) { return Text(ascii, ascii + std::char_traits<char>::length(ascii)); }

// Units whose low byte is a brace or a key letter, or that case-fold to a key letter outside ASCII.
const Utf16 odd_units[] = {
    0x0131, 0x017F, 0x212A, 0xFF5B, 0xFF5D, 0x017B, 0x017D, 0x0143, 0x0141, 0x0145, 0x0150,
    0x015F, 0x00C0, 0x00E9, 0xD800, 0xDC00, 0xFFFF, 0x0100, 0x005C, 0x007B, 0x007D, 0x0061,
};

Text decode_template(const uint8_t* data, size_t size) {
  Text text;
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = data[i];
    if (byte == 0) {
      text += static_cast<Utf16>(0x0100);
    } else if (byte < 0x80) {
      text += static_cast<Utf16>(byte);
    } else {
      text += odd_units[(byte - 0x80) % (sizeof odd_units / sizeof odd_units[0])];
    }
  }
  return text;
}

// ---- The platform, chosen by the first byte.

const char* const module_paths[] = {"C:\\apps\\Tool.EXE", "C:\\apps\\tool", ".exe", nullptr};
const char* const temp_paths[] = {"C:\\Users\\u\\AppData\\Local\\Temp\\", "C:\\", "\\\\", nullptr};
// Stored values are used as they are: not checked, not scanned, not trimmed.
const char* const stored_random = "r{HOME}\\";
const char* const stored_time_us = "5";
const char* const stored_time = "{TIME}";
const char* const parents[] = {nullptr, "812", "", "81x2"};

void set_up_platform(uint8_t choice) {
  reset_fake_platform();
  const char* module = module_paths[choice & 3];
  fake_platform.module_fails = module == nullptr;
  if (module != nullptr) fake_platform.module_path = u16(module);
  const char* temp = temp_paths[(choice >> 2) & 3];
  fake_platform.temp_fails = temp == nullptr;
  if (temp != nullptr) fake_platform.temp_path = u16(temp);
  if (choice & 0x10) fake_platform.known_folders.clear();
  if (choice & 0x20) {
    fake_platform.environment["ZORBIK_ONEFILE_RANDOM"] = u16(stored_random);
    fake_platform.environment["ZORBIK_ONEFILE_TIME_US"] = u16(stored_time_us);
    fake_platform.environment["ZORBIK_ONEFILE_START"] = u16(stored_time);
  }
  const char* parent = parents[choice >> 6];
  if (parent != nullptr) fake_platform.environment["ZORBIK_ONEFILE_PARENT"] = u16(parent);
}

// ---- Model of the rules.

struct KeyName {
  const char* name;
  TemplateKey key;
};

const KeyName key_names[] = {
    {"TEMP", TemplateKey::temp},
    {"PROGRAM", TemplateKey::program},
    {"PROGRAM_BASE", TemplateKey::program_base},
    {"PROGRAM_DIR", TemplateKey::program_dir},
    {"PID", TemplateKey::pid},
    {"HOME", TemplateKey::home},
    {"CACHE_DIR", TemplateKey::cache_dir},
    {"COMPANY", TemplateKey::company},
    {"PRODUCT", TemplateKey::product},
    {"VERSION", TemplateKey::version},
    {"FILE_VERSION", TemplateKey::file_version},
    {"PRODUCT_VERSION", TemplateKey::product_version},
    {"RANDOM", TemplateKey::random},
    {"TIME_US", TemplateKey::time_us},
    {"TIME", TemplateKey::time},
};

// Upper-case ASCII letters of a name also match their lower-case forms; nothing else folds.
bool unit_matches(Utf16 unit, char wanted) {
  if (unit == static_cast<Utf16>(wanted)) return true;
  return wanted >= 'A' && wanted <= 'Z' && unit == static_cast<Utf16>(wanted - 'A' + 'a');
}

TemplateKey model_lookup(const Text& key) {
  for (const KeyName& row : key_names) {
    std::string name(row.name);
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = unit_matches(key[i], name[i]);
    if (same) return row.key;
  }
  return TemplateKey::unknown;
}

struct ModelToken {
  TemplateTokenKind kind;
  Utf16 unit;
  size_t key_start;  // index in the template
  size_t key_length;
};

// Reads the template the way the rules are written: one unit at a time, with a key either open
// or not.
std::vector<ModelToken> model_scan(const Text& text) {
  std::vector<ModelToken> tokens;
  bool open = false;
  size_t key_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    Utf16 unit = text[i];
    if (unit == U16('{')) {
      open = true;
      key_start = i + 1;
    } else if (unit == U16('}')) {
      if (!open) {
        tokens.push_back({TemplateTokenKind::stray_close, 0, 0, 0});
        continue;
      }
      size_t length = i - key_start;
      tokens.push_back(
          {length >= TEMPLATE_KEY_UNITS ? TemplateTokenKind::key_too_long : TemplateTokenKind::key,
           0, key_start, length});
      open = false;
    } else if (!open) {
      tokens.push_back({TemplateTokenKind::literal, unit, 0, 0});
    }
  }
  if (open) {
    tokens.push_back({TemplateTokenKind::dropped_key, 0, key_start, text.size() - key_start});
  } else {
    tokens.push_back({TemplateTokenKind::end, 0, 0, 0});
  }
  return tokens;
}

enum class Outcome {
  expanded,
  failed,   // the expansion returns false
  aborted,  // a value does not fit, or the parent's id is no number: the launcher's abort
};

bool ends_with_exe(const Text& text) {
  if (text.size() < 4) return false;
  const char suffix[] = ".exe";
  for (size_t i = 0; i < 4; ++i) {
    Utf16 unit = text[text.size() - 4 + i];
    if (unit >= U16('A') && unit <= U16('Z')) unit = static_cast<Utf16>(unit - U16('A') + U16('a'));
    if (unit != static_cast<Utf16>(suffix[i])) return false;
  }
  return true;
}

bool all_digits(const Text& text) {
  return std::all_of(text.begin(), text.end(),
                     [](Utf16 unit) { return unit >= U16('0') && unit <= U16('9'); });
}

Text stored(const char* variable) {
  auto found = fake_platform.environment.find(variable);
  return found == fake_platform.environment.end() ? Text() : found->second;
}

// Whether the environment held the per-run values before this input's first expansion.
bool values_were_stored = false;

// What a per-run value must be: a stored one as it is; otherwise the time keys are formatted
// from the fake clock, and the random text is whatever the expander stored on first use (a
// stand-in of its length serves to size the outputs before that).
Text per_run_value(TemplateKey key) {
  int64_t time = static_cast<int64_t>(fake_platform.system_time);
  switch (key) {
    case TemplateKey::random: {
      Text value = stored("ZORBIK_ONEFILE_RANDOM");
      return value.empty() ? Text(11, U16('?')) : value;
    }
    case TemplateKey::time_us: {
      if (values_were_stored) return stored("ZORBIK_ONEFILE_TIME_US");
      std::string digits = std::to_string((time / 10) % 1000000);
      return u16((std::string(6 - std::min<size_t>(6, digits.size()), '0') + digits).c_str());
    }
    default:
      if (values_were_stored) return stored("ZORBIK_ONEFILE_START");
      return u16(std::to_string(time).c_str());
  }
}

Text setting(const Utf16 (&field)[TEXT_SETTING_UNITS]) { return Text(field); }

// The expected expansion: `peak` is the most units the output held at once, terminator included.
struct ModelResult {
  Outcome outcome;
  Text text;
  size_t peak;
};

ModelResult model_expand(const Text& text, size_t capacity) {
  ModelResult result{Outcome::expanded, Text(), 1};
  Text& out = result.text;
  auto room = [&]() { return capacity - out.size(); };
  auto insert = [&](const Text& value) {
    if (value.size() + 1 > room()) return false;
    out += value;
    result.peak = std::max(result.peak, out.size() + 1);
    return true;
  };
  auto strip = [&]() {
    while (!out.empty() && out.back() == U16('\\')) out.pop_back();
  };
  auto end = [&](Outcome outcome) {
    result.outcome = outcome;
    return result;
  };
  const PayloadDescriptor& settings = fake_platform.settings;
  for (const ModelToken& token : model_scan(text)) {
    switch (token.kind) {
      case TemplateTokenKind::literal:
        if (room() < 2) return end(Outcome::failed);
        out += token.unit;
        result.peak = std::max(result.peak, out.size() + 1);
        break;
      case TemplateTokenKind::key: {
        TemplateKey key = model_lookup(text.substr(token.key_start, token.key_length));
        switch (key) {
          case TemplateKey::temp:
            if (!fake_platform.temp_fails) insert(fake_platform.temp_path);
            strip();
            break;
          case TemplateKey::program:
          case TemplateKey::program_base:
          case TemplateKey::program_dir: {
            if (fake_platform.module_fails) return end(Outcome::failed);
            const Text& path = fake_platform.module_path;
            if (!insert(path)) return end(Outcome::aborted);
            size_t start = out.size() - path.size();
            if (key == TemplateKey::program_base && ends_with_exe(path)) out.resize(out.size() - 4);
            size_t slash = path.rfind(U16('\\'));
            if (key == TemplateKey::program_dir && slash != Text::npos) out.resize(start + slash);
            break;
          }
          case TemplateKey::pid: {
            Text parent = stored("ZORBIK_ONEFILE_PARENT");
            if (!all_digits(parent)) return end(Outcome::aborted);
            if (parent.empty()) parent = u16(std::to_string(fake_platform.process_id).c_str());
            if (!insert(parent)) return end(Outcome::aborted);
            break;
          }
          case TemplateKey::home:
          case TemplateKey::cache_dir: {
            auto folder = fake_platform.known_folders.find(
                key == TemplateKey::home ? FOLDER_PROFILE : FOLDER_LOCAL_APPDATA);
            if (folder == fake_platform.known_folders.end()) return end(Outcome::failed);
            if (!insert(folder->second)) return end(Outcome::aborted);
            strip();
            break;
          }
          case TemplateKey::company:
          case TemplateKey::product:
          case TemplateKey::version:
          case TemplateKey::file_version:
          case TemplateKey::product_version: {
            const Text value = key == TemplateKey::company   ? setting(settings.company)
                               : key == TemplateKey::product ? setting(settings.product)
                               : key == TemplateKey::version ? setting(settings.version_text)
                               : key == TemplateKey::file_version
                                   ? setting(settings.file_version)
                                   : setting(settings.product_version);
            if (!insert(value)) return end(Outcome::aborted);
            break;
          }
          case TemplateKey::random:
          case TemplateKey::time_us:
          case TemplateKey::time:
            if (!insert(per_run_value(key))) return end(Outcome::aborted);
            break;
          case TemplateKey::unknown:
            return end(Outcome::failed);
        }
        break;
      }
      case TemplateTokenKind::stray_close:
      case TemplateTokenKind::key_too_long:
        return end(Outcome::failed);
      case TemplateTokenKind::end:
      case TemplateTokenKind::dropped_key:
        return result;
    }
  }
  return result;
}

// ---- The scanner under test.

bool holds_brace(const Utf16* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == U16('{') || text[i] == U16('}')) return true;
  }
  return false;
}

// Reads every token of the template and checks each against the model's.
void check_tokens(const Utf16* text, size_t length, const std::vector<ModelToken>& expected) {
  const Utf16* end = text + length;
  const Utf16* cursor = text;
  for (size_t index = 0;; ++index) {
    FUZZ_REQUIRE(index < expected.size());
    const ModelToken& want = expected[index];
    const Utf16* before = cursor;
    TemplateToken token = next_template_token(&cursor);
    FUZZ_REQUIRE(token.kind == want.kind);
    FUZZ_REQUIRE(cursor >= before && cursor <= end);
    switch (token.kind) {
      case TemplateTokenKind::literal:
        FUZZ_REQUIRE(cursor == before + 1 && token.unit == *before && token.unit == want.unit);
        break;
      case TemplateTokenKind::stray_close:
        FUZZ_REQUIRE(cursor == before + 1 && *before == U16('}'));
        break;
      case TemplateTokenKind::key:
      case TemplateTokenKind::key_too_long:
      case TemplateTokenKind::dropped_key:
        FUZZ_REQUIRE(*before == U16('{'));
        FUZZ_REQUIRE(token.key_text > before && token.key_text <= cursor);
        FUZZ_REQUIRE(token.key_text[-1] == U16('{'));
        FUZZ_REQUIRE(static_cast<size_t>(token.key_text - text) == want.key_start);
        FUZZ_REQUIRE(token.key_length == want.key_length);
        FUZZ_REQUIRE(!holds_brace(token.key_text, token.key_length));
        if (token.kind == TemplateTokenKind::dropped_key) {
          FUZZ_REQUIRE(cursor == end && token.key_text + token.key_length == end);
        } else {
          FUZZ_REQUIRE(token.key_text + token.key_length == cursor - 1 && cursor[-1] == U16('}'));
        }
        if (token.kind == TemplateTokenKind::key) {
          FUZZ_REQUIRE(token.key_length < TEMPLATE_KEY_UNITS);
          TemplateKey key = model_lookup(Text(token.key_text, token.key_length));
          FUZZ_REQUIRE(token.key == key);
          FUZZ_REQUIRE(lookup_template_key(token.key_text, token.key_length) == key);
        }
        break;
      case TemplateTokenKind::end:
        FUZZ_REQUIRE(cursor == before && cursor == end);
        break;
    }
    if (token.kind == TemplateTokenKind::end || token.kind == TemplateTokenKind::dropped_key) {
      // The scanner stays at the terminator and keeps answering `end`.
      FUZZ_REQUIRE(index + 1 == expected.size());
      const Utf16* again = cursor;
      FUZZ_REQUIRE(next_template_token(&again).kind == TemplateTokenKind::end && again == cursor);
      return;
    }
    FUZZ_REQUIRE(cursor > before);
  }
}

// ---- The expander under test.

Outcome run_expander(Utf16* output, const Utf16* text, size_t capacity) {
  std::jmp_buf landing;
  if (setjmp(landing) != 0) {
    expected_abort = nullptr;
    return Outcome::aborted;
  }
  expected_abort = &landing;
  bool expanded = expand_path_template(output, text, capacity);
  expected_abort = nullptr;
  return expanded ? Outcome::expanded : Outcome::failed;
}

bool is_random_text(const Text& value) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (value.size() != 11) return false;
  for (Utf16 unit : value) {
    if (unit >= 0x80 || alphabet.find(static_cast<char>(unit)) == std::string::npos) return false;
  }
  // The last character carries four bits and two zero bits.
  return std::string("AEIMQUYcgkosw048").find(static_cast<char>(value.back())) != std::string::npos;
}

void check_expansion(const Utf16* text, const Text& model_text, size_t capacity) {
  FUZZ_REQUIRE(capacity >= 1);
  // Exactly the capacity under test, so that a write past it is a heap overflow.
  std::unique_ptr<Utf16[]> output(new Utf16[capacity]);
  std::fill(output.get(), output.get() + capacity, U16('#'));
  Outcome outcome = run_expander(output.get(), text, capacity);

  // A random text the run stored is the one every later use must read back; time values stored
  // must be what the clock said.
  Text random = stored("ZORBIK_ONEFILE_RANDOM");
  if (!values_were_stored && !random.empty()) FUZZ_REQUIRE(is_random_text(random));
  for (const auto& [variable, key] :
       {std::pair<const char*, TemplateKey>{"ZORBIK_ONEFILE_TIME_US", TemplateKey::time_us},
        {"ZORBIK_ONEFILE_START", TemplateKey::time}}) {
    Text value = stored(variable);
    if (!value.empty()) FUZZ_REQUIRE(value == per_run_value(key));
  }
  ModelResult expected = model_expand(model_text, capacity);
  FUZZ_REQUIRE(outcome == expected.outcome);
  if (outcome == Outcome::expanded) {
    size_t length = utf16_length(output.get());
    FUZZ_REQUIRE(length < capacity);
    FUZZ_REQUIRE(Text(output.get(), length) == expected.text);
  }
  // Per-run values are computed at most once; stored ones are never written again.
  if (values_were_stored) FUZZ_REQUIRE(fake_platform.environment_writes.empty());
  for (const auto& [variable, writes] : fake_platform.environment_writes) {
    FUZZ_REQUIRE(writes == 1);
    FUZZ_REQUIRE(variable == "ZORBIK_ONEFILE_RANDOM" || variable == "ZORBIK_ONEFILE_TIME_US" ||
                 variable == "ZORBIK_ONEFILE_START");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_platform(size > 0 ? data[0] : 0);
  values_were_stored = !stored("ZORBIK_ONEFILE_RANDOM").empty();
  if (size > 0) {
    ++data;
    --size;
  }
  Text model_text = decode_template(data, size);
  // The template on the heap at its exact size: a read past the terminator is caught.
  std::unique_ptr<Utf16[]> text(new Utf16[model_text.size() + 1]);
  std::copy(model_text.begin(), model_text.end(), text.get());
  text[model_text.size()] = 0;

  check_tokens(text.get(), model_text.size(), model_scan(model_text));

  size_t peak = model_expand(model_text, static_cast<size_t>(-1) / 2).peak;
  check_expansion(text.get(), model_text, WIDE_PATH_UNITS);
  check_expansion(text.get(), model_text, peak);
  if (peak > 1) check_expansion(text.get(), model_text, peak - 1);
  check_expansion(text.get(), model_text, 1 + (size > 0 ? data[0] % 32 : 0));
  return 0;
}
