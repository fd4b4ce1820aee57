/*
 * Turns a 32-bit seed into repeatable text: the low byte of each of eight draws is packed into 64
 * bits, first draw uppermost, and then read out six bits at a time.
 */
#include "paths/random_text.h"

namespace {

constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t RANDOM_BYTES = 8;

}  // namespace

uint32_t xorshift32_next(uint32_t state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void random_text_from_seed(uint32_t seed, Utf16 (&output)[RANDOM_TEXT_LENGTH + 1]) {
  uint32_t state = seed == 0 ? 1 : seed;
  uint64_t bits = 0;
  for (size_t i = 0; i < RANDOM_BYTES; ++i) {
    state = xorshift32_next(state);
    bits = (bits << 8) | (state & 0xFF);
  }
  // Most significant bits first; the last character holds the final 4 bits and two zero bits.
  for (size_t i = 0; i < RANDOM_TEXT_LENGTH; ++i) {
    // The shift runs 58, 52, down to 4 for the tenth character, then -2, where the bits must move
    // left instead.
    int shift = 58 - 6 * static_cast<int>(i);
    uint64_t sextet = shift >= 0 ? bits >> shift : bits << -shift;
    output[i] = static_cast<Utf16>(BASE64URL[sextet & 0x3F]);
  }
  output[RANDOM_TEXT_LENGTH] = 0;
}
