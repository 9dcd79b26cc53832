/*
 * Builds and checks the voice-engine frame around audio codes. Wrap writes the two marker bytes,
 * the count of 16-bit code words and the caller's counter, then the codes, rounding an odd count
 * up with a zero byte. Unwrap checks the markers, a non-zero word count, that the frame fits the
 * payload and that anything after it is at most kMaxPadding zero bytes. It then reports where the
 * codes lie instead of copying them.
 */
#include "VoiceFrame.h"

#include <algorithm>
#include <cstdio>

namespace mediasim {

namespace {

constexpr uint8_t kMark0 = 0x00;
constexpr uint8_t kMark1 = 0x01;
// The word count travels in one header byte, so 255 is the most a frame can say.
constexpr size_t kMaxWords = 255;

}  // namespace

std::vector<uint8_t> VoiceFrame::Wrap(const std::vector<uint8_t>& codes, uint8_t counter) {
    // Example: 5 code bytes give 3 words (6 bytes, the last one zero), while more than 510 code
    // bytes are cut to 255 words.
    const size_t words = std::min((codes.size() + 1) / 2, kMaxWords);
    std::vector<uint8_t> frame(kHeaderBytes + words * 2, 0);
    frame[0] = kMark0;
    frame[1] = kMark1;
    frame[2] = uint8_t(words);
    frame[3] = counter;
    // Code bytes beyond the capped word count are dropped, and an odd tail keeps the zero the
    // vector was filled with.
    std::copy_n(codes.begin(), std::min(codes.size(), words * 2), frame.begin() + kHeaderBytes);
    return frame;
}

bool VoiceFrame::Unwrap(const uint8_t* payload, size_t size, size_t& codesAt, size_t& codesSize, uint8_t& counter,
                        std::string& problem) {
    if (size < kHeaderBytes) {
        problem = "payload of " + std::to_string(size) + " bytes is shorter than a voice-engine header";
        return false;
    }
    if (payload[0] != kMark0 || payload[1] != kMark1) {
        char text[96];
        std::snprintf(text, sizeof text, "voice-engine header starts %02X %02X, expected 00 01", payload[0],
                      payload[1]);
        problem = text;
        return false;
    }
    const size_t words = payload[2];
    counter = payload[3];
    const size_t frame = kHeaderBytes + words * 2;
    // A zero count is refused even though its header alone would fit.
    if (words == 0) {
        problem = "voice-engine frame of no codes";
        return false;
    }
    if (frame > size) {
        problem = "voice-engine frame of " + std::to_string(words) + " words runs past the payload of " +
                  std::to_string(size) + " bytes";
        return false;
    }
    // Example: 3 words make a 10-byte frame, so a 16-byte payload passes only if its last 6 bytes
    // are zero, and an 18-byte payload fails with 8 extra bytes.
    if (size - frame > kMaxPadding ||
        !std::all_of(payload + frame, payload + size, [](uint8_t b) { return b == 0; })) {
        problem = "voice-engine frame of " + std::to_string(words) + " words is followed by " +
                  std::to_string(size - frame) + " bytes that are not zero padding of up to " +
                  std::to_string(kMaxPadding);
        return false;
    }
    // The offset is from the start of payload; the header is always 4 bytes, so the codes start
    // there.
    codesAt = kHeaderBytes;
    codesSize = words * 2;
    return true;
}

}  // namespace mediasim
