/*
 * A decoder pairs a jitter buffer with an output device opened in format 3. InputAudioBuffer
 * converts and stores frames with the configured input gain, and the device's refills drain them.
 * m_lifecycle serializes Open, Restart and Close, so a restart cannot reopen a device that Close
 * has just shut. Once m_bClosed is set, input is refused and Restart does nothing.
 */
#include "AudioDec.h"

#include <new>

#include "EngineLog.h"
#include "Systems.h"
#include "common/AutoCri.h"
#include "platform/DebugSink.h"

namespace {
constexpr int kDecoderFormat = 3;  // 8 kHz 16-bit mono, 640-byte buffers
}

// Only prebuffer 1 selects deep mode; any nonzero live selects live play.
CAudioDec::CAudioDec(int prebuffer, int live) : m_bDeep(prebuffer == 1), m_bLive(live != 0) {}

CAudioDec::~CAudioDec() {
    Close();
}

bool CAudioDec::Open() {
    m_pBuffer.reset(new (std::nothrow) CJitterBuffer(m_bDeep, m_bLive));
    if (!m_pBuffer || !m_pBuffer->Init()) {
        platform::DebugPrintfA("init audio buffer failed!\n");
        return false;
    }
    m_audio.SetFrameBuffer(m_pBuffer.get());
    CAutoCri lock(&m_lifecycle);
    const int result = m_audio.WaveOutOpen(kDecoderFormat);
    if (result != 0) {
        platform::DebugPrintfA("open the wave failed! error code=0x%X\n", unsigned(result));
        return false;
    }
    return true;
}

int CAudioDec::InputAudioBuffer(const uint8_t* frame, int length, int codecType, uint64_t timestamp) {
    try {
        if (m_bClosed || !m_pBuffer) {
            return -1;
        }
        const uint32_t result =
            m_pBuffer->InputFrame(frame, length, codecType, timestamp, CSystems::Config().nInVoiceScaler);
        // Only live decoders restart. The count is tested without the lock, and Restart tests it
        // again under the lock.
        if (m_bLive && m_pBuffer->Count() > kRestartFrames) {
            Restart();
        }
        return result == 0 ? 1 : -1;
    } catch (...) {
        EngineLog("CAudioDec::InputAudioBuffer");
        return -1;
    }
}

// The device is not taking frames (or far too slowly): drop what waits and
// start the device over.
void CAudioDec::Restart() {
    CAutoCri lock(&m_lifecycle);
    if (m_bClosed || m_pBuffer->Count() <= kRestartFrames) {
        return;  // closed, or another thread restarted it meanwhile
    }
    // The buffer is emptied first, so the reopened device starts with no backlog.
    m_pBuffer->Clear();
    m_audio.WaveOutClose();
    m_audio.WaveOutOpen(kDecoderFormat);
    ++m_nRestarts;
}

void CAudioDec::Close() {
    CAutoCri lock(&m_lifecycle);
    // The flag is set under the lock, so a Restart waiting on it returns without reopening.
    m_bClosed = true;
    m_audio.WaveOutClose();
}
