// The talk encoder: the microphone at 8 kHz in 40 ms buffers, each buffer
// amplified by the talk gain, encoded by the voice engine and handed to the
// caller's callback as one talk frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "HI_AENC_G726.h"
#include "audioengine.h"
#include "common/CriticalSect.h"
#include "platform/AudioDevice.h"

class CHI_AI_MM {
public:
    static constexpr int kBuffers = 10;
    static constexpr size_t kBufferBytes = 640;   // 320 samples, 40 ms
    static constexpr int kOutputBytes = 20480;
    static constexpr int kHeaderBytes = 8;        // tag, length, length
    static constexpr uint64_t kClockStep = 20;    // talk clock per frame
    // How long Stop waits for the capture thread to notice; a device that no
    // longer returns buffers is closed anyway after this.
    static constexpr int kStopWaitMs = 1000;

    CHI_AI_MM();
    virtual ~CHI_AI_MM();
    CHI_AI_MM(const CHI_AI_MM&) = delete;
    CHI_AI_MM& operator=(const CHI_AI_MM&) = delete;

    // Selects the codec from the configuration and starts capturing. False
    // when the encoder stays idle (no callback, no output buffer, no device).
    bool Start(RM_TalkCallback callback, void* user);
    // Stops capturing: no callback runs once it returns.
    void Stop();

    bool IsRunning();
    short CodecMode() const { return m_codec.Mode(); }

private:
    static void CaptureProc(void* user, int index, uint8_t* data, size_t bytes);
    void OnBuffer(int index, uint8_t* data, size_t bytes);
    void SetStopEvent();

    std::unique_ptr<platform::AudioDevice> m_pDevice;
    bool m_bOpen = false;

    CCriticalSect m_cri;  // the running flag
    bool m_bRunning = false;

    // Manual-reset stop event: the capture thread's answer to a stop.
    std::mutex m_eventMutex;
    std::condition_variable m_event;
    bool m_bEventCreated = false;
    bool m_bStopSignalled = false;

    CHI_AENC_G726 m_codec;
    std::unique_ptr<uint8_t[]> m_pOutput;
    RM_TalkCallback m_pCallback = nullptr;
    void* m_pUser = nullptr;
    uint64_t m_u64Clock = 0;   // used on the capture thread only while running
    int32_t m_nLastResult = 0;
};
