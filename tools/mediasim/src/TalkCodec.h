// The audio codecs of talk, listen and broadcast sessions: their names, the
// codec byte of the device headers, the libavcodec coder of each and the
// layout of its codes. Every session's audio is 8 kHz mono in 40 ms frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mediasim {

inline constexpr int kTalkSampleRate = 8000;
inline constexpr int kTalkFrameMs = 40;
inline constexpr int kTalkFrameSamples = kTalkSampleRate * kTalkFrameMs / 1000;  // 320
// An IMA ADPCM block: {predictor, step index, 0}, then 4-bit codes.
inline constexpr size_t kImaHeaderBytes = 4;

enum class TalkCodecKind { kG711, kG726, kIma };

struct TalkCodec {
    const char* name;      // as the config names it
    uint8_t wire;          // codec byte of the device headers
    TalkCodecKind kind;
    const char* coder;     // libavcodec's encoder and decoder of that name
    bool dvi;              // IMA in the DVI4 layout: big-endian predictor, first sample in the high nibble
    size_t frameBytes;     // codes of one 40 ms frame
};

// Null for a name that is not in the table.
const TalkCodec* FindTalkCodec(const std::string& name);
// The codec a codec byte stands for, in the variants chosen for 8 (G.726
// bit order) and 26 (IMA layout); null for any other byte.
const TalkCodec* TalkCodecForWire(uint8_t wire, bool g726Lsb, bool imaDvi);
// "alaw, mulaw, ..." for error messages.
std::string TalkCodecNames();

// Turns an IMA block of one layout into the other (DVI4 <-> WAV): swaps the
// predictor's bytes and the nibbles of every code byte. Its own inverse.
void SwapImaLayout(uint8_t* block, size_t size);

}  // namespace mediasim
