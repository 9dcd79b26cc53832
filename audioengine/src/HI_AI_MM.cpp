/*
 * Captures the microphone into ten 640-byte buffers and turns each returned buffer into a talk
 * frame: the PCM is copied, the gain is applied, and the frame is encoded after an 8-byte header,
 * padded, and handed to the callback. m_bRunning, guarded by m_cri, is the state both threads
 * share. Start sets it before the device starts. Stop clears it, waits for the capture thread to
 * signal that it has seen the change, then closes the device. The tag is written once per Start;
 * the two lengths are rewritten for every frame.
 */
#include "HI_AI_MM.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "EngineLog.h"
#include "Systems.h"
#include "common/AutoCri.h"
#include "platform/DebugSink.h"

namespace {

constexpr char kTag[4] = {'0', '3', 'w', 'b'};

// Low byte first: 200 is stored as C8 00.
void PutLe16(uint8_t* at, int value) {
    at[0] = uint8_t(value & 0xFF);
    at[1] = uint8_t((value >> 8) & 0xFF);
}

}  // namespace

CHI_AI_MM::CHI_AI_MM() = default;

CHI_AI_MM::~CHI_AI_MM() {
    Stop();
}

bool CHI_AI_MM::Start(RM_TalkCallback callback, void* user) {
    // The configuration is read at each Start, so the codec follows the current AudioEncFormat.
    const OCX_BASECONFIG config = CSystems::Config();
    m_codec.Reset(CHI_AENC_G726::ModeFor(config.nAudioEncFormat));
    if (!m_pOutput) {
        m_pOutput.reset(new (std::nothrow) uint8_t[kOutputBytes]);
        if (!m_pOutput) {
            return false;
        }
    }
    std::memcpy(m_pOutput.get(), kTag, sizeof kTag);
    if (callback == nullptr) {
        return false;
    }
    // A Start on an encoder that is already running only replaces the callback and the user.
    m_pCallback = callback;
    m_pUser = user;
    {
        CAutoCri lock(&m_cri);
        if (m_bRunning) {
            return true;
        }
    }
    platform::AudioError error = platform::AudioError::kNone;
    std::string text;
    m_pDevice = platform::AudioDevice::Open(platform::AudioDevice::Kind::kCapture, kBuffers, kBufferBytes,
                                            &CHI_AI_MM::CaptureProc, this, &error, &text);
    // Keeps the platform's error number from the last open attempt.
    m_nLastResult = int32_t(error);
    if (!m_pDevice) {
        platform::DebugPrintfA("talk capture cannot open: %s\n", text.c_str());
        return false;
    }
    m_bOpen = true;
    for (int i = 0; i < kBuffers; ++i) {
        m_pDevice->Queue(i, kBufferBytes);
    }
    {
        // Running before the first buffer can come back.
        CAutoCri lock(&m_cri);
        m_bRunning = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_bEventCreated = true;
        // Cleared, so a signal left over from an earlier stop cannot end the next Stop's wait
        // early.
        m_bStopSignalled = false;
    }
    m_pDevice->Start();
    return true;
}

void CHI_AI_MM::SetStopEvent() {
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_bStopSignalled = true;
    }
    m_event.notify_all();
}

void CHI_AI_MM::CaptureProc(void* user, int index, uint8_t* data, size_t bytes) {
    try {
        static_cast<CHI_AI_MM*>(user)->OnBuffer(index, data, bytes);
    } catch (...) {
        EngineLog("waveInProc Exception");
    }
}

void CHI_AI_MM::OnBuffer(int index, uint8_t* data, size_t bytes) {
    {
        CAutoCri lock(&m_cri);
        if (!m_bRunning) {
            // The lock is released before signalling. The buffer is not requeued, so the device
            // winds down.
            lock.Release();
            SetStopEvent();
            return;  // the buffer stays with us
        }
    }
    if (bytes == 0) {
        return;
    }
    // A null user also suppresses frames, but the buffer is still requeued.
    if (m_pCallback != nullptr && m_pUser != nullptr && m_pOutput) {
        const OCX_BASECONFIG config = CSystems::Config();
        int16_t pcm[kBufferBytes / 2];
        // Copies at most 640 bytes; the gain is applied to the copy only.
        const size_t n = std::min(bytes, kBufferBytes);
        std::memcpy(pcm, data, n);
        ApplyGain(pcm, n / 2, config.nOutVoiceScaler);
        uint8_t* out = m_pOutput.get();
        const int length = m_codec.Encode(pcm, int(n), out + kHeaderBytes);
        if (length > 0) {
            PutLe16(out + 4, length);
            PutLe16(out + 6, length);
            int padding = 0;
            if (config.bAudioOutP8 == 1) {
                // A 83-byte frame gets (8 - 3) % 8 = 5 bytes, for 96 in all; an 80-byte frame gets
                // none.
                padding = (8 - length % 8) % 8;
                std::memset(out + kHeaderBytes + length, 0, size_t(padding));
            }
            // Timestamps run 0, 20, 40, ...; Stop resets the clock to 0.
            const uint64_t timestamp = m_u64Clock;
            m_u64Clock += kClockStep;
            m_pCallback(m_pUser, out, kHeaderBytes + length + padding, timestamp);
        }
    }
    // Requeued even when encoding failed, so capture continues.
    m_pDevice->Queue(index, kBufferBytes);
}

void CHI_AI_MM::Stop() {
    {
        CAutoCri lock(&m_cri);
        if (!m_bRunning) {
            return;
        }
        m_bRunning = false;
    }
    {
        // The capture thread answers at its next buffer, within 40 ms; a
        // device that has stopped returning buffers does not hold us.
        std::unique_lock<std::mutex> lock(m_eventMutex);
        // Returns on the signal or after 1000 ms. The flag is cleared for the next Start.
        m_event.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return m_bStopSignalled; });
        m_bStopSignalled = false;
    }
    if (m_pDevice) {
        m_pDevice->Stop();
        m_pDevice->Reset();
        m_pDevice->Close();  // no callback after this
        m_pDevice.reset();
    }
    m_bOpen = false;
    m_u64Clock = 0;
}

bool CHI_AI_MM::IsRunning() {
    CAutoCri lock(&m_cri);
    return m_bRunning;
}
