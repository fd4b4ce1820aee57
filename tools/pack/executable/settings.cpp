// The build-time settings written into the stub, checked at packing time so that the
// launcher never meets a template it would fail to expand for a reason known in advance.
#include "executable/settings.h"

#include "common/pack_error.h"
#include "common/text.h"
#include "image/descriptor.h"
#include "paths/template_scan.h"

namespace pack {

namespace {

std::u16string checked_text(const std::string& value, const char* what, size_t field_units) {
  std::u16string units;
  try {
    units = utf8_to_utf16(value);
  } catch (const PackError&) {
    throw PackError(std::string("the ") + what + " is not valid UTF-8");
  }
  if (units.size() + 1 > field_units) {
    throw PackError(std::string("the ") + what + " " + in_quotes(value) + " is " +
                    std::to_string(units.size()) + " UTF-16 units long; the stub holds at most " +
                    std::to_string(field_units - 1));
  }
  return units;
}

std::string key_text(const TemplateToken& token) {
  return utf16_to_utf8(std::u16string(token.key_text, token.key_text + token.key_length));
}

void check_template(const std::string& value, const std::u16string& units) {
  if (units.empty()) {
    throw PackError("the directory template is empty; it must name the folder to unpack into");
  }
  std::basic_string<Utf16> text(units.begin(), units.end());
  auto fail = [&](const std::string& why) {
    throw PackError("the directory template " + in_quotes(value) + " " + why);
  };
  const Utf16* cursor = text.c_str();
  for (;;) {
    const Utf16* before = cursor;
    TemplateToken token = next_template_token(&cursor);
    switch (token.kind) {
      case TemplateTokenKind::end:
        return;
      case TemplateTokenKind::literal:
        break;
      case TemplateTokenKind::key:
        // The launcher restarts a key at a second "{"; that swallows text silently, so the
        // packer takes more units consumed than the key and its braces as a stray "{".
        if (static_cast<size_t>(cursor - before) != token.key_length + 2) {
          fail("has a stray '{' before the key " + in_quotes("{" + key_text(token) + "}"));
        }
        if (token.key_length == 0) fail("has an empty key '{}'");
        if (token.key == TemplateKey::unknown) {
          fail("has an unknown key " + in_quotes("{" + key_text(token) + "}"));
        }
        break;
      case TemplateTokenKind::dropped_key:
        fail("has a key left open at its end (a '{' without '}')");
        break;
      case TemplateTokenKind::stray_close:
        fail("has a stray '}'");
        break;
      case TemplateTokenKind::key_too_long:
        fail("has a key longer than " + std::to_string(TEMPLATE_KEY_UNITS - 1) + " units");
        break;
    }
  }
}

}  // namespace

bool template_starts_per_user(const std::string& directory_template) {
  std::u16string units;
  try {
    units = utf8_to_utf16(directory_template);
  } catch (const PackError&) {
    return false;
  }
  std::basic_string<Utf16> text(units.begin(), units.end());
  const Utf16* cursor = text.c_str();
  TemplateToken first = next_template_token(&cursor);
  return first.kind == TemplateTokenKind::key &&
         (first.key == TemplateKey::cache_dir || first.key == TemplateKey::home ||
          first.key == TemplateKey::temp);
}

Settings default_settings() {
  Settings settings;
  settings.directory_template = DEFAULT_DIRECTORY_TEMPLATE;
  settings.company = DEFAULT_COMPANY;
  settings.product = DEFAULT_PRODUCT;
  settings.version = DEFAULT_VERSION;
  settings.file_version = DEFAULT_FILE_VERSION;
  settings.product_version = DEFAULT_PRODUCT_VERSION;
  settings.application_id = DEFAULT_APPLICATION_ID;
  return settings;
}

std::string shown_display_name(const Settings& settings) {
  return settings.display_name.empty() ? settings.product : settings.display_name;
}

std::string shown_progress_text(const Settings& settings) {
  if (!settings.progress_text.empty()) return settings.progress_text;
  return "Preparing " + shown_display_name(settings) + " for its first start\u2026";
}

void check_settings(const Settings& settings) {
  std::u16string template_units =
      checked_text(settings.directory_template, "directory template", TEMPLATE_SETTING_UNITS);
  checked_text(settings.company, "company", TEXT_SETTING_UNITS);
  checked_text(settings.product, "product", TEXT_SETTING_UNITS);
  checked_text(settings.version, "version", TEXT_SETTING_UNITS);
  checked_text(settings.file_version, "file version", TEXT_SETTING_UNITS);
  checked_text(settings.product_version, "product version", TEXT_SETTING_UNITS);
  checked_text(shown_display_name(settings), "display name", TEXT_SETTING_UNITS);
  checked_text(shown_progress_text(settings), "progress text", TEXT_SETTING_UNITS);
  checked_text(settings.application_id, "application id", TEXT_SETTING_UNITS);
  check_template(settings.directory_template, template_units);
}

}  // namespace pack
