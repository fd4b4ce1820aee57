// The settings block of the running launcher, for the modules that read its texts and need
// nothing else of the payload.
#pragma once

#include "image/descriptor.h"

// The block the packing tool fills in; read-only.
const PayloadDescriptor& embedded_descriptor();
