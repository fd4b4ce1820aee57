// Letter case as Windows ignores it in file names.
#pragma once

namespace pack {

// The upper case of one UTF-16 unit in the table Windows compares names with: unit by unit,
// simple mappings only, units outside the BMP (and so surrogates) unchanged. On Windows the
// system's own table; elsewhere one generated from the Unicode character database at build time.
char16_t upcase_unit(char16_t unit);

}  // namespace pack
