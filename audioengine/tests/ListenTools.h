// Listening to what the engine plays and encodes: SDL's disk driver set up
// for a test, frames of a tone, and measures of a signal (frequency by
// Goertzel and zero crossings, level).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"
#include "voiceengine.h"

namespace listentools {

constexpr int kRate = 8000;
constexpr int kFrameSamples = 320;  // 40 ms
constexpr size_t kFrameBytes = 640;

// SDL reads the driver when its audio starts (the first device of the
// process) and the file names at each open. The delay makes the disk driver
// run four times faster than real time.
inline void UseDiskAudio(const std::string& played, const std::string& microphone) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "10", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", microphone.c_str(), 1);
}

// Starts off zero so that its first sample is already heard.
inline std::vector<int16_t> Tone(int samples, double peak, double frequency = 1000.0) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < samples; ++i) {
        out[size_t(i)] = int16_t(std::lround(peak * std::sin(2.0 * pi * frequency * i / kRate + 0.3)));
    }
    return out;
}

// Voice-engine frames of 320 samples each in a mode.
inline std::vector<std::vector<uint8_t>> Encode(short mode, const std::vector<int16_t>& pcm) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, mode), 0);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
        std::vector<uint8_t> f(HI_VOICE_MAX_FRAME_BYTES);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, pcm.data() + at, f.data(), kFrameSamples), 0);
        f.resize(size_t(HI_VOICE_FrameBytes(f.data())));
        frames.push_back(f);
    }
    return frames;
}

// Our own decoding of voice-engine frames, one state for the stream.
inline std::vector<int16_t> Decode(short mode, const std::vector<std::vector<uint8_t>>& frames) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_DecReset(&state, mode), 0);
    std::vector<int16_t> out;
    for (const auto& f : frames) {
        std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
        short count = 0;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, f.data(), pcm.data(), &count), 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + count);
    }
    return out;
}

inline std::vector<int16_t> Samples(const std::string& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

inline std::vector<int16_t> ReadSamples(const std::string& path) {
    return Samples(testsupport::readFile(path));
}

// Index of the first sample louder than threshold; size() when none is.
inline size_t FirstSound(const std::vector<int16_t>& s, int threshold = 64) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > threshold) {
            return i;
        }
    }
    return s.size();
}

inline std::vector<int16_t> Slice(const std::vector<int16_t>& s, size_t from, size_t count) {
    if (from >= s.size()) {
        return {};
    }
    return std::vector<int16_t>(s.begin() + long(from), s.begin() + long(std::min(s.size(), from + count)));
}

inline double Rms(const std::vector<int16_t>& s) {
    double sum = 0.0;
    for (int16_t v : s) {
        sum += double(v) * v;
    }
    return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

// Power of the signal at one frequency (Goertzel), per sample.
inline double Goertzel(const std::vector<int16_t>& s, double frequency) {
    const double w = 2.0 * std::acos(-1.0) * frequency / kRate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (int16_t v : s) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return s.empty() ? 0.0 : power / double(s.size());
}

// Sign changes per second.
inline double ZeroCrossingsPerSecond(const std::vector<int16_t>& s) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) {
            ++crossings;
        }
    }
    return s.size() < 2 ? 0.0 : crossings * double(kRate) / double(s.size() - 1);
}

// What the tone checks measured.
struct ToneMeasure {
    double crossingsPerSecond = 0.0;  // 2000 for a 1 kHz tone
    double dominanceDb = 0.0;         // 1 kHz power over the strongest of the other bins
    double rms = 0.0;
};

inline ToneMeasure MeasureTone(const std::vector<int16_t>& s) {
    ToneMeasure m;
    m.crossingsPerSecond = ZeroCrossingsPerSecond(s);
    double other = 1e-9;
    for (double f : {250.0, 500.0, 750.0, 1250.0, 1500.0, 2000.0, 3000.0}) {
        other = std::max(other, Goertzel(s, f));
    }
    m.dominanceDb = 10.0 * std::log10(std::max(Goertzel(s, 1000.0), 1e-9) / other);
    m.rms = Rms(s);
    return m;
}

// A 1 kHz tone: crossings within 1 % of 2000 per second and the 1 kHz bin
// at least 30 dB above the others.
inline void ExpectOneKilohertz(const std::vector<int16_t>& s, const char* what) {
    const ToneMeasure m = MeasureTone(s);
    std::printf("[ measure  ] %s: %zu samples, %.1f crossings/s, 1 kHz %.1f dB above other bins, rms %.0f\n", what,
                s.size(), m.crossingsPerSecond, m.dominanceDb, m.rms);
    EXPECT_NEAR(m.crossingsPerSecond, 2000.0, 20.0) << what;
    EXPECT_GE(m.dominanceDb, 30.0) << what;
}

}  // namespace listentools
