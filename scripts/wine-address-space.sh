# Sourced by the scripts that start Wine programs: sets the array wine_start to the command that
# starts one, `"${wine_start[@]}" PROGRAM ARGUMENTS...`.
#
# A Wine built without its preloader (Debian's is) loads at a fixed address and claims the
# system's shared page at 0x7ffe0000 only after the C library has set up its heap. Recent
# kernels place the heap of a program loaded at a fixed address anywhere in the gigabyte above
# it, so about one start in 4,000 finds that page taken: the new process ends before any of its
# code runs ("failed to map the shared user data", shown with WINEDEBUG=err+virtual) and the
# program that started it gets "Internal error" (1359) from CreateProcess. Without address
# randomisation the heap follows the loader's image, far below that page; every process a
# program starts inherits the setting. Where it cannot be set (a sandbox that forbids it),
# programs start as before.
# shellcheck shell=bash disable=SC2034  # wine_start is read by the scripts that source this
wine_start=(wine)
if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
  wine_start=(setarch "$(uname -m)" --addr-no-randomize wine)
fi
