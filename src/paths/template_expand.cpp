// The expansion rules: scanning, insertion, capacity and the per-run values remembered in the
// environment. Everything the platform answers comes through template_platform.h.
#include "paths/template_expand.h"

#include <cstdint>
#include <cstdio>

#include "diag/abort.h"
#include "env/env.h"
#include "env/env_name.h"
#include "image/settings.h"
#include "paths/random_text.h"
#include "paths/template_platform.h"
#include "paths/template_scan.h"
#include "paths/wide_path.h"

namespace {

constexpr size_t NUMBER_UNITS = 24;  // any 64-bit decimal, its sign and a terminator

// Where the expansion stands: the terminator sits at `units[length]`; `remaining` counts the
// units from there to the end of the buffer, the terminator's own unit included.
struct Output {
  // The start of the whole output, not the write position. length + remaining stays equal to the
  // capacity: with 10 units and 3 written, remaining is 7, which is room for 6 more and the
  // terminator.
  Utf16* units;
  size_t length;
  size_t remaining;
};

// The copy comes first because it needs the old write position and the old room; the counters move
// only afterwards.
void insert_value(Output* output, const Utf16* value, size_t length) {
  bounded_copy(output->units + output->length, output->remaining, value, length);
  output->length += length;
  output->remaining -= length;
}

void insert_text(Output* output, const Utf16* value) {
  insert_value(output, value, utf16_length(value));
}

// Counts the units the platform or a nested call wrote at the write position.
void take_written(Output* output) {
  // The length is measured up to the terminator, so whoever wrote here must have left terminated
  // text, and an empty text at the write position counts as nothing.
  size_t length = utf16_length(output->units + output->length);
  output->length += length;
  output->remaining -= length;
}

void drop_trailing_backslashes(Output* output) {
  while (output->length > 0 && output->units[output->length - 1] == U16('\\')) {
    output->units[--output->length] = 0;
    ++output->remaining;
  }
}

// The format must take exactly one long long. snprintf returns the length it wanted to write, so a
// result of 24 or more reveals cut digits.
void format_number(Utf16 (&output)[NUMBER_UNITS], const char* format, long long value) {
  char digits[NUMBER_UNITS];
  int length = std::snprintf(digits, sizeof digits, format, value);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof digits) process_abort();
  widen_ascii(digits, output, NUMBER_UNITS);
}

// A setting is NUL-terminated within its field; one that is not cannot be trusted.
const Utf16* setting_text(const Utf16 (&field)[TEXT_SETTING_UNITS]) {
  // The scan is bounded by the field's own size. The result points into the field and is not a
  // copy.
  for (Utf16 unit : field) {
    if (unit == 0) return field;
  }
  process_abort();
}

void insert_temp(Output* output) {
  Utf16* at = output->units + output->length;
  // Writes straight into the free part of the output. The terminator put back on failure also
  // hides a partly written answer from take_written, so a missing temporary folder does not fail
  // the expansion.
  size_t written = platform_temp_path(at, output->remaining);
  // A failed or oversized answer inserts nothing.
  if (written == 0 || written >= output->remaining) *at = 0;
  take_written(output);
}

// Unlike the temporary folder, a missing module path fails the expansion.
bool insert_program(Output* output) {
  Utf16* at = output->units + output->length;
  size_t written = platform_module_path(at, output->remaining);
  if (written == 0) return false;
  // A path cut to the buffer would silently name another file.
  if (written >= output->remaining) process_abort();
  take_written(output);
  return true;
}

// Expands {PROGRAM} at the write position as if the rest of the buffer were a buffer of its own.
// The output's counters are left alone, so the caller can shorten the text first and must then add
// the final length itself. The recursion stops after one level, as insert_program expands no
// template.
bool insert_nested_program(Output* output, Utf16** inserted, size_t* length) {
  *inserted = output->units + output->length;
  if (!expand_path_template(*inserted, U16("{PROGRAM}"), output->remaining)) return false;
  *length = utf16_length(*inserted);
  return true;
}

// Ignores case for ASCII letters only, so .EXE matches as well. The length check comes first
// because length - 4 would wrap around for a shorter text.
bool ends_with_exe(const Utf16* text, size_t length) {
  if (length < 4) return false;
  const char suffix[] = ".exe";
  for (size_t i = 0; i < 4; ++i) {
    Utf16 unit = text[length - 4 + i];
    if (unit >= U16('A') && unit <= U16('Z'))
      unit = static_cast<Utf16>(unit + (U16('a') - U16('A')));
    if (unit != static_cast<Utf16>(suffix[i])) return false;
  }
  return true;
}

// Removes only the suffix and keeps the directory: C:\A\tool.exe gives C:\A\tool. A name with
// another ending is inserted whole.
bool insert_program_base(Output* output) {
  Utf16* inserted = nullptr;
  size_t length = 0;
  if (!insert_nested_program(output, &inserted, &length)) return false;
  if (ends_with_exe(inserted, length)) {
    length -= 4;
    inserted[length] = 0;
  }
  output->length += length;
  output->remaining -= length;
  return true;
}

// Cuts at the last backslash of the inserted path: C:\A\tool.exe has 13 units and is cut to the 4
// of C:\A. The search stops at the start of the inserted text, so template text before the key is
// never cut.
bool insert_program_dir(Output* output) {
  Utf16* inserted = nullptr;
  size_t length = 0;
  if (!insert_nested_program(output, &inserted, &length)) return false;
  for (size_t i = length; i > 0; --i) {
    if (inserted[i - 1] == U16('\\')) {
      length = i - 1;
      inserted[length] = 0;
      break;
    }
  }
  output->length += length;
  output->remaining -= length;
  return true;
}

// Prefers the id the launcher published, so that launcher and child expand to the same path.
// Anything but digits ends the process, as the value becomes part of a path.
void insert_pid(Output* output) {
  const Utf16* parent = env_get("ZORBIK_ONEFILE_PARENT");
  if (parent != nullptr) {
    for (const Utf16* unit = parent; *unit != 0; ++unit) {
      if (*unit < U16('0') || *unit > U16('9')) process_abort();
    }
    insert_text(output, parent);
    return;
  }
  // Widened from 64 bits: an id of 2^31 or more must not turn into a negative number.
  Utf16 own_id[NUMBER_UNITS];
  format_number(own_id, "%lld", static_cast<long long>(platform_process_id()));
  insert_text(output, own_id);
}

bool insert_known_folder(Output* output, int csidl) {
  // The write position holds a terminator, so the append starts from an empty text there and
  // take_written then counts just the folder.
  if (!append_known_folder(output->units + output->length, csidl, output->remaining)) return false;
  take_written(output);
  drop_trailing_backslashes(output);
  return true;
}

int64_t system_time_100ns() { return static_cast<int64_t>(platform_system_time()); }

// Folds the 64-bit counter to 32 bits by xor of its halves, then mixes in the process id and the
// address of a local, so that launchers reading the same counter value still get different seeds.
void compute_random(Utf16 (&value)[NUMBER_UNITS]) {
  uint64_t ticks = platform_performance_counter();
  uint32_t seed = static_cast<uint32_t>(ticks >> 32) ^ static_cast<uint32_t>(ticks);
  seed ^= platform_process_id();
  uint64_t address = reinterpret_cast<uintptr_t>(&ticks);
  seed ^= static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address);
  Utf16 text[RANDOM_TEXT_LENGTH + 1];
  random_text_from_seed(seed, text);
  bounded_copy(value, NUMBER_UNITS, text, RANDOM_TEXT_LENGTH);
}

void compute_time_us(Utf16 (&value)[NUMBER_UNITS]) {
  // Dividing by 10 turns 100 ns units into microseconds, and the remainder keeps the part below
  // one second: 12345678 gives 1234567, then 234567. Padding holds the width at six digits, so 42
  // becomes 000042.
  format_number(value, "%06lld", (system_time_100ns() / 10) % 1000000);
}

void compute_time(Utf16 (&value)[NUMBER_UNITS]) {
  format_number(value, "%lld", system_time_100ns());
}

// A per-run value is computed once and then read back from the environment, by this process
// and by the child that inherits it.
void insert_remembered(Output* output, const char* variable,
                       void (*compute)(Utf16 (&)[NUMBER_UNITS])) {
  // A stored value wins over a new one. This is why launcher_main unsets these variables before
  // its first expansion.
  const Utf16* stored = env_get(variable);
  if (stored != nullptr) {
    insert_text(output, stored);
    return;
  }
  Utf16 value[NUMBER_UNITS];
  compute(value);
  // Stored before it is inserted, so a second use of the key in the same template gives the same
  // text.
  env_set(variable, value);
  insert_text(output, value);
}

// False means that the key is unknown or that the platform gave no program path or known folder;
// the caller then gives up the whole expansion.
bool insert_key(Output* output, TemplateKey key) {
  const PayloadDescriptor& settings = embedded_descriptor();
  switch (key) {
    case TemplateKey::temp:
      insert_temp(output);
      drop_trailing_backslashes(output);
      return true;
    case TemplateKey::program:
      return insert_program(output);
    case TemplateKey::program_base:
      return insert_program_base(output);
    case TemplateKey::program_dir:
      return insert_program_dir(output);
    case TemplateKey::pid:
      insert_pid(output);
      return true;
    case TemplateKey::home:
      return insert_known_folder(output, FOLDER_PROFILE);
    case TemplateKey::cache_dir:
      return insert_known_folder(output, FOLDER_LOCAL_APPDATA);
    case TemplateKey::company:
      insert_text(output, setting_text(settings.company));
      return true;
    case TemplateKey::product:
      insert_text(output, setting_text(settings.product));
      return true;
    case TemplateKey::version:
      insert_text(output, setting_text(settings.version_text));
      return true;
    case TemplateKey::file_version:
      insert_text(output, setting_text(settings.file_version));
      return true;
    case TemplateKey::product_version:
      insert_text(output, setting_text(settings.product_version));
      return true;
    case TemplateKey::random:
      insert_remembered(output, "ZORBIK_ONEFILE_RANDOM", compute_random);
      return true;
    case TemplateKey::time_us:
      insert_remembered(output, "ZORBIK_ONEFILE_TIME_US", compute_time_us);
      return true;
    case TemplateKey::time:
      insert_remembered(output, "ZORBIK_ONEFILE_START", compute_time);
      return true;
    case TemplateKey::unknown:
      return false;
  }
  // Reached only by a value that matches none of the cases above.
  return false;
}

}  // namespace

bool expand_path_template(Utf16* output, const Utf16* template_text, size_t capacity) {
  // Even an empty result needs one unit for its terminator.
  if (capacity == 0) process_abort();
  Output state{output, 0, capacity};
  output[0] = 0;
  const Utf16* cursor = template_text;
  for (;;) {
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::literal:
        // A literal needs its own unit and the terminator's. With a capacity of 4, three literals
        // fit and the fourth returns false, whereas an inserted value that is too long ends the
        // process.
        if (state.remaining < 2) return false;
        output[state.length++] = token.unit;
        output[state.length] = 0;
        --state.remaining;
        break;
      case TemplateTokenKind::key:
        // On failure the output keeps the text expanded so far, so it must not be used as a path.
        if (!insert_key(&state, token.key)) return false;
        break;
      case TemplateTokenKind::end:
      // A dropped key ends the expansion successfully with what was built before it.
      case TemplateTokenKind::dropped_key:
        return true;
      case TemplateTokenKind::stray_close:
      case TemplateTokenKind::key_too_long:
        return false;
    }
  }
}

// The folder goes through a local buffer first, so the output is untouched when the platform has
// no such folder.
bool append_known_folder(Utf16* output, int csidl, size_t capacity) {
  Utf16 folder[KNOWN_FOLDER_UNITS];
  if (!platform_known_folder(csidl, folder)) return false;
  bounded_append_text(output, capacity, folder);
  return true;
}
