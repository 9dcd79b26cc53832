// Sound output and input (the wave-out and wave-in stand-in): the default
// playback or capture device in one format only, 8000 Hz, 16-bit signed
// samples in host byte order, one channel.
//
// The model is that of a wave device with a fixed set of buffers. The caller
// fills a buffer and queues it; the device plays (or fills) the queued buffers
// in order and hands each one back through the buffer procedure on the device's
// own thread, where the caller may fill it and queue it again. A playback
// device with nothing queued plays silence; a capture device with nothing
// queued drops what it records. Tests select SDL's "disk" or "dummy" driver
// through SDL_AUDIODRIVER before the first device is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

inline constexpr int kAudioSampleRate = 8000;
inline constexpr int kAudioBytesPerSample = 2;
inline constexpr int kAudioMaxBuffers = 64;

// Why a device could not be opened.
enum class AudioError {
    kNone = 0,
    kSystem = 1,     // the audio system cannot start (no driver)
    kDevice = 2,     // no device of that kind could be opened
    kArguments = 3,  // buffer count or size out of range
};

class AudioDevice {
public:
    enum class Kind { kPlayback, kCapture };

    // A buffer comes back: played (playback; bytes is what was queued) or
    // filled (capture; bytes is the buffer size). Runs on the device's thread.
    // It may fill the buffer and Queue it again; it must not Start, Stop,
    // Reset or Close its own device, and must not wait for a thread that is
    // doing so.
    using BufferProc = void (*)(void* user, int index, uint8_t* data, size_t bytes);

    // Opens the default device of that kind with `count` buffers (1 to
    // kAudioMaxBuffers) of `bytes` bytes each (even, 2 to 65536). The device
    // starts stopped and with no buffer queued. Null on failure, with the
    // reason in *error and the system's text in *text (either may be null).
    static std::unique_ptr<AudioDevice> Open(Kind kind, int count, size_t bytes, BufferProc proc, void* user,
                                             AudioError* error = nullptr, std::string* text = nullptr);

    // Closes the device.
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    Kind kind() const;
    int BufferCount() const;
    size_t BufferBytes() const;
    // The memory of buffer `index` (null for a bad index). The caller writes it
    // only while the buffer is not queued.
    uint8_t* Buffer(int index);

    // Hands buffer `index` to the device: playback plays its first `bytes`
    // bytes after the buffers queued before it; capture fills it whole (bytes
    // is ignored). False for a bad index or size, a buffer already queued, or
    // a closed device.
    bool Queue(int index, size_t bytes);
    // Buffers queued and not yet handed back.
    int QueuedCount() const;

    // Start, Stop, Reset and Close of one device are called from one thread
    // at a time; Queue from any thread.

    // Playback plays, capture records.
    void Start();
    // Playback plays silence and keeps its queued buffers; capture stops.
    void Stop();
    // Takes every queued buffer back without calling the procedure (each is
    // the caller's again) and waits for a procedure call that is running.
    void Reset();
    // Stops the device for good and waits for a running procedure call; no
    // call happens afterwards. Safe to repeat.
    void Close();

private:
    struct Impl;
    explicit AudioDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
