/*
 * Builds and caches the H.264 clips that device streams send. GetVideoClip turns a stream config
 * into a text key: the file path for an "h264" file, or every pattern setting plus the channel for
 * the test pattern. It returns the clip already cached under that key, or makes one under a single
 * global lock, either by reading the whole file and splitting it into access units or by encoding
 * the pattern. A clip that fails to load is never cached, so a later call tries again and reports
 * its own error.
 */
#include "VideoClip.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "AccessUnits.h"
#include "PatternEncoder.h"

namespace mediasim {

namespace {

// Held across the whole load or encode, so two sessions asking for the same key never build it
// twice.
std::mutex g_lock;
// Entries are never removed, so a clip lives until the process exits even when no session holds
// it.
std::map<std::string, std::shared_ptr<const VideoClip>> g_clips;

}  // namespace

std::shared_ptr<const VideoClip> GetVideoClip(const StreamConfig& stream, int channel, std::string& error) {
    std::string key;
    PatternSpec spec;
    if (!stream.h264.empty()) {
        // The channel is left out of a file key, so every channel shares one clip of the same
        // file.
        key = "file " + stream.h264;
    } else {
        spec.width = int(stream.width);
        spec.height = int(stream.height);
        spec.fps = int(stream.fps);
        spec.gop = int(stream.gop);
        spec.frames = int(stream.patternFrames);
        spec.channel = channel;
        // Every setting is in the key, so the same 640x480 pattern for channel 1 and for channel 2
        // gives two clips.
        key = "pattern " + std::to_string(spec.width) + "x" + std::to_string(spec.height) + " fps " +
              std::to_string(spec.fps) + " gop " + std::to_string(spec.gop) + " frames " +
              std::to_string(spec.frames) + " channel " + std::to_string(channel);
    }
    // Sessions that need a clip being made wait for it; encoding is cheap
    // next to a test's time bounds.
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_clips.find(key);
    if (it != g_clips.end()) {
        return it->second;
    }
    auto clip = std::make_shared<VideoClip>();
    clip->what = key;
    if (!stream.h264.empty()) {
        std::ifstream in(stream.h264, std::ios::binary);
        if (!in) {
            error = "cannot read H.264 file " + stream.h264;
            return nullptr;
        }
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!SplitAccessUnits(bytes, clip->frames, error)) {
            // The splitter's reason gets the file path in front of it.
            error = stream.h264 + ": " + error;
            return nullptr;
        }
    } else if (!EncodePattern(spec, clip->frames, error)) {
        return nullptr;
    }
    g_clips[key] = clip;
    return clip;
}

}  // namespace mediasim
