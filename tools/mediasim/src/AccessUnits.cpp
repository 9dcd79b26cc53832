#include "AccessUnits.h"

#include <cstddef>

namespace mediasim {

namespace {

struct Nal {
    size_t begin = 0;    // first byte of the start code (with a leading zero byte when there is one)
    size_t payload = 0;  // first byte of the NAL header
};

// Start codes 00 00 01 and 00 00 00 01.
std::vector<Nal> FindNals(const std::vector<uint8_t>& b) {
    std::vector<Nal> nals;
    const size_t n = b.size();
    for (size_t i = 0; i + 2 < n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            Nal nal;
            nal.begin = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            nal.payload = i + 3;
            if (!nals.empty() && nal.begin < nals.back().payload) {
                nal.begin = nals.back().payload;
            }
            nals.push_back(nal);
            i += 2;
        }
    }
    return nals;
}

// Exp-Golomb reading over the bytes after a NAL header, without the
// emulation prevention bytes.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) {
        int zeros = 0;
        for (size_t i = 0; i < n && rbsp_.size() < 32; ++i) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(p[i]);
        }
    }
    bool Ue(uint32_t& v) {
        int leading = 0;
        int bit = 0;
        while (Bit(bit) && bit == 0) {
            if (++leading > 31) {
                return false;
            }
        }
        if (bit != 1) {
            return false;
        }
        uint64_t rest = 0;
        for (int i = 0; i < leading; ++i) {
            if (!Bit(bit)) {
                return false;
            }
            rest = rest << 1 | uint64_t(bit);
        }
        v = uint32_t((1ull << leading) - 1 + rest);
        return true;
    }

private:
    bool Bit(int& bit) {
        if (pos_ / 8 >= rbsp_.size()) {
            return false;
        }
        bit = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return true;
    }
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

}  // namespace

bool SplitAccessUnits(const std::vector<uint8_t>& bytes, std::vector<VideoFrame>& frames, std::string& error) {
    frames.clear();
    const std::vector<Nal> nals = FindNals(bytes);
    // Byte ranges and key flags of the frames; the NAL units before a frame's
    // first slice are pending until that slice comes.
    struct Range {
        size_t begin;
        size_t end;
        bool key;
    };
    std::vector<Range> ranges;
    bool pending = false;
    size_t pendingBegin = 0;
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& nal = nals[k];
        const size_t end = k + 1 < nals.size() ? nals[k + 1].begin : bytes.size();
        if (nal.payload >= end) {
            continue;  // a start code with nothing after it
        }
        const uint8_t type = bytes[nal.payload] & 0x1F;
        const bool slice = type == 1 || type == 5;
        if (!slice) {
            if (!pending) {
                pending = true;
                pendingBegin = nal.begin;
            }
            if (!ranges.empty() && k + 1 == nals.size()) {
                ranges.back().end = end;  // trailing units join the last frame
            }
            continue;
        }
        BitReader r(bytes.data() + nal.payload + 1, end - nal.payload - 1);
        uint32_t firstMb = 1;
        uint32_t sliceType = 0;
        const bool parsed = r.Ue(firstMb) && r.Ue(sliceType);
        const bool intra = type == 5 || (parsed && (sliceType % 5 == 2 || sliceType % 5 == 4));
        if ((parsed && firstMb == 0) || ranges.empty()) {
            ranges.push_back({pending ? pendingBegin : nal.begin, end, intra});
        } else {
            ranges.back().end = end;
            ranges.back().key = ranges.back().key || intra;
        }
        pending = false;
    }
    if (ranges.empty()) {
        error = "no H.264 slice found (not an Annex B stream?)";
        return false;
    }
    for (const Range& r : ranges) {
        VideoFrame f;
        f.data.assign(bytes.begin() + std::ptrdiff_t(r.begin), bytes.begin() + std::ptrdiff_t(r.end));
        f.key = r.key;
        frames.push_back(std::move(f));
    }
    return true;
}

}  // namespace mediasim
