/*
 * Writes a session's two audio streams into a pair of WAV files named from one base path. One
 * mutex guards both handles, so frames from the two input paths and a Close from another thread
 * never meet a handle being ended. Create comes first; the inputs do nothing until it succeeds,
 * and Close or destruction ends both files.
 */
#include "AudioFileRecorder.h"

#include <cctype>

#include "wavtape.h"

namespace {

constexpr uint32_t kFileCreate = 0x8002001Fu;

// Drops a final ".wav" compared without case, so "rec.WAV" gives "rec" and the files "recd.wav"
// and "recp.wav"; a base shorter than four characters or with another ending comes back unchanged.
std::string WithoutWav(const std::string& base) {
    static const char kExt[] = ".wav";
    const size_t n = sizeof kExt - 1;
    if (base.size() >= n) {
        bool same = true;
        for (size_t i = 0; i < n; ++i) {
            same = same && std::tolower(static_cast<unsigned char>(base[base.size() - n + i])) == kExt[i];
        }
        if (same) {
            return base.substr(0, base.size() - n);
        }
    }
    return base;
}

}  // namespace

AudioFileRecorder::~AudioFileRecorder() { Close(); }

std::string AudioFileRecorder::DeviceFile(const std::string& base) { return WithoutWav(base) + "d.wav"; }

std::string AudioFileRecorder::LocalFile(const std::string& base) { return WithoutWav(base) + "p.wav"; }

uint32_t AudioFileRecorder::Create(const std::string& base) {
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked();
    m_hDevice = pcmr_Create(DeviceFile(base).c_str());
    // The microphone file is tried only when the device file was made, and any failure closes
    // both, so the pair is open together or not at all and IsOpen need only look at the device
    // handle.
    m_hLocal = m_hDevice != nullptr ? pcmr_Create(LocalFile(base).c_str()) : nullptr;
    if (m_hLocal == nullptr) {
        CloseLocked();
        return kFileCreate;
    }
    return 0;
}

void AudioFileRecorder::InputDevice(const MediaFrameRecord& frame) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_hDevice != nullptr) {
        pcmr_InputStream(m_hDevice, &frame);  // a frame it cannot convert is left out
    }
}

void AudioFileRecorder::InputLocal(const MediaFrameRecord& frame) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_hLocal != nullptr) {
        pcmr_InputStream(m_hLocal, &frame);
    }
}

void AudioFileRecorder::Close() {
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked();
}

bool AudioFileRecorder::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_hDevice != nullptr;
}

void AudioFileRecorder::CloseLocked() {
    if (m_hDevice != nullptr) {
        pcmr_End(m_hDevice);
        m_hDevice = nullptr;
    }
    if (m_hLocal != nullptr) {
        pcmr_End(m_hLocal);
        m_hLocal = nullptr;
    }
}
