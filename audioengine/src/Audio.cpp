/*
 * Runs the platform audio devices of one object: an output whose played buffers are refilled from
 * a jitter buffer, and an input whose recorded buffers are stored into it. Each direction has an
 * atomic state (closed, opening, running, refilling, closing) that changes under m_cri. Open and
 * close hold the lock only around state changes and call the device without it. Device callbacks
 * arrive through the static waveOutProc and waveInProc with the object as user pointer, take the
 * lock themselves, and give a buffer back with Queue only while the state is running.
 * SetFrameBuffer comes before opening; without a buffer, output plays silence and input is
 * dropped.
 */
#include "Audio.h"

#include <cstring>
#include <string>

#include "EngineLog.h"
#include "JitterBuffer.h"
#include "Systems.h"
#include "common/AutoCri.h"
#include "platform/DebugSink.h"

namespace {

using platform::AudioDevice;
using platform::AudioError;

// A format with 0 bytes is never opened. WaveOutOpen reports it as kArguments. Format 3 has 640
// bytes: 320 16-bit samples, 40 ms at 8 kHz.
size_t OutputBufferBytes(int format) {
    switch (format) {
    case 2:
        return 4050;
    case 3:
        return 640;
    default:
        return 0;  // mu-law and 48 kHz stereo: not offered by the device layer
    }
}

void ReportOpenFailure(AudioError error, const std::string& text) {
    platform::DebugPrintfA("audio error 2, error code=%d\n", int(error));
    platform::DebugPrintfA("audio device: %s\n", text.c_str());
}

}  // namespace

CAudio::CAudio() = default;

CAudio::~CAudio() {
    WaveOutClose();
    WaveInClose();
}

// Moving to kOpening under the lock makes a second concurrent open see a state other than closed
// and return -1.
int CAudio::WaveOutOpen(int format) {
    try {
        {
            CAutoCri lock(&m_cri);
            if (m_byOutState != kClosed) {
                platform::DebugPrintfA("audio error 1\n");
                return -1;
            }
            m_byOutState = kOpening;
        }
        // The device is opened without our lock: its refills take the lock
        // while SDL holds its own, so the lock never waits on SDL.
        const size_t bytes = OutputBufferBytes(format);
        // These defaults let an unoffered format report its failure without touching the device
        // layer.
        AudioError error = AudioError::kArguments;
        std::string text = "format " + std::to_string(format) + " is not offered";
        std::unique_ptr<AudioDevice> device;
        if (bytes != 0) {
            device = AudioDevice::Open(AudioDevice::Kind::kPlayback, kBuffers, bytes, &CAudio::waveOutProc, this,
                                       &error, &text);
        }
        if (!device) {
            ReportOpenFailure(error, text);
            m_byOutState = kClosed;
            return int(error);
        }
        // All ten buffers start out silent and queued, so each one comes back through waveOutProc
        // to be refilled.
        for (int i = 0; i < kBuffers; ++i) {
            std::memset(device->Buffer(i), 0, bytes);
            device->Queue(i, bytes);
        }
        AudioDevice* started = device.get();
        {
            CAutoCri lock(&m_cri);
            m_pOut = std::move(device);
            m_byOutState = kRunning;
        }
        // Start runs after the state is running, so the first refill is not turned away.
        started->Start();
        return 0;
    } catch (...) {
        m_byOutState = kClosed;
        EngineLog("CAudio::WaveOutOpen Exception");
        return -1;
    }
}

void CAudio::WaveOutWrite(int index) {
    // This unlocked test skips the lock during a close; the state is tested again under the lock
    // because it can change in between.
    if (m_byOutState != kRunning) {
        return;  // closing: the buffer stays with us
    }
    CAutoCri lock(&m_cri);
    if (m_byOutState != kRunning || !m_pOut) {
        return;
    }
    m_byOutState = kRefilling;
    try {
        uint8_t* data = m_pOut->Buffer(index);
        const size_t bytes = m_pOut->BufferBytes();
        if (data != nullptr) {
            // ReadFrame fills the device buffer directly. ApplyLevel then scales bytes / 2 samples
            // (320 for 640 bytes) by the level.
            if (m_bPause || m_pBuffer == nullptr) {
                std::memset(data, 0, bytes);
            } else {
                int length = 0;
                m_pBuffer->ReadFrame(data, int(bytes), &length);
                ApplyLevel(reinterpret_cast<int16_t*>(data), bytes / 2, m_dwLevel);
            }
            m_pOut->Queue(index, bytes);
        }
    } catch (...) {
        EngineLog("CAudio::WaveOutWrite Exception\n");
    }
    // Restored even after an exception, so later refills keep running.
    m_byOutState = kRunning;
}

void CAudio::WaveOutClose() {
    try {
        AudioDevice* device = nullptr;
        {
            CAutoCri lock(&m_cri);
            // A refill holds the lock while it runs, so none is running here.
            if (m_byOutState == kClosing || m_byOutState == kClosed) {
                return;
            }
            m_byOutState = kClosing;
            device = m_pOut.get();
        }
        // Without the lock: Close waits for a refill that is just starting,
        // and that refill sees the closing state and leaves at once.
        if (device != nullptr) {
            // Reset and Close run without the lock, because a refill blocked on the lock would
            // otherwise stall Close.
            device->Reset();
            device->Close();
        }
        CAutoCri lock(&m_cri);
        m_pOut.reset();
        m_byOutState = kClosed;
    } catch (...) {
        EngineLog("CAudio::WaveOutClose Exception");
    }
}

// data and bytes are ignored; WaveOutWrite takes the buffer from the device by index.
void CAudio::waveOutProc(void* user, int index, uint8_t*, size_t) {
    try {
        static_cast<CAudio*>(user)->WaveOutWrite(index);
    } catch (...) {
        EngineLog("CAudio::waveOutProc Exception");
    }
}

int CAudio::WaveInOpen() {
    try {
        {
            CAutoCri lock(&m_cri);
            if (m_byInState != kClosed) {
                platform::DebugPrintfA("audio error 1\n");
                return -1;
            }
            m_byInState = kOpening;
        }
        AudioError error = AudioError::kNone;
        std::string text;
        std::unique_ptr<AudioDevice> device = AudioDevice::Open(
            AudioDevice::Kind::kCapture, kBuffers, kInputBufferBytes, &CAudio::waveInProc, this, &error, &text);
        if (!device) {
            ReportOpenFailure(error, text);
            m_byInState = kClosed;
            return int(error);
        }
        // Input buffers are queued empty; the device fills them.
        for (int i = 0; i < kBuffers; ++i) {
            device->Queue(i, kInputBufferBytes);
        }
        AudioDevice* started = device.get();
        {
            CAutoCri lock(&m_cri);
            m_pIn = std::move(device);
            m_byInState = kRunning;
        }
        started->Start();
        return 0;
    } catch (...) {
        m_byInState = kClosed;
        EngineLog("CAudio::WaveInOpen Exception");
        return -1;
    }
}

void CAudio::WaveInStore(int index, uint8_t* data, size_t bytes) {
    if (m_byInState != kRunning) {
        return;
    }
    CAutoCri lock(&m_cri);
    if (m_byInState != kRunning || !m_pIn) {
        return;
    }
    if (m_pBuffer != nullptr && bytes > 0) {
        // The clock advances bytes / 16 because 16 bytes are 8 samples, 1 ms at 8 kHz: a 320-byte
        // buffer adds 20.
        m_pBuffer->StorePcm(data, int(bytes), m_u64InClock);
        m_u64InClock += bytes / 16;
    }
    // The buffer is requeued even when there is no jitter buffer, so recording never runs dry.
    m_pIn->Queue(index, bytes);
}

void CAudio::waveInProc(void* user, int index, uint8_t* data, size_t bytes) {
    try {
        static_cast<CAudio*>(user)->WaveInStore(index, data, bytes);
    } catch (...) {
        EngineLog("waveInProc Exception");
    }
}

void CAudio::WaveInClose() {
    try {
        AudioDevice* device = nullptr;
        {
            CAutoCri lock(&m_cri);
            if (m_byInState == kClosing || m_byInState == kClosed) {
                return;
            }
            m_byInState = kClosing;
            device = m_pIn.get();
        }
        if (device != nullptr) {
            // Unlike the output, the input is stopped before it is reset.
            device->Stop();
            device->Reset();
            device->Close();
        }
        CAutoCri lock(&m_cri);
        m_pIn.reset();
        m_byInState = kClosed;
    } catch (...) {
        EngineLog("CAudio::WaveInClose Exception");
    }
}

bool CAudio::HasOutput() {
    // The lock is taken because open and close replace m_pOut under it.
    CAutoCri lock(&m_cri);
    return m_pOut != nullptr;
}
