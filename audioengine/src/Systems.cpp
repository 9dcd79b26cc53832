/*
 * Holds one process-wide OCX_BASECONFIG behind a mutex, written and read as whole copies, and the
 * sample gain and level scaling used on PCM.
 */
#include "Systems.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex& ConfigMutex() {
    // Never deleted, so it outlives static destruction at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Talk frames are padded unless the configuration says otherwise.
OCX_BASECONFIG InitialConfig() {
    OCX_BASECONFIG c{};
    c.bAudioOutP8 = 1;
    return c;
}

OCX_BASECONFIG& Stored() {
    static OCX_BASECONFIG* c = new OCX_BASECONFIG(InitialConfig());
    return *c;
}

}  // namespace

void CSystems::SetConfig(const OCX_BASECONFIG& config) {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    Stored() = config;
}

OCX_BASECONFIG CSystems::Config() {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    return Stored();
}

int GainFactor(int8_t gain) {
    if (gain <= 0) {
        return 1;
    }
    // Gain 3 gives factor 4; gain 20 gives 9.
    return gain <= 8 ? gain + 1 : 9;
}

void ApplyGain(int16_t* samples, size_t count, int8_t gain) {
    const int factor = GainFactor(gain);
    if (factor == 1) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // For example, 10000 × 4 clamps to 32767.
        samples[i] = int16_t(std::clamp(int32_t(samples[i]) * factor, -32767, 32767));
    }
}

void ApplyLevel(int16_t* samples, size_t count, uint32_t level) {
    if (level >= 65535) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // Truncates toward zero: level 32768 turns 1000 into 500.
        samples[i] = int16_t(int32_t(samples[i]) * int32_t(level) / 65535);
    }
}
