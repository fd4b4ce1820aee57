// The image attached to the running launcher, where the packing tool put it.
#pragma once

#include <cstdint>

// The image in the loaded executable and its length (null and 0 while none is attached).
const uint8_t* embedded_image();
uint64_t embedded_image_size();
