// What a packed executable shows of itself, as the application's own: its settings, version
// information, icon and requested execution level, taken from the main program unless the
// command line says otherwise, and what `list` reads back from a packed file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "executable/resources.h"
#include "executable/settings.h"
#include "executable/shown_identity.h"
#include "executable/version_info.h"

namespace pack {

extern const char* const EXECUTION_LEVELS[3];  // asInvoker, highestAvailable, requireAdministrator

// What the main program says about itself, as far as it can be read.
struct ProgramFacts {
  bool has_version = false;
  VersionInfo version;
  std::vector<Resource> icons;  // its icon groups and the images they use
  std::string execution_level;  // "" when its manifest asks for none
};
// Damage is a warning (the program is then taken to carry none of it), never an error.
ProgramFacts read_program_facts(const Bytes& program, const std::string& label,
                                std::vector<std::string>* warnings);

// What the command line gave; what it leaves out comes from the main program.
struct Choices {
  std::optional<std::string> directory_template, company, product, version, file_version,
      product_version, description, copyright, execution_level;
  std::string icon_file;  // a .ico to show instead of the main program's icons
  bool no_icon = false;
  std::optional<std::string> progress_text;  // the progress window's line
  bool no_progress_window = false;
  std::optional<std::string> app_id;  // what tells this application's builds from others'
};

struct Identity {
  Settings settings;  // the template is empty when the image's digest decides it
  VersionInfo version;
  std::vector<Resource> icons;
  std::string execution_level;  // "" keeps the stub's
};

// Throws PackError (naming the file and the reason) for an icon file that is not one or a
// text that does not fit; a version text that is no "a.b.c.d" only warns.
Identity resolve_identity(const Choices& choices, const ProgramFacts& program,
                          const std::string& main_name, const std::string& output_name,
                          std::vector<std::string>* warnings);

// The stored name's last component without ".exe", with the braces a template reads as
// syntax left out.
std::string program_base_name(const std::string& main_name);
// The 16 hexadecimal digits that name an image's folder: the start of its SHA-256. The image
// is read in pieces from `image`, from where it stands to its end.
std::string image_digest_text(ByteSource* image);
std::string image_digest_text(const Bytes& image);
// "{CACHE_DIR}\onefile\<name>-<digest>": one folder per application and build. The name is
// the display name, braces left out, what Windows refuses in a name made '_'.
std::string default_template(const std::string& name, const std::string& digest_text);

// The placeholder a template ends in to have a build folder of its own choosing: the tool
// puts the image's digest in its place.
constexpr char BUILD_PLACEHOLDER[] = "{BUILD}";
// Whether the template is the default or ends in the placeholder: then its last folder names
// the build, and needs the image's digest.
bool template_names_build(const std::string& directory_template);
// Fills in the template that names the build, with `digest_text` and the display name (the
// main program's name where there is none), and marks the settings so
// that the launcher takes the folders beside it that differ only in those digits for other
// builds of the same application. Any other template stays as it is. Throws when the
// placeholder is anywhere but at the template's end.
void settle_build_folder(Settings* settings, const std::string& main_name,
                         const std::string& digest_text);
// "<company>/<product>/<main program>", or its digest where that is too long for the field.
// settle_build_folder puts it in place of an id not given.
std::string default_application_id(const Settings& settings, const std::string& main_name);

// The icon groups and images of an .ico file; throws naming the reason when it is not one.
std::vector<Resource> icons_from_file(const Bytes& file);

// The stub with the identity as its resources: its own manifest (with the execution level
// set), the version information and the icons.
Bytes dress_stub(const Bytes& stub, const Identity& identity);

// The level a manifest's requestedExecutionLevel asks for, or "".
std::string manifest_execution_level(const std::string& manifest);

}  // namespace pack
