/* A DLL of the project, built into a folder of its own: the packing step copies it beside the
   program. */
__declspec(dllexport) const char* greeting_end(void) { return "!"; }
