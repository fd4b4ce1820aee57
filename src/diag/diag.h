// Every message the launcher prints, and the two ways a reported failure ends the process.
// Only this module writes to the standard streams; none of the fatal routines returns.
#pragma once

#include <cstdint>

#include "text/utf16.h"

[[noreturn]] void fatal_plain(const char* message);
// `insert`, where given, takes the place of the system text's inserts for its first argument
// (a text such as "%1 is not a valid application." names the program).
void print_system_error(const char* message, uint32_t code, const Utf16* insert = nullptr);
[[noreturn]] void fatal_system_error(const char* message, uint32_t code,
                                     const Utf16* insert = nullptr);
[[noreturn]] void fatal_open_for_writing(const Utf16* path);
[[noreturn]] void fatal_expand_spec(const Utf16* template_text);

[[noreturn]] void fatal_unpack_file();
[[noreturn]] void fatal_decode();
[[noreturn]] void fatal_no_header();
[[noreturn]] void fatal_out_of_memory();
// `program`: the path that did not start, for the system texts that name it.
[[noreturn]] void fatal_launch_child(uint32_t code, const Utf16* program);

// The user cancelled the first start's unpack: no message, no child.
constexpr uint32_t CANCELLED_STATUS = 1223;  // ERROR_CANCELLED
[[noreturn]] void end_cancelled();
