// Text conversions for the Windows API: our strings are UTF-8, Windows'
// wide calls take UTF-16. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace corvimesh {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The system's text for a Windows or Winsock error code, in the lower-case,
// unpunctuated style of our other error texts ("access is denied").
std::string SystemErrorText(unsigned long code);

}  // namespace corvimesh
