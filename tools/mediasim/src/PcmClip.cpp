/*
 * Builds 8 kHz 16-bit sample clips for talk audio, either one second of sine tone or the samples
 * of a WAV file. The clips are cached under a key text in a process-wide map behind a mutex, so
 * each distinct tone or file is made once and the same shared clip goes to every later caller.
 * ReadWav walks the RIFF chunks, needs the format chunk before the data, and stops at the first
 * data chunk.
 */
#include "PcmClip.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "TalkCodec.h"

namespace mediasim {

namespace {

constexpr uint16_t kWavPcm = 1;
constexpr uint16_t kWavBits = 16;

// g_lock guards g_clips; entries are never removed, and a failed load is not stored, so a later
// call tries again.
std::mutex g_lock;
std::map<std::string, std::shared_ptr<const PcmClip>> g_clips;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The samples of a RIFF WAVE file of 8 kHz mono 16-bit PCM.
bool ReadWav(const std::string& path, std::vector<int16_t>& samples, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read talk audio file " + path;
        return false;
    }
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The RIFF size field at offset 4 is not checked.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        error = "talk audio file " + path + " is not a RIFF WAVE file";
        return false;
    }
    bool formatSeen = false;
    // Each chunk is a 4-byte id, a 4-byte little-endian size and its body; the walk stops when
    // fewer than 8 bytes remain.
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint8_t* chunk = b.data() + at;
        const size_t size = Le32(chunk + 4);
        const size_t body = at + 8;
        // Comparing against the bytes left instead of adding body + size keeps the check from
        // overflowing.
        if (size > b.size() - body) {
            error = "talk audio file " + path + " has a chunk that runs past its end";
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                error = "talk audio file " + path + " has a short format chunk";
                return false;
            }
            const uint8_t* f = b.data() + body;
            // Checked: format tag at 0, channels at 2, sample rate at 4, bits at 14; byte rate and
            // block align are not.
            if (Le16(f) != kWavPcm || Le16(f + 2) != 1 || Le32(f + 4) != uint32_t(kTalkSampleRate) ||
                Le16(f + 14) != kWavBits) {
                error = "talk audio file " + path + " is not 8 kHz mono 16-bit PCM (format " +
                        std::to_string(Le16(f)) + ", " + std::to_string(Le16(f + 2)) + " channels, " +
                        std::to_string(Le32(f + 4)) + " Hz, " + std::to_string(Le16(f + 14)) + " bits)";
                return false;
            }
            formatSeen = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatSeen) {
                error = "talk audio file " + path + " has its data before its format";
                return false;
            }
            // An odd last byte is ignored.
            for (size_t i = 0; i + 1 < size; i += 2) {
                samples.push_back(int16_t(Le16(b.data() + body + i)));
            }
            if (samples.empty()) {
                error = "talk audio file " + path + " holds no sample";
                return false;
            }
            return true;
        }
        // A chunk at 12 of size 17 puts the next one at 12 + 8 + 17 + 1 = 38.
        at = body + size + (size & 1);  // chunks are padded to even lengths
    }
    error = "talk audio file " + path + " has no data chunk";
    return false;
}

}  // namespace

std::shared_ptr<const PcmClip> GetPcmClip(const TalkAudio& audio, std::string& error) {
    // Tones share a clip by frequency and peak, files by path text, so two paths to the same file
    // load it twice.
    const std::string key = audio.file.empty() ? "tone " + std::to_string(audio.toneHz) + " Hz peak " +
                                                     std::to_string(audio.peak)
                                               : "file " + audio.file;
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_clips.find(key);
    if (it != g_clips.end()) {
        return it->second;
    }
    auto clip = std::make_shared<PcmClip>();
    clip->what = key;
    if (audio.file.empty()) {
        // One second of samples: an integer frequency fits whole periods, so At's wrap joins
        // without a jump.
        clip->samples.resize(size_t(kTalkSampleRate));
        for (size_t i = 0; i < clip->samples.size(); ++i) {
            const double phase = 2.0 * M_PI * double(audio.toneHz) * double(i) / kTalkSampleRate;
            // At the 8 kHz rate, 1000 Hz at sample 2 gives phase 2π·1000·2/8000 = π/2, so the
            // sample is the full peak.
            clip->samples[i] = int16_t(std::lround(double(audio.peak) * std::sin(phase)));
        }
    } else if (!ReadWav(audio.file, clip->samples, error)) {
        // Nothing is cached on failure.
        return nullptr;
    }
    g_clips[key] = clip;
    return clip;
}

}  // namespace mediasim
