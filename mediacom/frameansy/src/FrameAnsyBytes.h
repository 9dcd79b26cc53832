// Byte-order reads and the header scans shared by the packet formats.
#pragma once

#include <cstdint>
#include <cstring>

namespace frameansy {

inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint64_t ReadBE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline uint64_t ReadLE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void WriteBE16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The two RTP-like formats: byte 0 (after shift) is 10x01 with bit 5 clear and
// the low nibble 1, the type byte at 11 is at most 4 (high nibble).
inline bool IsStdHead(const uint8_t* p, int32_t shift) {
    return (p[shift] & 0xEF) == 0x81 && p[shift + 11] <= 0x4F;
}

// First position in [from, limit) that holds a header of the RTP-like formats,
// or limit. Bytes up to limit - 1 + shift + 11 must be readable.
inline int32_t NextStdHead(const uint8_t* buf, int32_t from, int32_t limit, int32_t shift) {
    for (int32_t pos = from; pos < limit; ++pos) {
        if (IsStdHead(buf + pos, shift)) {
            return pos;
        }
    }
    return limit;
}

// The dated formats: "01cd" (single channel) or one of '0'..'O' and "0cd"
// (multi-channel); "01dc" is the flag that stops parsing.
inline bool IsDatedMagic(const uint8_t* p, bool multi) {
    if (multi) {
        return p[0] >= 0x30 && p[0] <= 0x4F && p[1] == '0' && p[2] == 'c' && p[3] == 'd';
    }
    return p[0] == '0' && p[1] == '1' && p[2] == 'c' && p[3] == 'd';
}

inline bool IsStreamFlag(const uint8_t* p) { return p[0] == '0' && p[1] == '1' && p[2] == 'd' && p[3] == 'c'; }

// First position in [from, limit) that holds a dated magic or the "01dc" flag,
// or limit. Every candidate has a 'c' at +2 (magic) or +3 (flag), so the scan
// jumps from one 'c' to the next. Bytes up to limit + 3 must be readable.
inline int32_t NextDatedHead(const uint8_t* buf, int32_t from, int32_t limit, bool multi) {
    int32_t q = from + 2;
    const int32_t end = limit + 3;  // a 'c' beyond this cannot belong to a position below limit
    while (q < end) {
        const void* hit = std::memchr(buf + q, 'c', static_cast<size_t>(end - q));
        if (hit == nullptr) {
            return limit;
        }
        q = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - buf);
        const int32_t flagAt = q - 3;
        if (flagAt >= from && flagAt < limit && IsStreamFlag(buf + flagAt)) {
            return flagAt;
        }
        const int32_t magicAt = q - 2;
        if (magicAt >= limit) {
            return limit;
        }
        if (magicAt >= from && IsDatedMagic(buf + magicAt, multi)) {
            return magicAt;
        }
        ++q;
    }
    return limit;
}

}  // namespace frameansy
