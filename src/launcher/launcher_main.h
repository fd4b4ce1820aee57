// The launcher's whole life, entered from the start-up routine of either stub.
#pragma once

// Returns the exit status: the child's, or 1 when it cannot be read.
int launcher_main();
