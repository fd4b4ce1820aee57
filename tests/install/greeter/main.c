/* Prints the data file that lies beside it, the end its DLL gives and its arguments, and ends
   with 7. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

__declspec(dllimport) const char* greeting_end(void);

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == NULL) return 1;
  wcscpy(slash + 1, L"data\\greeting.txt");
  FILE* file = _wfopen(path, L"rb");
  if (file == NULL) return 2;
  char text[256];
  size_t read = fread(text, 1, sizeof text, file);
  fclose(file);
  fwrite(text, 1, read, stdout);
  printf("%s", greeting_end());
  for (int i = 1; i < argc; ++i) printf("[%ls]", argv[i]);
  printf("\n");
  return 7;
}
