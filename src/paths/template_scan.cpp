/*
 * Splits a template into tokens, one per call, by moving the caller's cursor; nothing else is kept
 * between calls. A literal token carries a single unit, while a key token points into the template
 * itself, so the template must outlive it. A closed key of allowed length is looked up in a fixed
 * table, and a name the table lacks still comes back as a key, marked unknown, for the caller to
 * judge.
 */
#include "paths/template_scan.h"

namespace {

struct KeyRow {
  const char* name;
  TemplateKey key;
};

// Names stand in upper case because matching folds only the template's side.
const KeyRow key_rows[] = {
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

Utf16 ascii_upper(Utf16 unit) {
  return unit >= U16('a') && unit <= U16('z') ? static_cast<Utf16>(unit - (U16('a') - U16('A')))
                                              : unit;
}

bool row_matches(const char* name, const Utf16* key, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // The name's end is tested first, so a key longer than the name, such as TIME_US against TIME,
    // stops at the terminator.
    if (name[i] == 0 || ascii_upper(key[i]) != static_cast<Utf16>(name[i])) return false;
  }
  // The whole name must be used up: TIME does not match the row TIME_US, so the order of the rows
  // does not matter.
  return name[length] == 0;
}

}  // namespace

TemplateToken next_template_token(const Utf16** cursor) {
  TemplateToken token{};
  token.key = TemplateKey::unknown;
  const Utf16* position = *cursor;
  if (*position == 0) {
    token.kind = TemplateTokenKind::end;
    return token;
  }
  if (*position == U16('}')) {
    token.kind = TemplateTokenKind::stray_close;
    *cursor = position + 1;
    return token;
  }
  if (*position != U16('{')) {
    token.kind = TemplateTokenKind::literal;
    token.unit = *position;
    *cursor = position + 1;
    return token;
  }

  const Utf16* key_start = ++position;
  for (; *position != 0; ++position) {
    if (*position == U16('{')) {
      // What the open key held so far is dropped: "{a{PID}" yields the key PID with length 3.
      key_start = position + 1;
    } else if (*position == U16('}')) {
      token.key_text = key_start;
      token.key_length = static_cast<size_t>(position - key_start);
      // Length only counts once the key is closed: a restart or the end drops it anyway.
      if (token.key_length >= TEMPLATE_KEY_UNITS) {
        token.kind = TemplateTokenKind::key_too_long;
      } else {
        token.kind = TemplateTokenKind::key;
        token.key = lookup_template_key(token.key_text, token.key_length);
      }
      *cursor = position + 1;
      return token;
    }
  }
  token.kind = TemplateTokenKind::dropped_key;
  token.key_text = key_start;
  token.key_length = static_cast<size_t>(position - key_start);
  *cursor = position;
  return token;
}

TemplateKey lookup_template_key(const Utf16* key, size_t length) {
  for (const KeyRow& row : key_rows) {
    if (row_matches(row.name, key, length)) return row.key;
  }
  return TemplateKey::unknown;
}
