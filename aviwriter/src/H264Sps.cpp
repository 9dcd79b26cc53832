/*
 * Finds the first sequence parameter set in an Annex B byte stream (start code 00 00 01 followed
 * by a NAL header of type 7) and works out the cropped picture size from it. The unit is copied
 * without its emulation prevention bytes into a buffer of at most kMaxSpsBytes. A bit reader then
 * walks its syntax. The reader records running out of data as a failure flag rather than stopping,
 * so the parser rejects out-of-range values as it goes and checks the flag once, before using the
 * size fields. Only the first parameter set found is parsed, and its result is returned even when
 * it fails.
 */
#include "H264Sps.h"

#include <vector>

namespace {

// Larger than any parameter set (scaling lists included) a stream carries.
constexpr size_t kMaxSpsBytes = 4096;
// Limits both the coded side (as macroblock counts times 16) and the cropped side, so w and h
// always fit in int32_t.
constexpr int64_t kMaxSide = 16384;

class CBitReader {
public:
    explicit CBitReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    bool Failed() const { return m_failed; }
    void Fail() { m_failed = true; }

    // Reads most significant bit first. Once past the end, m_bit stays there, so every later read
    // also fails and returns 0.
    uint32_t Bits(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (m_bit >= m_bytes.size() * 8) {
                m_failed = true;
                return 0;
            }
            v = (v << 1) | ((m_bytes[m_bit / 8] >> (7 - m_bit % 8)) & 1u);
            ++m_bit;
        }
        return v;
    }

    // Exp-Golomb; values above 2^31 - 2 mark the reader failed.
    uint32_t Ue() {
        int zeros = 0;
        while (Bits(1) == 0) {
            if (m_failed || ++zeros > 30) {
                m_failed = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + Bits(zeros);
    }

    // Maps 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
    int32_t Se() {
        const uint32_t v = Ue();
        return (v & 1) != 0 ? int32_t((v + 1) / 2) : -int32_t(v / 2);
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_bit = 0;
    bool m_failed = false;
};

// Profiles whose parameter set carries chroma format, bit depths and scaling matrices before the
// frame number field.
bool HighProfile(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Deltas are read only while next is nonzero. Once a delta makes next 0 (last 8, delta -8), the
// rest of the list repeats last and consumes no bits.
void SkipScalingList(CBitReader& r, int entries) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < entries && !r.Failed(); ++j) {
        if (next != 0) {
            const int32_t delta = r.Se();
            if (delta < -128 || delta > 127) {
                r.Fail();  // out of range for the syntax: not a parameter set
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

bool ParseSps(const std::vector<uint8_t>& rbsp, int32_t* width, int32_t* height) {
    CBitReader r(rbsp);
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level
    // The parameter set id.
    if (r.Ue() > 31) {
        return false;
    }
    uint32_t chroma = 1;
    bool separatePlanes = false;
    if (HighProfile(profile)) {
        chroma = r.Ue();
        if (chroma > 3) {
            return false;
        }
        if (chroma == 3) {
            separatePlanes = r.Bits(1) != 0;
        }
        if (r.Ue() > 6 || r.Ue() > 6) {  // bit depths
            return false;
        }
        r.Bits(1);                        // transform bypass
        if (r.Bits(1) != 0) {             // scaling matrices
            // The first six lists are 4x4 (16 entries); the rest are 8x8 (64 entries).
            const int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.Failed(); ++i) {
                if (r.Bits(1) != 0) {
                    SkipScalingList(r, i < 6 ? 16 : 64);
                }
            }
        }
    }
    if (r.Ue() > 12) {  // log2 of the largest frame number - 4
        return false;
    }
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        if (r.Ue() > 12) {
            return false;
        }
    } else if (pocType == 1) {
        r.Bits(1);
        r.Se();
        r.Se();
        const uint32_t cycle = r.Ue();
        if (cycle > 255) {
            return false;
        }
        for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) {
            r.Se();
        }
    } else if (pocType != 2) {
        return false;
    }
    r.Ue();      // reference frames
    r.Bits(1);   // gaps allowed
    const int64_t widthMbs = int64_t(r.Ue()) + 1;
    // With frameMbsOnly 0, each map unit spans two macroblock rows, hence the factor (2 -
    // frameMbsOnly) below.
    const int64_t heightUnits = int64_t(r.Ue()) + 1;
    const int64_t frameMbsOnly = r.Bits(1);
    if (frameMbsOnly == 0) {
        r.Bits(1);
    }
    r.Bits(1);  // direct 8x8 inference
    int64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bits(1) != 0) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    // Reads past the end return 0, which passes the earlier range checks, so truncated data is
    // caught only here.
    if (r.Failed() || widthMbs > kMaxSide / 16 || heightUnits > kMaxSide / 16) {
        return false;
    }
    const uint32_t chromaArrayType = separatePlanes ? 0 : chroma;
    const int64_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const int64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    const int64_t cropUnitX = chromaArrayType == 0 ? 1 : subWidth;
    const int64_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeight) * (2 - frameMbsOnly);
    // For 1080p: widthMbs 120 gives w = 1920; heightUnits 68, frameMbsOnly 1, 4:2:0 chroma
    // (cropUnitY 2) and cropBottom 4 give h = 1088 - 8 = 1080.
    const int64_t w = widthMbs * 16 - cropUnitX * (cropLeft + cropRight);
    const int64_t h = (2 - frameMbsOnly) * heightUnits * 16 - cropUnitY * (cropTop + cropBottom);
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
        return false;
    }
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

}  // namespace

bool ReadH264PictureSize(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
    if (data == nullptr || width == nullptr || height == nullptr) {
        return false;
    }
    // i + 3 < size keeps the NAL header byte inside the data.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const size_t header = i + 3;
        if ((data[header] & 0x1F) != 7) {
            // Together with the loop's ++i, this resumes the scan after the start code of a unit
            // that is not a parameter set.
            i += 2;
            continue;
        }
        // The parameter set without its emulation prevention bytes, up to the
        // next start code.
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t j = header + 1; j < size && rbsp.size() < kMaxSpsBytes; ++j) {
            const uint8_t b = data[j];
            if (zeros >= 2 && b <= 1) {
                break;  // 00 00 00 or 00 00 01: the next start code
            }
            // 00 00 03 is an emulation prevention byte; it is dropped and the zero count restarts.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return ParseSps(rbsp, width, height);
    }
    return false;
}
