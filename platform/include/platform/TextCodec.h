// Conversions between narrow (UTF-8), wide (wchar_t, UTF-32 on Linux) and
// UTF-16LE text. Invalid input is replaced with U+FFFD, never rejected.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// Little-endian UTF-16 bytes, no byte-order mark (the Windows wide file format).
std::string WideToUtf16LE(std::wstring_view text);
std::wstring Utf16LEToWide(std::string_view bytes);

}  // namespace platform
