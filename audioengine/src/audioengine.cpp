// The exported RM_ and RMAD_ functions: handles, the shared capture object and
// the process-wide values.
#include "audioengine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "AudioCapture.h"
#include "AudioDec.h"
#include "EngineLog.h"
#include "HI_AI_MM.h"
#include "HandleTable.h"
#include "ResetVlm.h"
#include "Systems.h"
#include "pcmconvert.h"

#define RM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CHandleTable<CAudioDec>& Decoders() {
    static auto* table = new CHandleTable<CAudioDec>;
    return *table;
}

CHandleTable<CAudioCapture>& Captures() {
    static auto* table = new CHandleTable<CAudioCapture>;
    return *table;
}

CHandleTable<CHI_AI_MM>& Encoders() {
    static auto* table = new CHandleTable<CHI_AI_MM>;
    return *table;
}

// The shared capture object and its open count.
std::mutex g_captureMutex;
void* g_captureHandle = nullptr;
int g_captureCount = 0;

std::atomic<intptr_t> g_netProtocolVersion{0};

// Saved at load, put back at exit (see ResetVlm.h: nothing to do with SDL).
CResetVlm g_resetVlm;

}  // namespace

uintptr_t NextHandleNumber() {
    static std::atomic<uintptr_t> next{0x10000};
    return next.fetch_add(0x10);
}

RM_EXPORT int RM_AudioInit(const OCX_BASECONFIG* config) {
    if (config != nullptr) {
        CSystems::SetConfig(*config);
    }
    return au2p_Init(config);
}

RM_EXPORT void* RM_OpenAudioDecoder(int prebuffer, int live) {
    try {
        auto decoder = std::make_shared<CAudioDec>(prebuffer, live == 0 ? 0 : 1);
        if (!decoder->Open()) {
            return nullptr;  // the destructor closes what was opened
        }
        return Decoders().Add(std::move(decoder));
    } catch (...) {
        EngineLog("RM_OpenAudioDecoder");
        return nullptr;
    }
}

RM_EXPORT int RM_InputAudioBuffer(void* decoder, const unsigned char* frame, int length, int codecType,
                                  uint64_t timestamp) {
    const auto d = Decoders().Find(decoder);
    return d ? d->InputAudioBuffer(frame, length, codecType, timestamp) : -1;
}

RM_EXPORT int RM_CloseAudioDecoder(void* decoder) {
    const auto d = Decoders().Remove(decoder);
    if (!d) {
        return 0;
    }
    // Another thread may still hold the object for a moment; it is freed
    // when the last holder lets go, and refuses frames from now on.
    d->Close();
    return 1;
}

RM_EXPORT int RM_AudioDecClear(void* decoder) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return 0;
    }
    d->Buffer().Clear();
    return 1;
}

RM_EXPORT int RM_AudioCapClear(void* capture) {
    const auto c = Captures().Find(capture);
    if (!c || c->Buffer() == nullptr) {
        return 0;
    }
    c->Buffer()->Clear();
    return 1;
}

RM_EXPORT int RM_SetMuteAudio(void* decoder, int mute) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return 0;
    }
    d->Buffer().SetMute(mute != 0);
    return 1;
}

RM_EXPORT int RM_AudioDecSetVolume(void* decoder, uint32_t volume) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return 0;
    }
    d->m_nLastVolume = int32_t(volume);
    // The device volume of one channel; with no system mixer it is the
    // decoder's own gain, and the master volume is left alone.
    d->Device().SetLevel(volume & 0xFFFFu);
    return 1;
}

RM_EXPORT int RM_AudioDecGetVolume(void* decoder) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return 0;
    }
    const int32_t level = int32_t(d->Device().Level());
    d->m_nLastVolume = level;
    return level;
}

RM_EXPORT int RM_AudioDecGetFrames(void* decoder) {
    const auto d = Decoders().Find(decoder);
    return d ? d->Buffer().Count() : -1;
}

RM_EXPORT int RM_StopFileAudio(void* decoder, int mode) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return 0;
    }
    d->Buffer().SetStopFileMode(mode);
    return 1;
}

RM_EXPORT void RMAD_SetPts(void* decoder, uint64_t reference, uint64_t secondReference) {
    if (const auto d = Decoders().Find(decoder)) {
        d->Buffer().SetPts(reference, secondReference);
    }
}

RM_EXPORT void RMAD_GetPts(void* decoder, uint64_t* lastPlayed, uint64_t* next) {
    if (const auto d = Decoders().Find(decoder)) {
        d->Buffer().GetPts(lastPlayed, next);
    }
}

RM_EXPORT uint32_t RMAD_ClearAudioFrames(void* decoder, int mode, int subMode, uint64_t count, uint64_t* lastPlayed,
                                         uint64_t* next) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return RM_E_NODECODER;
    }
    return d->Buffer().ClearFrames(mode, subMode, count, lastPlayed, next);
}

RM_EXPORT uint32_t RMAD_PCSetRate(void* decoder, int rate) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return RM_E_NOOBJECT;
    }
    d->Buffer().SetRate(rate);
    return 0;
}

RM_EXPORT uint32_t RMAD_PCPause(void* decoder, int pause) {
    const auto d = Decoders().Find(decoder);
    if (!d) {
        return RM_E_NOOBJECT;
    }
    if (!d->Device().HasOutput()) {
        return RM_E_NOTAVAILABLE;
    }
    d->Device().SetPause(pause == 1);
    return 0;
}

RM_EXPORT intptr_t RMAD_SetNetProtocolVersion(intptr_t version) {
    g_netProtocolVersion = version;
    return version;
}

RM_EXPORT void* RM_OpenAudioCapture(void) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    try {
        if (g_captureHandle == nullptr) {
            auto capture = std::make_shared<CAudioCapture>();
            if (!capture->Open()) {
                // Not counted: the caller has nothing to close, and a count
                // left behind would keep a later capture open for good.
                return nullptr;
            }
            g_captureHandle = Captures().Add(std::move(capture));
            g_captureCount = 0;
        }
        ++g_captureCount;
        return g_captureHandle;
    } catch (...) {
        EngineLog("RM_OpenAudioCapture");
        return nullptr;
    }
}

RM_EXPORT int RM_CloseAudioCapture(void* capture) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (capture == nullptr || capture != g_captureHandle) {
        return 0;
    }
    if (--g_captureCount <= 0) {
        const auto c = Captures().Remove(capture);
        g_captureHandle = nullptr;
        g_captureCount = 0;
        if (c) {
            c->Close();
        }
    }
    return 1;
}

RM_EXPORT int RM_ReadAudioBuffer(void* capture, unsigned char* destination, int* length) {
    const auto c = Captures().Find(capture);
    return c ? c->ReadAudioBuffer(destination, length) : 0;
}

RM_EXPORT void* RM_OpenTalkEncode(const void* parameters, RM_TalkCallback callback, void* user) {
    (void)parameters;  // the capture format is fixed
    std::shared_ptr<CHI_AI_MM> encoder;
    try {
        encoder = std::make_shared<CHI_AI_MM>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // An encoder that could not start stays idle and is still returned. The
    // microphone level is left as it is: there is no mixer to raise it.
    encoder->Start(callback, user);
    return Encoders().Add(std::move(encoder));
}

RM_EXPORT int RM_CloseTalkEncode(void* encoder) {
    if (const auto e = Encoders().Remove(encoder)) {
        e->Stop();
    }
    return 0;
}

RM_EXPORT int RM_TalkEncodeRunning(void* encoder) {
    const auto e = Encoders().Find(encoder);
    return e && e->IsRunning() ? 1 : 0;
}
