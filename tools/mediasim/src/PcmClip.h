// The sound of the device's audio: a tone or a WAV file as 8 kHz samples,
// made once and shared by the sessions that send it, each encoding it in
// its own codec.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"

namespace mediasim {

struct PcmClip {
    std::vector<int16_t> samples;  // repeated in turn
    std::string what;              // for log lines

    // Sample i of the endless repetition; i may be negative.
    int16_t At(int64_t i) const {
        const int64_t n = int64_t(samples.size());
        return samples[size_t((i % n + n) % n)];
    }
};

// The tone (one second: a whole number of periods of any integer frequency)
// or the file (8 kHz mono 16-bit PCM WAV). Null with a reason in error.
std::shared_ptr<const PcmClip> GetPcmClip(const TalkAudio& audio, std::string& error);

}  // namespace mediasim
