/*
 * Converts bytes to and from Base64 text, using the standard alphabet and '=' padding. Encode
 * turns each 3 input bytes into 4 symbols from m_Member and can break lines every 72 symbols.
 * Decode maps symbols back through m_Decoder, skips white space, and stops at the first '=' or at
 * any other character outside the alphabet. Both return arrays made with new[] and ended by a NUL,
 * which the reported length does not count.
 */
#include "networklib/MyBase64.h"

#include <climits>
#include <cstddef>
#include <new>

const char CMyBase64::m_Member[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr size_t kLineLength = 72;

}  // namespace

// Constant from the start, so no thread ever sees a half-filled table.
const signed char CMyBase64::m_Decoder[256] = {
#define R4(x) x, x, x, x
#define R16(x) R4(x), R4(x), R4(x), R4(x)
    R16(-1), R16(-1),                                                        // 0x00-0x1f
    R4(-1), R4(-1), -1, -1, -1, 62, -1, -1, -1, 63,                          // 0x20-0x2f: + /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1,          // 0-9
    -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,                    // A-O
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,          // P-Z
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,          // a-o
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,          // p-z
    R16(-1), R16(-1), R16(-1), R16(-1), R16(-1), R16(-1), R16(-1), R16(-1),  // 0x80-0xff
#undef R16
#undef R4
};

char* CMyBase64::Encode(const unsigned char* data, int length, int* outLength, bool lineBreaks) {
    if (data == nullptr || length < 0) {
        return nullptr;
    }
    const size_t symbols = (static_cast<size_t>(length) + 2) / 3 * 4;
    // Room for one line feed per full 72-symbol line, one more for a last partial line, and the
    // NUL: length 100 gives 136 symbols and a capacity of 139.
    const size_t capacity = symbols + symbols / kLineLength + 2;
    // Kept within INT_MAX so that the count stored in *outLength fits in an int.
    if (capacity > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    char* text = new (std::nothrow) char[capacity];
    if (text == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    size_t lineUsed = 0;
    auto put = [&](char c) {
        text[out++] = c;
        if (lineBreaks && ++lineUsed == kLineLength) {
            text[out++] = '\n';
            lineUsed = 0;
        }
    };
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (static_cast<unsigned>(data[i]) << 16) | (static_cast<unsigned>(data[i + 1]) << 8) | data[i + 2];
        put(m_Member[(v >> 18) & 0x3F]);
        put(m_Member[(v >> 12) & 0x3F]);
        put(m_Member[(v >> 6) & 0x3F]);
        put(m_Member[v & 0x3F]);
    }
    // One leftover byte gives 2 symbols and "==", and two leftover bytes give 3 symbols and "=":
    // the single byte 0x4D encodes as "TQ==".
    const int rest = length - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned>(data[i]) << 16;
        put(m_Member[(v >> 18) & 0x3F]);
        put(m_Member[(v >> 12) & 0x3F]);
        put('=');
        put('=');
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned>(data[i]) << 16) | (static_cast<unsigned>(data[i + 1]) << 8);
        put(m_Member[(v >> 18) & 0x3F]);
        put(m_Member[(v >> 12) & 0x3F]);
        put(m_Member[(v >> 6) & 0x3F]);
        put('=');
    }
    // With line breaks, a non-empty text always ends in a line feed; empty input stays empty.
    if (lineBreaks && lineUsed != 0) {
        text[out++] = '\n';
    }
    text[out] = '\0';
    if (outLength != nullptr) {
        *outLength = static_cast<int>(out);
    }
    return text;
}

namespace {

// Length of the leading run of alphabet characters, "=" and white space.
size_t RunLength(const char* text, const signed char* decoder) {
    // The text's NUL always ends the scan, since m_Decoder[0] is -1 and NUL is neither '=' nor
    // white space.
    size_t n = 0;
    for (;; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        if (decoder[c] < 0 && c != '=' && !IsSpace(c)) {
            return n;
        }
    }
}

}  // namespace

unsigned CMyBase64::GetLength(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const size_t run = RunLength(text, m_Decoder);
    // An upper bound plus one for the NUL: 3 bytes for each started group of 4 characters, with
    // white space and '=' counted too, so a run of 8 gives 7.
    const size_t size = (run + 3) / 4 * 3 + 1;
    return size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);
}

unsigned char* CMyBase64::Decode(const char* text, int* outLength) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t run = RunLength(text, m_Decoder);
    const size_t capacity = (run + 3) / 4 * 3 + 1;
    if (capacity > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    unsigned char* bytes = new (std::nothrow) unsigned char[capacity];
    if (bytes == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    unsigned pending[4];
    int count = 0;
    bool padded = false;
    // Only the run is read, and everything from the first '=' on is ignored, so "TQ==TQ==" decodes
    // to one byte.
    for (size_t i = 0; i < run; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsSpace(c)) {
            continue;
        }
        if (c == '=') {
            padded = true;
            break;
        }
        // c is an alphabet character here, because the run holds only those, '=' and white space;
        // the value is therefore 0 .. 63.
        pending[count++] = static_cast<unsigned>(m_Decoder[c]);
        if (count == 4) {
            const unsigned v = (pending[0] << 18) | (pending[1] << 12) | (pending[2] << 6) | pending[3];
            bytes[out++] = static_cast<unsigned char>(v >> 16);
            bytes[out++] = static_cast<unsigned char>(v >> 8);
            bytes[out++] = static_cast<unsigned char>(v);
            count = 0;
        }
    }
    bool malformed = false;
    // One leftover symbol cannot make a byte. Two or three leftovers are accepted only before an
    // '=': "TQ==" gives 0x4D, while "TQ" gives nullptr.
    if (count == 1 || (count != 0 && !padded)) {
        malformed = true;
    } else if (count == 2) {
        const unsigned v = (pending[0] << 18) | (pending[1] << 12);
        bytes[out++] = static_cast<unsigned char>(v >> 16);
    } else if (count == 3) {
        const unsigned v = (pending[0] << 18) | (pending[1] << 12) | (pending[2] << 6);
        bytes[out++] = static_cast<unsigned char>(v >> 16);
        bytes[out++] = static_cast<unsigned char>(v >> 8);
    }
    if (malformed) {
        delete[] bytes;
        return nullptr;
    }
    bytes[out] = 0;
    if (outLength != nullptr) {
        *outLength = static_cast<int>(out);
    }
    return bytes;
}
