// What kind of program the child is, from its executable's header: a console program has no
// window to wait for.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ProgramKind : uint8_t { unknown, windows, console };

// The bytes needed to read the kind of any executable whose headers are where linkers put them.
constexpr size_t PROGRAM_HEADER_BYTES = 4096;

// From the first `size` bytes of an executable; unknown when they are not a PE image's headers
// or the field lies beyond them.
ProgramKind program_kind(const uint8_t* bytes, size_t size);
