/*
 * Holds the fixed table of talk codecs and looks them up either by config name or by the codec
 * byte of a device header. Bytes 8 and 26 each map to two table rows, and the caller's layout
 * flags pick between them. The file also joins the names for messages and converts IMA blocks
 * between the two layouts.
 */
#include "TalkCodec.h"

#include <utility>

namespace mediasim {

namespace {

// 40 ms: a G.711 byte per sample; G.726 at 16 kbit/s two bits per sample; IMA
// a block header and four bits per sample.
constexpr size_t kG711Bytes = kTalkFrameSamples;
// Example: 320 samples at two bits each give 80 bytes.
constexpr size_t kG726Bytes = kTalkFrameSamples * 2 / 8;
// Example: 4 header bytes plus 320 samples at four bits each (160 bytes) give 164.
constexpr size_t kImaBytes = kImaHeaderBytes + kTalkFrameSamples / 2;

// Rows that share a codec byte (8, 26) are told apart only by name and flags, so names must stay
// unique for FindTalkCodec to reach each row.
constexpr TalkCodec kCodecs[] = {
    {"alaw", 6, TalkCodecKind::kG711, "pcm_alaw", false, kG711Bytes},
    {"mulaw", 7, TalkCodecKind::kG711, "pcm_mulaw", false, kG711Bytes},
    {"g726", 8, TalkCodecKind::kG726, "g726", false, kG726Bytes},
    {"g726le", 8, TalkCodecKind::kG726, "g726le", false, kG726Bytes},
    {"ima", 26, TalkCodecKind::kIma, "adpcm_ima_wav", false, kImaBytes},
    {"imadvi", 26, TalkCodecKind::kIma, "adpcm_ima_wav", true, kImaBytes},
};

}  // namespace

const TalkCodec* FindTalkCodec(const std::string& name) {
    for (const TalkCodec& c : kCodecs) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

const TalkCodec* TalkCodecForWire(uint8_t wire, bool g726Lsb, bool imaDvi) {
    switch (wire) {
        case 6:
            return FindTalkCodec("alaw");
        case 7:
            return FindTalkCodec("mulaw");
        case 8:
            return FindTalkCodec(g726Lsb ? "g726le" : "g726");
        case 26:
            return FindTalkCodec(imaDvi ? "imadvi" : "ima");
        default:
            return nullptr;
    }
}

std::string TalkCodecNames() {
    std::string names;
    for (const TalkCodec& c : kCodecs) {
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    }
    return names;
}

void SwapImaLayout(uint8_t* block, size_t size) {
    // A block shorter than its header is left untouched.
    if (size < kImaHeaderBytes) {
        return;
    }
    std::swap(block[0], block[1]);
    for (size_t i = kImaHeaderBytes; i < size; ++i) {
        // Rotating a byte by four swaps its nibbles, so 0x3A becomes 0xA3.
        block[i] = uint8_t(block[i] << 4 | block[i] >> 4);
    }
}

}  // namespace mediasim
