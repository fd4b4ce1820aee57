// Fuzz target: the template scanner and key lookup.
//
// Input bytes become template units (ASCII as is, the upper half as units that fold or truncate
// into braces and key letters). The scanner's tokens are checked one by one: each lies in the
// template, the cursor moves forward and stops for good at the terminator, and the sequence equals
// what a unit-by-unit model of the template rules reads. Then an expander shaped like the
// launcher's, with fixed texts in place of the platform's values, expands the template into an
// output of exactly the capacity under test; a model of the expansion says which outcome and
// text each capacity must give, at the bound where the result just fits and one unit below it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "paths/template_scan.h"
#include "paths/wide_path.h"
#include "text/utf16.h"

namespace {

using Text = std::basic_string<Utf16>;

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

// ---- Values standing in for the platform and the build settings.

enum class Form {
  fixed,         // inserted with the bounded append
  temp,          // written by the platform; nothing when it does not fit; trailing '\' dropped
  folder,        // bounded append, then trailing '\' dropped
  program_base,  // "{PROGRAM}" expanded in place, then a final ".exe" cut
  program_dir,   // "{PROGRAM}" expanded in place, then cut at the last '\'
};

struct FakeValue {
  TemplateKey key;
  Form form;
  const Utf16* text;
};

const Utf16 program_path[] = U16("C:\\apps\\Tool.EXE");

const FakeValue fake_values[] = {
    {TemplateKey::temp, Form::temp, U16("C:\\Users\\u\\AppData\\Local\\Temp\\")},
    {TemplateKey::program, Form::fixed, program_path},
    {TemplateKey::program_base, Form::program_base, nullptr},
    {TemplateKey::program_dir, Form::program_dir, nullptr},
    {TemplateKey::pid, Form::fixed, U16("812")},
    {TemplateKey::home, Form::folder, U16("C:\\")},
    {TemplateKey::cache_dir, Form::folder, U16("C:\\Users\\u\\AppData\\Local")},
    {TemplateKey::company, Form::fixed, U16("Corvane, LLC")},
    {TemplateKey::product, Form::fixed, U16("Pallidor")},
    {TemplateKey::version, Form::fixed, U16("1.5.0.0")},
    {TemplateKey::file_version, Form::fixed, U16("1.5.0.0")},
    {TemplateKey::product_version, Form::fixed, U16("1.5.0.0")},
    {TemplateKey::random, Form::fixed, U16("IQHFT9HQGrI")},
    {TemplateKey::time_us, Form::fixed, U16("000005")},
    {TemplateKey::time, Form::fixed, U16("133485408000000005")},
};

const FakeValue* fake_value(TemplateKey key) {
  for (const FakeValue& value : fake_values) {
    if (value.key == key) return &value;
  }
  return nullptr;
}

enum class Outcome {
  expanded,
  failed,    // the expansion returns false
  overflow,  // a value does not fit: the launcher ends through the abort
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
  auto note_peak = [&]() { result.peak = std::max(result.peak, out.size() + 1); };
  auto strip = [&]() {
    while (!out.empty() && out.back() == U16('\\')) out.pop_back();
  };
  for (const ModelToken& token : model_scan(text)) {
    switch (token.kind) {
      case TemplateTokenKind::literal:
        if (room() < 2) return {Outcome::failed, out, result.peak};
        out += token.unit;
        note_peak();
        break;
      case TemplateTokenKind::key: {
        TemplateKey key = model_lookup(text.substr(token.key_start, token.key_length));
        const FakeValue* value = fake_value(key);
        if (value == nullptr) return {Outcome::failed, out, result.peak};
        Text inserted = value->text != nullptr ? Text(value->text) : Text(program_path);
        if (value->form == Form::temp && inserted.size() + 1 > room()) inserted.clear();
        if (inserted.size() + 1 > room()) return {Outcome::overflow, out, result.peak};
        out += inserted;
        note_peak();
        if (value->form == Form::temp || value->form == Form::folder) strip();
        if (value->form == Form::program_base && ends_with_exe(inserted))
          out.resize(out.size() - 4);
        if (value->form == Form::program_dir) {
          size_t start = out.size() - inserted.size();
          size_t slash = inserted.rfind(U16('\\'));
          if (slash != Text::npos) out.resize(start + slash);
        }
        break;
      }
      case TemplateTokenKind::stray_close:
      case TemplateTokenKind::key_too_long:
        return {Outcome::failed, out, result.peak};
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

// The launcher's expansion loop over the fake values; the output holds `remaining` units from
// its write position on, the terminator's included.
struct Output {
  Utf16* units;
  size_t length;
  size_t remaining;
};

bool insert_fits(Output* output, const Utf16* value) {
  size_t length = utf16_length(value);
  if (length + 1 > output->remaining) return false;
  bounded_copy(output->units + output->length, output->remaining, value, length);
  output->length += length;
  output->remaining -= length;
  return true;
}

void strip_backslashes(Output* output) {
  while (output->length > 0 && output->units[output->length - 1] == U16('\\')) {
    output->units[--output->length] = 0;
    ++output->remaining;
  }
}

Outcome fake_expand(Utf16* units, const Utf16* text, size_t capacity);

Outcome insert_program_derived(Output* output, Form form) {
  Utf16* inserted = output->units + output->length;
  Outcome nested = fake_expand(inserted, U16("{PROGRAM}"), output->remaining);
  if (nested != Outcome::expanded) return nested;
  Text value(inserted);
  size_t length = value.size();
  if (form == Form::program_base && ends_with_exe(value)) length -= 4;
  if (form == Form::program_dir) {
    size_t slash = value.rfind(U16('\\'));
    if (slash != Text::npos) length = slash;
  }
  inserted[length] = 0;
  output->length += length;
  output->remaining -= length;
  return Outcome::expanded;
}

Outcome insert_key(Output* output, TemplateKey key) {
  const FakeValue* value = fake_value(key);
  if (value == nullptr) return Outcome::failed;
  switch (value->form) {
    case Form::fixed:
      return insert_fits(output, value->text) ? Outcome::expanded : Outcome::overflow;
    case Form::temp:
      insert_fits(output, value->text);
      strip_backslashes(output);
      return Outcome::expanded;
    case Form::folder:
      if (!insert_fits(output, value->text)) return Outcome::overflow;
      strip_backslashes(output);
      return Outcome::expanded;
    case Form::program_base:
    case Form::program_dir:
      return insert_program_derived(output, value->form);
  }
  return Outcome::failed;
}

Outcome fake_expand(Utf16* units, const Utf16* text, size_t capacity) {
  FUZZ_REQUIRE(capacity >= 1);
  Output output{units, 0, capacity};
  units[0] = 0;
  const Utf16* cursor = text;
  for (;;) {
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::literal:
        if (output.remaining < 2) return Outcome::failed;
        units[output.length++] = token.unit;
        units[output.length] = 0;
        --output.remaining;
        break;
      case TemplateTokenKind::key: {
        Outcome outcome = insert_key(&output, token.key);
        if (outcome != Outcome::expanded) return outcome;
        break;
      }
      case TemplateTokenKind::end:
      case TemplateTokenKind::dropped_key:
        return Outcome::expanded;
      case TemplateTokenKind::stray_close:
      case TemplateTokenKind::key_too_long:
        return Outcome::failed;
    }
    FUZZ_REQUIRE(output.length + output.remaining == capacity);
    FUZZ_REQUIRE(units[output.length] == 0);
  }
}

void check_expansion(const Utf16* text, const Text& model_text, size_t capacity) {
  ModelResult expected = model_expand(model_text, capacity);
  // Exactly the capacity under test, so that a write past it is a heap overflow.
  std::unique_ptr<Utf16[]> output(new Utf16[capacity]);
  Outcome outcome = fake_expand(output.get(), text, capacity);
  FUZZ_REQUIRE(outcome == expected.outcome);
  if (outcome == Outcome::expanded) {
    size_t length = utf16_length(output.get());
    FUZZ_REQUIRE(length < capacity);
    FUZZ_REQUIRE(Text(output.get(), length) == expected.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
