// The launcher's one silent way out: a fixed buffer would overflow, or a platform call that
// cannot reasonably fail did. On Windows a fail-fast termination (status 0xC0000409), no
// message, no dialog, no exit handlers.
#pragma once

[[noreturn]] void process_abort();
