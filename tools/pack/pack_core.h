// The packing tool's work as a library: the command-line program, its Windows build and the
// end-to-end tests all pack through these calls. Failures throw PackError with a message that
// names the file and the reason.
#pragma once

#include "common/byte_stream.h"
#include "common/files.h"
#include "common/pack_error.h"
#include "common/temporary_files.h"
#include "common/text.h"
#include "executable/embed.h"
#include "executable/settings.h"
#include "executable/shown_identity.h"
#include "image/image.h"
#include "readback/readback.h"
