// The build-time settings written into the stub's settings block.
#pragma once

#include <cstdint>
#include <string>

namespace pack {

// The build-time settings written into the stub (UTF-8).
struct Settings {
  std::string directory_template;
  std::string company;
  std::string product;
  std::string version;
  std::string file_version;
  std::string product_version;
  uint32_t options = 0;  // DESCRIPTOR_OPTION_* bits
  // Empty: the product. The launcher titles its own windows with it.
  std::string display_name;
  // Empty: "Preparing <display name> for its first start…".
  std::string progress_text;
  // What tells this application's build folders from others'; empty until the main program is
  // known (settle_build_folder fills in the default).
  std::string application_id;
};
Settings default_settings();
// The display name and progress text as they are written into the stub.
std::string shown_display_name(const Settings& settings);
std::string shown_progress_text(const Settings& settings);

// Throws when the directory template does not scan cleanly with the launcher's own reader or
// a setting does not fit its field in the stub.
void check_settings(const Settings& settings);

// Whether the template starts with a folder of the user's own ({CACHE_DIR}, {HOME}, {TEMP}).
// A warm start trusts what it finds in the target folder, so a folder that others can write
// to lets them choose what runs.
bool template_starts_per_user(const std::string& directory_template);

}  // namespace pack
