// Measuring a sine tone in 16-bit samples: its frequency (the strongest in a
// band, by a least-squares fit), its peak and the ratio of its power to all
// else (what a codec added), for tests that send or receive audio.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ToneMeasure {
    double hz = 0;
    double peak = 0;    // amplitude of the fitted sine
    double snrDb = 0;   // its power over that of the rest
};

// The fitted sine at hz: amplitude, and the power left when it and the mean
// are taken away.
inline void FitTone(const std::vector<int16_t>& pcm, double rate, double hz, double& amplitude, double& residual) {
    const size_t n = pcm.size();
    double mean = 0;
    for (int16_t s : pcm) {
        mean += s;
    }
    mean /= double(n);
    double c = 0;
    double s = 0;
    const double w = 2.0 * M_PI * hz / rate;
    for (size_t i = 0; i < n; ++i) {
        c += (pcm[i] - mean) * std::cos(w * double(i));
        s += (pcm[i] - mean) * std::sin(w * double(i));
    }
    c *= 2.0 / double(n);
    s *= 2.0 / double(n);
    amplitude = std::hypot(c, s);
    residual = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = pcm[i] - mean - c * std::cos(w * double(i)) - s * std::sin(w * double(i));
        residual += e * e;
    }
    residual /= double(n);
}

// The tone between lowHz and highHz: a 1 Hz grid, then 0.01 Hz around the best.
inline ToneMeasure MeasureTone(const std::vector<int16_t>& pcm, double rate, double lowHz, double highHz) {
    ToneMeasure m;
    if (pcm.size() < 16) {
        return m;
    }
    double best = -1;
    double residual = 0;
    auto consider = [&](double hz) {
        double a = 0;
        double r = 0;
        FitTone(pcm, rate, hz, a, r);
        if (a > best) {
            best = a;
            residual = r;
            m.hz = hz;
        }
    };
    for (double hz = lowHz; hz <= highHz; hz += 1.0) {
        consider(hz);
    }
    const double coarse = m.hz;
    for (double hz = coarse - 1.0; hz <= coarse + 1.0; hz += 0.01) {
        consider(hz);
    }
    m.peak = best;
    m.snrDb = residual > 0 ? 10.0 * std::log10(best * best / 2.0 / residual) : 200.0;
    return m;
}

inline std::string Describe(const ToneMeasure& m) {
    char text[128];
    std::snprintf(text, sizeof text, "%.2f Hz, peak %.0f, SNR %.1f dB", m.hz, m.peak, m.snrDb);
    return text;
}

}  // namespace testsupport
