/*
 * Loads an audio file once for each pair of file name and frame size, cuts it into whole frames
 * and caches the clip in a process-wide map under one mutex. Later calls with the same pair get
 * the same shared clip. A failure is not cached, so the file is read again on the next call.
 */
#include "AudioClip.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace mediasim {

namespace {

std::mutex g_lock;
std::map<std::string, std::shared_ptr<const AudioClip>> g_clips;

}  // namespace

std::shared_ptr<const AudioClip> GetAudioClip(const AudioSource& audio, std::string& error) {
    const std::string key = audio.file + " " + std::to_string(audio.frameBytes);
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_clips.find(key);
    if (it != g_clips.end()) {
        return it->second;
    }
    std::ifstream in(audio.file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto clip = std::make_shared<AudioClip>();
    const size_t size = size_t(audio.frameBytes);
    // Any partial frame at the end is dropped: 1000 bytes with 320-byte frames give 3 frames and
    // lose 40 bytes. A frame size of 0 gives no frames, so the call fails.
    for (size_t off = 0; size > 0 && off + size <= bytes.size(); off += size) {
        clip->frames.emplace_back(bytes.begin() + std::ptrdiff_t(off), bytes.begin() + std::ptrdiff_t(off + size));
    }
    if (clip->frames.empty()) {
        error = "audio file " + audio.file + " holds no whole frame of " + std::to_string(size) + " bytes";
        return nullptr;
    }
    g_clips[key] = clip;
    return clip;
}

}  // namespace mediasim
