// The engine's copy of the base configuration, and the gain rule shared by
// playback and talk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdkrecords.h"

class CSystems {
public:
    virtual ~CSystems() = default;

    // Replaces the process-wide copy.
    static void SetConfig(const OCX_BASECONFIG& config);
    // A copy of it: readers on the audio threads never see half an update.
    static OCX_BASECONFIG Config();
};

// Factor for a gain byte: none (1) up to 0, g + 1 for 1..8, 9 above.
int GainFactor(int8_t gain);

// Multiplies the samples by the factor of the gain byte, clamped to
// [-32767, 32767]; a gain of 0 or less leaves them as they are.
void ApplyGain(int16_t* samples, size_t count, int8_t gain);

// Scales the samples by level / 65535 (the device volume).
void ApplyLevel(int16_t* samples, size_t count, uint32_t level);
