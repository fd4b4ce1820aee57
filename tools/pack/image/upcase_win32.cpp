// The system's own upper-case table, the one its ordinal comparison ignoring case and its file
// systems use.
#include <windows.h>

#include <array>
#include <cstddef>

#include "common/pack_error.h"
#include "image/upcase.h"

namespace pack {

char16_t upcase_unit(char16_t unit) {
  static const std::array<char16_t, 0x10000> table = [] {
    using Upcase = WCHAR(NTAPI*)(WCHAR);
    auto upcase = reinterpret_cast<Upcase>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
    if (upcase == nullptr) throw PackError("the system's upper-case table cannot be reached");
    std::array<char16_t, 0x10000> all{};
    for (size_t i = 0; i < all.size(); ++i) {
      all[i] = static_cast<char16_t>(upcase(static_cast<WCHAR>(i)));
    }
    return all;
  }();
  return table[unit];
}

}  // namespace pack
