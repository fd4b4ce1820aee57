// Reading a path template into literal units and keys, without resolving anything. The
// launcher expands what it reads; the packing tool uses the same reader to reject a bad
// template before anything is packed.
#pragma once

#include <cstddef>

#include "text/utf16.h"

constexpr size_t TEMPLATE_KEY_UNITS = 1024;  // a key holds at most 1023 units

enum class TemplateKey {
  temp,
  program,
  program_base,
  program_dir,
  pid,
  home,
  cache_dir,
  company,
  product,
  version,
  file_version,
  product_version,
  random,
  time_us,
  time,
  unknown,
};

enum class TemplateTokenKind {
  literal,       // `unit` is a literal unit of the output
  key,           // `key_text`/`key_length` hold the text between braces, `key` its row
  end,           // the template is used up
  dropped_key,   // a key still open at the end: the launcher drops it, the packer refuses it
  stray_close,   // a "}" with no key open: fails the expansion
  key_too_long,  // a key of more than 1023 units: fails the expansion
};

struct TemplateToken {
  TemplateTokenKind kind;
  Utf16 unit;
  TemplateKey key;
  const Utf16* key_text;
  size_t key_length;
};

// Reads the token at *cursor and moves the cursor past it. A "{" inside an open key restarts
// the key. After `end` or `dropped_key` the cursor stays at the terminator.
TemplateToken next_template_token(const Utf16** cursor);

// ASCII letters match without regard to case; the empty key and any other text are unknown.
TemplateKey lookup_template_key(const Utf16* key, size_t length);
