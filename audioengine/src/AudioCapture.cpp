/*
 * Owns the shared capture object's jitter buffer and input device. Open makes the buffer and
 * starts recording into it; reads take one frame at a time. Close shuts only the input, and the
 * buffer stays until destruction.
 */
#include "AudioCapture.h"

#include <new>

#include "EngineLog.h"
#include "platform/DebugSink.h"

CAudioCapture::CAudioCapture() = default;

CAudioCapture::~CAudioCapture() {
    Close();
}

bool CAudioCapture::Open() {
    // The arguments are deep off and live on, in the decoder's order.
    m_pBuffer.reset(new (std::nothrow) CJitterBuffer(false, true));
    if (!m_pBuffer || !m_pBuffer->Init()) {
        platform::DebugPrintfA("init audio buffer failed!\n");
        return false;
    }
    m_audio.SetFrameBuffer(m_pBuffer.get());
    return m_audio.WaveInOpen() == 0;
}

void CAudioCapture::Close() {
    m_audio.WaveInClose();
}

int CAudioCapture::ReadAudioBuffer(uint8_t* destination, int* length) {
    try {
        // Below 130 buffered bytes nothing is read, whatever room the caller offers.
        if (!m_pBuffer || destination == nullptr || length == nullptr || *length <= 0 ||
            m_pBuffer->BufferedBytes() < kMinReadBytes) {
            return 0;
        }
        int got = 0;
        if (m_pBuffer->ReadFrame(destination, *length, &got) == 0 || got == 0) {
            return 0;
        }
        *length = got;
        return 1;
    } catch (...) {
        EngineLog("CAudioCapture::ReadAudioBuffer");
        return 0;
    }
}
