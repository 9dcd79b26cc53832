// Helpers for the audio tests: test tones, raw sample files, running ffmpeg
// and sox, and comparing two PCM signals.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace audiotools {

// A 1 kHz tone at 8 kHz whose amplitude rises from a tenth to full over the
// first half and stays there, so the ADPCM step sizes have to adapt.
inline std::vector<int16_t> Tone(int samples, double peak = 12000.0, double frequency = 1000.0) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < samples; ++i) {
        const double rise = std::min(1.0, 0.1 + 0.9 * (2.0 * i / samples));
        out[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lround(peak * rise * std::sin(2.0 * pi * frequency * i / 8000.0)));
    }
    return out;
}

// A 1 kHz tone of constant amplitude.
inline std::vector<int16_t> SteadyTone(int samples, double peak = 8000.0, double frequency = 1000.0) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < samples; ++i) {
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(peak * std::sin(2.0 * pi * frequency * i / 8000.0 + 0.3)));
    }
    return out;
}

// Normalised cross-correlation of two signals from sample `from` on (1: same shape).
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from = 0) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = from; i < std::min(a.size(), b.size()); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Energy of b over energy of a from sample `from` on, in dB.
inline double LevelDifferenceDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from = 0) {
    double aa = 0.0, bb = 0.0;
    for (size_t i = from; i < std::min(a.size(), b.size()); ++i) {
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return 10.0 * std::log10(bb / aa);
}

// Gaussian noise (standard deviation sigma), the same on every run.
inline std::vector<int16_t> Noise(int samples, double sigma = 3000.0, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (int16_t& v : out) {
        v = static_cast<int16_t>(std::clamp(std::lround(normal(random)), -32768L, 32767L));
    }
    return out;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<int16_t> ReadS16(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

inline void WriteS16(const std::string& path, const std::vector<int16_t>& samples) {
    WriteBytes(path, samples.data(), samples.size() * 2);
}

// Runs a shell command with its output in logPath; true when it exits 0.
inline bool Run(const std::string& command, const std::string& logPath) {
    const std::string line = command + " >" + logPath + " 2>&1";
    return std::system(line.c_str()) == 0;
}

// The first line a command prints, trailing white space removed.
inline std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text += buffer;
        }
        pclose(pipe);
    }
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

inline bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// How far a signal lies from a reference of the same length.
struct Difference {
    int maxAbs = 0;        // largest sample difference
    double snrDb = 0.0;    // reference energy over difference energy, in dB (999 when equal)
    size_t compared = 0;
};

inline Difference Compare(const std::vector<int16_t>& reference, const std::vector<int16_t>& signal) {
    Difference d;
    d.compared = std::min(reference.size(), signal.size());
    double signalEnergy = 0.0;
    double noiseEnergy = 0.0;
    for (size_t i = 0; i < d.compared; ++i) {
        const int diff = int(signal[i]) - int(reference[i]);
        d.maxAbs = std::max(d.maxAbs, std::abs(diff));
        signalEnergy += double(reference[i]) * reference[i];
        noiseEnergy += double(diff) * diff;
    }
    d.snrDb = noiseEnergy == 0.0 ? 999.0 : 10.0 * std::log10(signalEnergy / noiseEnergy);
    return d;
}

inline void PutLe16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}

inline void PutLe32(std::string& s, uint32_t v) {
    PutLe16(s, uint16_t(v & 0xFFFF));
    PutLe16(s, uint16_t(v >> 16));
}

// A WAV file of Microsoft IMA ADPCM blocks (mono, 8 kHz) of blockAlign bytes each,
// each block holding 2 * (blockAlign - 4) + 1 samples.
inline std::string ImaWav(const std::string& blocks, int blockAlign) {
    const uint32_t perBlock = uint32_t(2 * (blockAlign - 4) + 1);
    std::string s = "RIFF";
    PutLe32(s, uint32_t(4 + 28 + 8 + blocks.size()));
    s += "WAVEfmt ";
    PutLe32(s, 20);
    PutLe16(s, 0x11);  // IMA ADPCM
    PutLe16(s, 1);
    PutLe32(s, 8000);
    PutLe32(s, uint32_t(8000ull * blockAlign / perBlock));
    PutLe16(s, uint16_t(blockAlign));
    PutLe16(s, 4);
    PutLe16(s, 2);
    PutLe16(s, uint16_t(perBlock));
    s += "data";
    PutLe32(s, uint32_t(blocks.size()));
    return s + blocks;
}

// The bytes of the "data" chunk of a RIFF WAVE file; empty when there is none.
inline std::string WavData(const std::string& file) {
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        uint32_t size;
        std::memcpy(&size, file.data() + pos + 4, 4);
        if (file.compare(pos, 4, "data") == 0) {
            return file.substr(pos + 8, std::min<size_t>(size, file.size() - pos - 8));
        }
        pos += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace audiotools
