// The console stub's entry, linked into the console stub alone.
#include "launcher/launcher_main.h"

int wmain(int, wchar_t**) { return launcher_main(); }
