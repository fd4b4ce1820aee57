// The GUI stub's entry. The runtime's start-up enters wWinMain only when the program defines no
// wmain, so this file is linked into the GUI stub alone.
#include <windows.h>

#include "launcher/launcher_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return launcher_main(); }
