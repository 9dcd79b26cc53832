// The exported avi_ functions.
#include "aviwriter.h"

#include <mutex>

#include "MediaDataHandler.h"
#include "SmartAvi.h"
#include "framedecoder.h"
#include "pcmconvert.h"

#define AVI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_configMutex;
OCX_BASECONFIG g_config{};

}  // namespace

AVI_EXPORT int avi_Init(const OCX_BASECONFIG* config) {
    if (config == nullptr) {
        return static_cast<int>(AVI_E_NO_OBJECT);
    }
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        g_config = *config;
        au2p_Init(&g_config);
    }
    // The first key frame of every file is decoded; a process that records
    // without showing video has not set the picture decoder up otherwise.
    RDER_Init();
    return 0;
}

AVI_EXPORT void* avi_Create(const char* path) {
    return CSmartAvi::Create(path);
}

AVI_EXPORT int avi_InputStream(void* writer, const MediaFrameRecord* frame) {
    if (writer == nullptr || frame == nullptr) {
        return static_cast<int>(AVI_E_NO_OBJECT);
    }
    return static_cast<int>(static_cast<CSmartAvi*>(writer)->InputStream(*frame));
}

AVI_EXPORT int avi_End(void* writer) {
    if (writer == nullptr) {
        return static_cast<int>(AVI_E_NO_OBJECT);
    }
    auto* avi = static_cast<CSmartAvi*>(writer);
    const uint32_t result = avi->End();
    delete avi;
    return static_cast<int>(result);
}
