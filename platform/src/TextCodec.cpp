/*
 * Converts wide strings to and from UTF-8 and little-endian UTF-16 byte strings, taking each wide
 * character as one code value. The encoders replace surrogates and values above U+10FFFF with
 * U+FFFD. The decoders replace each broken sequence, lone surrogate or trailing odd byte with one
 * U+FFFD, so no conversion fails.
 */
#include "platform/TextCodec.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A Unicode scalar value is at most U+10FFFF and lies outside the surrogate range D800 to DFFF.
bool validScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t c) {
    if (!validScalar(c)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        // Two-byte form: for example, U+00E9 becomes C3 A9.
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

void appendUtf16LE(std::string& out, char32_t c) {
    auto unit = [&out](uint16_t u) {
        out.push_back(char(u & 0xFF));
        out.push_back(char(u >> 8));
    };
    if (!validScalar(c)) c = kReplacement;
    if (c < 0x10000) {
        unit(uint16_t(c));
    } else {
        // For example, U+1F600 minus 0x10000 is 0xF600, which gives the units D83D and DE00.
        c -= 0x10000;
        unit(uint16_t(0xD800 + (c >> 10)));
        unit(uint16_t(0xDC00 + (c & 0x3FF)));
    }
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    // Going through uint32_t keeps a signed wchar_t from being sign-extended.
    for (wchar_t w : text) appendUtf8(out, char32_t(uint32_t(w)));
    return out;
}

// Decodes with the "maximal subpart" rule: each broken sequence becomes one U+FFFD
// and decoding resumes at the first byte that could not continue it.
std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = uint8_t(text[i]);
        if (b0 < 0x80) {
            out.push_back(wchar_t(b0));
            ++i;
            continue;
        }
        int need = 0;
        char32_t c = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Bytes C0, C1, F5 to FF and lone continuation bytes 80 to BF start no sequence and fall
        // through to the replacement branch.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            c = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            c = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            out.push_back(wchar_t(kReplacement));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = uint8_t(text[j]);
            // Only the second byte uses the narrowed range; later bytes accept 80 to BF.
            const uint8_t min = k == 0 ? lo : 0x80;
            const uint8_t max = k == 0 ? hi : 0xBF;
            if (b < min || b > max) {
                ok = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        out.push_back(wchar_t(ok ? c : kReplacement));
        // On failure j points at the offending byte and that byte is not consumed. For example, E2
        // 41 yields U+FFFD and then 'A'. A sequence cut off at the end yields a single U+FFFD.
        i = j;
    }
    return out;
}

std::string WideToUtf16LE(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t w : text) appendUtf16LE(out, char32_t(uint32_t(w)));
    return out;
}

std::wstring Utf16LEToWide(std::string_view bytes) {
    std::wstring out;
    const size_t units = bytes.size() / 2;
    // One extra slot for the replacement added for an odd trailing byte.
    out.reserve(units + 1);
    auto unitAt = [&bytes](size_t k) {
        return uint16_t(uint8_t(bytes[2 * k]) | (uint16_t(uint8_t(bytes[2 * k + 1])) << 8));
    };
    for (size_t k = 0; k < units; ++k) {
        const uint16_t u = unitAt(k);
        // A high surrogate pairs only with a low surrogate right after it. For example, D83D DE00
        // gives U+1F600, while D83D followed by 0041 gives U+FFFD and then 'A'.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const uint16_t v = unitAt(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(wchar_t(0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00)));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(wchar_t(kReplacement));  // lone surrogate
        } else {
            out.push_back(wchar_t(u));
        }
    }
    if (bytes.size() % 2 != 0) out.push_back(wchar_t(kReplacement));  // half a unit at the end
    return out;
}

}  // namespace platform
