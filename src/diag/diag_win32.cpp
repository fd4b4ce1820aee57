#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "diag/abort.h"
#include "diag/diag.h"
#include "diag/system_text.h"

void fatal_plain(const char* message) {
  std::puts(message);
  std::exit(2);
}

void print_system_error(const char* message, uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    std::fprintf(stderr, "%s ([Error %lu] <unknown>)\n", message, static_cast<unsigned long>(code));
    return;
  }
  // The buffer belongs to the system and is not released: the process ends right after.
  text[trimmed_system_text_length(text, length)] = 0;
  std::fprintf(stderr, "%s ([Error %lu] %ls)\n", message, static_cast<unsigned long>(code), text);
}

void fatal_system_error(const char* message, uint32_t code) {
  print_system_error(message, code);
  std::exit(2);
}

void fatal_open_for_writing(const Utf16* path) {
  std::fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
  std::exit(2);
}

void fatal_expand_spec(const Utf16* template_text) {
  std::fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", template_text);
  process_abort();
}

void fatal_unpack_file() {
  DWORD code = GetLastError();
  fatal_system_error("Error, couldn't unpack file to target path.", code);
}

void fatal_decode() { fatal_plain("Error, couldn't decode attached data."); }

void fatal_no_header() { fatal_plain("Error, couldn't find attached data header."); }

void fatal_out_of_memory() { fatal_plain("Error, couldn't allocate memory."); }

void fatal_launch_child(uint32_t code) { fatal_system_error("Error, couldn't launch child", code); }
