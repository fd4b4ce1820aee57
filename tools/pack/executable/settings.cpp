// The build-time settings written into the stub, checked at packing time so that the
// launcher never meets a template it would fail to expand for a reason known in advance.
#include "executable/settings.h"

#include "common/pack_error.h"
#include "common/text.h"
#include "image/descriptor.h"
#include "image/image.h"
#include "paths/template_scan.h"

namespace pack {

namespace {

// Checks the settings for the stub and supplies the texts that stand in for empty ones.
// check_settings drives the work: each text is converted to UTF-16 and measured against its field,
// then the converted directory template is walked token by token. Any problem leaves as a
// PackError, so the first bad setting ends the check. The display name and progress text are
// measured after their fallbacks are applied, so the texts checked are the ones that will be
// shown.
std::u16string checked_text(const std::string& value, const char* what, size_t field_units) {
  std::u16string units;
  try {
    units = utf8_to_utf16(value);
  } catch (const PackError&) {
    throw PackError(std::string("the ") + what + " is not valid UTF-8");
  }
  // One unit of the field stays free, as a terminator needs: with a field of 8 units, 7 pass and 8
  // are refused.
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

constexpr char START_FIX[] = "start with {CACHE_DIR}, {HOME} or {TEMP}";

// A key's value is known only at run time; in the shape of a template it stands as one unit
// that no path rule is about.
constexpr char16_t KEY_UNIT = u'\uE000';

bool absolute_start(const std::u16string& shape, const TemplateToken& first) {
  if (first.kind == TemplateTokenKind::key) {
    switch (first.key) {
      case TemplateKey::cache_dir:
      case TemplateKey::home:
      case TemplateKey::temp:
      case TemplateKey::program:
      case TemplateKey::program_base:
      case TemplateKey::program_dir:
        return true;
      default:
        return false;
    }
  }
  auto separator = [](char16_t unit) { return unit == u'\\' || unit == u'/'; };
  bool drive = shape.size() >= 3 &&
               ((shape[0] >= u'A' && shape[0] <= u'Z') || (shape[0] >= u'a' && shape[0] <= u'z')) &&
               shape[1] == u':' && separator(shape[2]);
  return drive || (shape.size() >= 2 && shape[0] == u'\\' && shape[1] == u'\\');
}

// The folders a template names, as far as its literal text decides them: Windows drops a
// trailing dot or space (the files would land in another folder than the template says) and
// opens a device for a reserved name. A template that is a user's folder itself would mix the
// package's files with everything else there.
void check_folder_names(const std::string& value, const std::u16string& shape,
                        const TemplateToken& first, bool drive, const std::string& filled) {
  auto fail = [&](const std::string& why) {
    throw PackError("the directory template " + in_quotes(value) + " " + why + filled);
  };
  bool only_the_start = first.kind == TemplateTokenKind::key && !shape.empty();
  size_t start = drive ? 2 : 0;
  for (size_t at = start; at <= shape.size(); ++at) {
    if (at < shape.size() && shape[at] != u'\\' && shape[at] != u'/') continue;
    std::u16string name = shape.substr(start, at - start);
    start = at + 1;
    if (name.empty() || name == u".") continue;
    if (name != std::u16string(1, KEY_UNIT) || at != 1) only_the_start = false;
    // A key's value is unknown here; as a letter it makes no device name nor a trailing dot.
    std::u16string shown_units, probe_units;
    for (char16_t unit : name) {
      shown_units += unit == KEY_UNIT ? std::u16string(u"{\u2026}") : std::u16string(1, unit);
      probe_units += unit == KEY_UNIT ? u'x' : unit;
    }
    std::string shown = utf16_to_utf8(shown_units), probe = utf16_to_utf8(probe_units);
    if (name.back() == u'.' || name.back() == u' ') {
      fail("has the folder name " + in_quotes(shown) +
           " ending in a dot or a space, which Windows drops: the files would land in another "
           "folder than it names");
    }
    if (name_problem(probe).find("reserved device name") != std::string::npos) {
      fail("has the folder name " + in_quotes(shown) +
           ", which Windows keeps for a device (as CON, NUL, COM1 or LPT1, whatever follows a "
           "dot): it cannot be a folder");
    }
  }
  if (only_the_start && (first.key == TemplateKey::cache_dir || first.key == TemplateKey::home ||
                         first.key == TemplateKey::temp)) {
    std::string key = "{" + key_text(first) + "}";
    fail("names " + key +
         " itself: the package's files would lie among everything else there; "
         "add a folder of the application's own (" +
         key + "\\MyApp)");
  }
}

void check_written_form(const std::string& value, const std::u16string& shape,
                        const TemplateToken& first) {
  auto fail = [&](const std::string& why) {
    throw PackError("the directory template " + in_quotes(value) + " " + why);
  };
  size_t percent = shape.find(u'%');
  if (percent != std::u16string::npos && shape.find(u'%', percent + 1) != std::u16string::npos) {
    fail("names a variable as %VAR%, which the launcher does not expand: " +
         std::string(START_FIX) + " (the user's local application data is {CACHE_DIR})");
  }
  for (size_t at = shape.find(u'$'); at != std::u16string::npos; at = shape.find(u'$', at + 1)) {
    char16_t next = at + 1 < shape.size() ? shape[at + 1] : 0;
    if ((next >= u'A' && next <= u'Z') || (next >= u'a' && next <= u'z') || next == u'_' ||
        next == u'(' || next == KEY_UNIT) {
      fail("names a variable as $VAR, which the launcher does not expand: " +
           std::string(START_FIX) + " (the user's folder is {HOME})");
    }
  }
  if (!absolute_start(shape, first)) {
    fail("is relative: it would unpack below whatever folder the user starts the program from; " +
         std::string(START_FIX));
  }
}

template <typename Fail>
void path_rules(const std::u16string& shape, const TemplateToken& first, const Fail& fail) {
  size_t start = 0;
  for (size_t at = 0; at <= shape.size(); ++at) {
    if (at < shape.size() && shape[at] != u'\\' && shape[at] != u'/') continue;
    if (shape.compare(start, at - start, u"..") == 0) {
      fail("has a '..' component, which leaves the folder it names; name the folder itself and " +
           std::string(START_FIX));
    }
    start = at + 1;
  }
  bool drive = first.kind != TemplateTokenKind::key && shape.size() >= 2 && shape[1] == u':';
  for (size_t at = 0; at < shape.size(); ++at) {
    char16_t unit = shape[at];
    if (unit == u':' && drive && at == 1) continue;
    if (unit < 32 || std::u16string(u"<>\"|?*:").find(unit) != std::u16string::npos) {
      std::string shown =
          unit < 32 ? "a control character" : in_quotes(std::string(1, static_cast<char>(unit)));
      fail("contains " + shown + ", which Windows refuses in a path");
    }
  }
}

// What the launcher would take literally although the packer meant something else: a relative
// folder (wherever the user stands), another system's variables, ".." out of the folder the
// template names, and characters Windows refuses in a path. With `filled` (the keys whose
// values are known now, in their place) only the path's own rules apply.
void check_template_path(const std::string& value, const std::u16string& shape,
                         const TemplateToken& first, const std::string& filled = "") {
  auto fail = [&](const std::string& why) {
    throw PackError("the directory template " + in_quotes(value) + " " + why + filled);
  };
  if (filled.empty()) check_written_form(value, shape, first);
  path_rules(shape, first, fail);
  bool drive = first.kind != TemplateTokenKind::key && shape.size() >= 2 && shape[1] == u':';
  check_folder_names(value, shape, first, drive, filled);
}

// The value a key takes from the settings, known at packing time; null for the others.
const std::string* known_value(const Settings& settings, TemplateKey key) {
  switch (key) {
    case TemplateKey::company:
      return &settings.company;
    case TemplateKey::product:
      return &settings.product;
    case TemplateKey::version:
      return &settings.version;
    case TemplateKey::file_version:
      return &settings.file_version;
    case TemplateKey::product_version:
      return &settings.product_version;
    default:
      return nullptr;
  }
}

void check_template(const std::string& value, const std::u16string& units,
                    const Settings& settings) {
  if (units.empty()) {
    throw PackError("the directory template is empty; it must name the folder to unpack into");
  }
  std::basic_string<Utf16> text(units.begin(), units.end());
  auto fail = [&](const std::string& why) {
    throw PackError("the directory template " + in_quotes(value) + " " + why);
  };
  // The template as written, and with the values known now in their keys' places (a value
  // that comes from the main program's version information can hold what no path may).
  std::u16string shape, filled_shape;
  std::string filled;
  TemplateToken first = {};
  const Utf16* cursor = text.c_str();
  for (;;) {
    const Utf16* before = cursor;
    TemplateToken token = next_template_token(&cursor);
    if (before == text.c_str()) first = token;
    switch (token.kind) {
      case TemplateTokenKind::end:
        check_template_path(value, shape, first);
        if (!filled.empty()) check_template_path(value, filled_shape, first, " (" + filled + ")");
        return;
      case TemplateTokenKind::literal:
        shape += static_cast<char16_t>(token.unit);
        filled_shape += static_cast<char16_t>(token.unit);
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
        shape += KEY_UNIT;
        if (const std::string* known = known_value(settings, token.key)) {
          filled_shape += utf8_to_utf16(*known);
          filled += std::string(filled.empty() ? "with " : ", ") + "{" + key_text(token) + "} as " +
                    in_quotes(*known);
        } else {
          filled_shape += KEY_UNIT;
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

// Looks at the first token only, so a key further along does not count. Invalid UTF-8 gives false
// instead of an exception, which lets this be called before check_settings.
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
  // The fixed words take 31 UTF-16 units, the ellipsis being one. A display name that fits its own
  // field can therefore still make this text too long.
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
  check_template(settings.directory_template, template_units, settings);
}

}  // namespace pack
