// The WAV files of a talk or listening session: the device's audio into
// "<base>d.wav", the PC's microphone into "<base>p.wav".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "MediaDataHandler.h"

class AudioFileRecorder {
public:
    AudioFileRecorder() = default;
    virtual ~AudioFileRecorder();
    AudioFileRecorder(const AudioFileRecorder&) = delete;
    AudioFileRecorder& operator=(const AudioFileRecorder&) = delete;

    // Ends any open files, then creates both files from the base path (a final
    // ".wav" in any case is dropped). 0, or 0x8002001F with neither file open.
    uint32_t Create(const std::string& base);
    // An audio frame of the device, and one of the microphone; nothing while closed.
    void InputDevice(const MediaFrameRecord& frame);
    void InputLocal(const MediaFrameRecord& frame);
    // Ends both files; a write in progress finishes first.
    void Close();
    bool IsOpen() const;

    // The two file names of a base path.
    static std::string DeviceFile(const std::string& base);
    static std::string LocalFile(const std::string& base);

private:
    void CloseLocked();

    mutable std::mutex m_Lock;
    void* m_hDevice = nullptr;
    void* m_hLocal = nullptr;
};
