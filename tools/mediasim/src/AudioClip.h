// Encoded audio frames of a fixed size cut from a file, loaded once and
// shared by the sessions that send them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"

namespace mediasim {

struct AudioClip {
    std::vector<std::vector<uint8_t>> frames;  // repeated in turn
};

// Null with a reason in error when the file holds no whole frame.
std::shared_ptr<const AudioClip> GetAudioClip(const AudioSource& audio, std::string& error);

}  // namespace mediasim
