// A decoder of the engine: its jitter buffer and its output device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Audio.h"
#include "JitterBuffer.h"
#include "common/CriticalSect.h"

class CAudioDec {
public:
    // Frames waiting beyond which a live decoder starts over.
    static constexpr int kRestartFrames = 200;

    // prebuffer 1: deep mode; live 0: file playback, anything else live.
    CAudioDec(int prebuffer, int live);
    virtual ~CAudioDec();
    CAudioDec(const CAudioDec&) = delete;
    CAudioDec& operator=(const CAudioDec&) = delete;

    // Makes the buffer and opens the device; false (with a debug line) when
    // either fails.
    bool Open();
    // 1 stored, -1 otherwise (also once closed).
    int InputAudioBuffer(const uint8_t* frame, int length, int codecType, uint64_t timestamp);
    // Closes the device for good; frames that still arrive are refused.
    void Close();
    // Restarts made because too many frames waited.
    int Restarts() const { return m_nRestarts; }

    CJitterBuffer& Buffer() { return *m_pBuffer; }
    CAudio& Device() { return m_audio; }

    std::atomic<int32_t> m_nLastVolume{-1};

private:
    void Restart();

    std::unique_ptr<CJitterBuffer> m_pBuffer;
    CAudio m_audio;
    CCriticalSect m_lifecycle;  // open, restart and close of the device
    std::atomic<bool> m_bClosed{false};
    std::atomic<int> m_nRestarts{0};
    const bool m_bDeep;
    const bool m_bLive;
};
