// Decodes arbitrary text as Base64; whatever decodes must encode and decode
// back to the same bytes. Also encodes the raw input both ways and decodes it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "networklib/MyBase64.h"

namespace {

void RoundTrip(const unsigned char* data, int size, bool lineBreaks) {
    int textLength = -1;
    char* text = CMyBase64::Encode(data, size, &textLength, lineBreaks);
    if (text == nullptr || textLength < 0 || std::strlen(text) != static_cast<size_t>(textLength)) std::abort();
    int length = -1;
    unsigned char* bytes = CMyBase64::Decode(text, &length);
    if (bytes == nullptr || length != size || std::memcmp(bytes, data, static_cast<size_t>(size)) != 0) std::abort();
    if (bytes[length] != 0) std::abort();
    delete[] bytes;
    delete[] text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    int length = -1;
    unsigned char* bytes = CMyBase64::Decode(text.c_str(), &length);
    if (bytes != nullptr) {
        if (length < 0 || static_cast<unsigned>(length) + 1 > CMyBase64::GetLength(text.c_str())) std::abort();
        if (bytes[length] != 0) std::abort();
        RoundTrip(bytes, length, false);
        RoundTrip(bytes, length, true);
        delete[] bytes;
    }
    RoundTrip(data, static_cast<int>(size), (size & 1) != 0);
    return 0;
}
