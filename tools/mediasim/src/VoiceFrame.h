// The voice-engine frame that carries audio codes in the dated formats and
// stdsp, both ways: {0x00, 0x01, n, counter}, then n 16-bit words of codes.
// stdsc carries the codes alone (its receivers add the header themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mediasim {

class VoiceFrame {
public:
    static constexpr size_t kHeaderBytes = 4;
    // Senders may pad a frame with zero bytes to a multiple of eight.
    static constexpr size_t kMaxPadding = 7;

    // The frame of the codes; an odd count gets one zero byte.
    static std::vector<uint8_t> Wrap(const std::vector<uint8_t>& codes, uint8_t counter);

    // Where the codes lie in a payload that holds one frame and perhaps its
    // padding. False with a reason in problem.
    static bool Unwrap(const uint8_t* payload, size_t size, size_t& codesAt, size_t& codesSize, uint8_t& counter,
                       std::string& problem);
};

}  // namespace mediasim
