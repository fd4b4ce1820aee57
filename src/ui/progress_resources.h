#pragma once

// Not 1, which the loader reads as the process's own manifest.
#define COMMON_CONTROLS_MANIFEST_ID 2
