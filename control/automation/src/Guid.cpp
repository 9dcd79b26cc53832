/*
 * Converts a 128-bit GUID to and from its registry text form,
 * "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". ToString always writes the braced, upper-case form.
 * Parse accepts that form with or without braces and with hex digits of either case. It reads the
 * fields left to right through ReadHex and Expect, which share one position index.
 */
#include "automation/Guid.h"

#include <cstdio>

namespace automation {

// 38 characters plus the terminating NUL fit in 40, so snprintf never truncates.
std::string CGuid::ToString() const {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

namespace {

// Returns -1 for any non-hex character, which makes ReadHex fail.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly digits hex digits from text at *pos.
bool ReadHex(std::string_view text, size_t* pos, int digits, uint64_t* out) {
    // Digits accumulate most significant first; for example "1A" gives (1 << 4) | 10 = 26. At most
    // 8 digits are read, so the value fits the narrowest field it is stored into.
    uint64_t value = 0;
    for (int i = 0; i < digits; ++i) {
        if (*pos >= text.size()) return false;
        const int d = HexDigit(text[*pos]);
        if (d < 0) return false;
        value = (value << 4) | uint64_t(d);
        ++*pos;
    }
    *out = value;
    return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
    if (*pos >= text.size() || text[*pos] != c) return false;
    ++*pos;
    return true;
}

}  // namespace

std::optional<CGuid> CGuid::Parse(std::string_view text) {
    // The braces must match: a text starting with '{' needs a closing '}'. "{" alone fails, and so
    // does a trailing '}' without the opening brace.
    const bool braced = !text.empty() && text.front() == '{';
    if (braced) {
        if (text.size() < 2 || text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    // After the braces are stripped, 8+4+4+4+12 digits and 4 dashes make exactly 36 characters.
    // Any other length is rejected before parsing starts.
    if (text.size() != 36) return std::nullopt;
    CGuid g;
    size_t pos = 0;
    uint64_t v = 0;
    if (!ReadHex(text, &pos, 8, &v)) return std::nullopt;
    g.data1 = uint32_t(v);
    if (!Expect(text, &pos, '-') || !ReadHex(text, &pos, 4, &v)) return std::nullopt;
    g.data2 = uint16_t(v);
    if (!Expect(text, &pos, '-') || !ReadHex(text, &pos, 4, &v)) return std::nullopt;
    g.data3 = uint16_t(v);
    if (!Expect(text, &pos, '-')) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
        // data4 is written as two bytes, a dash, then six bytes, so the dash is expected only
        // before byte 2.
        if (i == 2 && !Expect(text, &pos, '-')) return std::nullopt;
        if (!ReadHex(text, &pos, 2, &v)) return std::nullopt;
        g.data4[i] = uint8_t(v);
    }
    return g;
}

}  // namespace automation
