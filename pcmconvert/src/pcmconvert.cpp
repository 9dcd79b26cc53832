// The exported au2p_ functions and the process-wide configuration copy.
#include "pcmconvert.h"

#include <atomic>
#include <mutex>
#include <new>

#include "AudioFrameBuffer.h"

#define AU2P_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kNoObject = static_cast<int>(0x80060000u);

std::mutex g_configMutex;
OCX_BASECONFIG g_config{};
// Read by converters on other threads when they create a decoder.
std::atomic<int32_t> g_codecVariant{0};

}  // namespace

// A null config returns before the lock, so the previous copy and variant stay. The variant goes
// into an atomic so that au2p_InputStream reads it without taking the mutex.
AU2P_EXPORT int au2p_Init(const OCX_BASECONFIG* config) {
    if (config == nullptr) {
        return kNoObject;
    }
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_config = *config;
    g_codecVariant.store(config->nAudioInFormat);
    return 0;
}

AU2P_EXPORT void* au2p_Create(void) {
    return new (std::nothrow) CAudioFrameBuffer();
}

// A null converter is answered here because Convert needs an object; Convert itself answers null
// frames and lengths.
AU2P_EXPORT unsigned char* au2p_InputStream(void* converter, const unsigned char* frame, int* length, int codecType) {
    if (converter == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    uint32_t result = 0;
    // The variant is read on every call but matters only when Convert has to make a new
    // voice-engine decoder.
    return static_cast<CAudioFrameBuffer*>(converter)->Convert(frame, length, codecType, g_codecVariant.load(), &result);
}

AU2P_EXPORT int au2p_End(void* converter) {
    if (converter == nullptr) {
        return kNoObject;
    }
    delete static_cast<CAudioFrameBuffer*>(converter);
    return 0;
}
