// The wave device of a decoder (output) or of the capture object (input):
// ten buffers per direction on a platform audio device, refilled one frame
// at a time from the jitter buffer, or emptied into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/CriticalSect.h"
#include "platform/AudioDevice.h"

class CJitterBuffer;

class CAudio {
public:
    // Device states of each direction.
    static constexpr uint8_t kRunning = 0;
    static constexpr uint8_t kClosing = 1;
    static constexpr uint8_t kClosed = 2;
    static constexpr uint8_t kRefilling = 4;
    static constexpr uint8_t kOpening = 3;  // ours: between closed and running

    static constexpr int kBuffers = 10;
    static constexpr size_t kInputBufferBytes = 320;  // 20 ms

    CAudio();
    virtual ~CAudio();
    CAudio(const CAudio&) = delete;
    CAudio& operator=(const CAudio&) = delete;

    // The buffer played from and recorded into; set before opening.
    void SetFrameBuffer(CJitterBuffer* buffer) { m_pBuffer = buffer; }

    // Opens the output in a format of the table (2 and 3 are 8 kHz 16-bit
    // mono, 4050 and 640-byte buffers; the others cannot be played here) and
    // starts it with ten silent buffers. 0, or -1 when the output is not
    // closed, or the platform's error number.
    int WaveOutOpen(int format);
    // Refills one played buffer: silence while paused, else one frame.
    void WaveOutWrite(int index);
    // Stops and closes the output; no refill runs once it returns.
    void WaveOutClose();

    // Opens the input with ten 320-byte buffers and starts recording. 0, -1
    // when not closed, or the platform's error number.
    int WaveInOpen();
    void WaveInClose();

    static void waveOutProc(void* user, int index, uint8_t* data, size_t bytes);
    static void waveInProc(void* user, int index, uint8_t* data, size_t bytes);

    void SetPause(bool pause) { m_bPause = pause; }
    // The output level, 0..65535 (the device volume of one channel).
    void SetLevel(uint32_t level) { m_dwLevel = level > 65535 ? 65535 : level; }
    uint32_t Level() const { return m_dwLevel; }
    bool HasOutput();
    uint8_t OutState() const { return m_byOutState; }
    uint8_t InState() const { return m_byInState; }

private:
    void WaveInStore(int index, uint8_t* data, size_t bytes);

    CCriticalSect m_cri;
    std::unique_ptr<platform::AudioDevice> m_pOut;
    std::unique_ptr<platform::AudioDevice> m_pIn;
    std::atomic<uint8_t> m_byOutState{kClosed};
    std::atomic<uint8_t> m_byInState{kClosed};
    std::atomic<bool> m_bPause{false};
    std::atomic<uint32_t> m_dwLevel{65535};
    CJitterBuffer* m_pBuffer = nullptr;
    uint64_t m_u64InClock = 0;  // milliseconds recorded
};
