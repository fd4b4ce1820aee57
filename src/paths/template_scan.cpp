#include "paths/template_scan.h"

// Placeholder until the template module lands.
TemplateToken next_template_token(const Utf16** cursor) {
  TemplateToken token{};
  if (**cursor == 0) {
    token.kind = TemplateTokenKind::end;
    return token;
  }
  token.kind = TemplateTokenKind::literal;
  token.unit = *(*cursor)++;
  return token;
}

TemplateKey lookup_template_key(const Utf16*, size_t) { return TemplateKey::unknown; }
