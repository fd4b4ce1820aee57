// Names as the file system compares them, and the temporary names of launches: a file written
// under "<name>.tmp<process id>" before it is moved into place, and the private folder beside
// the target in which a first start builds it. Pure, so that the host tests check the very
// rules that the unpack and the clean-up of other builds both apply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

// Two names equal the way the file system compares them (ASCII letters in either case; other
// units exactly).
bool same_name(const Utf16* a, const Utf16* b, size_t units);

// Whether `name` ends in `word` (compared in either case) and a process id in decimal (at least
// one digit, no leading zero, fitting 32 bits); gives the length in front and the id.
bool ends_in_word_and_id(const Utf16* name, size_t units, const char* word, size_t* front,
                         uint32_t* id);

// "<name>.tmp<process id>": a launch's temporary file, named by the extraction with this word.
// Gives the length of <name> and the id.
constexpr char TEMPORARY_WORD[] = ".tmp";
bool parse_temporary_name(const Utf16* name, size_t units, size_t* base_units,
                          uint32_t* process_id);

// Whether `name` is "<target name>.tmp<process id>": the private folder beside the target in
// which a first start builds it; gives the id.
bool names_staging_folder(const Utf16* name, size_t units, const Utf16* target_name,
                          size_t target_units, uint32_t* process_id);

// `word` and the id in decimal, NUL-terminated, into `output` of `capacity` units; aborts when
// it does not fit.
void format_id_suffix(const char* word, uint32_t process_id, Utf16* output, size_t capacity);
