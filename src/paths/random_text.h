// The per-run random text of path templates: eight xorshift32 draws in base64url.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/utf16.h"

constexpr size_t RANDOM_TEXT_LENGTH = 11;  // 64 bits, six per character, no fill

// One xorshift32 step (shifts 13 left, 17 right, 5 left).
uint32_t xorshift32_next(uint32_t state);

// Writes the 11 characters and a terminator. A zero seed, which would stay zero, counts as 1.
void random_text_from_seed(uint32_t seed, Utf16 (&output)[RANDOM_TEXT_LENGTH + 1]);
