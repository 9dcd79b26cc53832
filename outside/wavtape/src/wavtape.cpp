// The exported pcmr_ functions.
#include "wavtape.h"

#include "MediaDataHandler.h"
#include "WavTape.h"
#include "pcmconvert.h"

// C linkage and default visibility keep the pcmr_ names exported even when the library is built
// with hidden visibility.
#define PCMR_EXPORT extern "C" __attribute__((visibility("default")))

PCMR_EXPORT int pcmr_Init(const OCX_BASECONFIG* config) {
    return au2p_Init(config);
}

PCMR_EXPORT void* pcmr_Create(const char* path) {
    // Refused here because a std::string cannot be built from a null pointer.
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    return CWavTape::Create(path);
}

PCMR_EXPORT int pcmr_InputStream(void* recorder, const MediaFrameRecord* frame) {
    if (recorder == nullptr || frame == nullptr) {
        return static_cast<int>(PCMR_E_NO_OBJECT);
    }
    // A PCMR_E_ code has its top bit set, so it comes back as a negative int.
    return static_cast<int>(static_cast<CWavTape*>(recorder)->Input(*frame));
}

PCMR_EXPORT int pcmr_End(void* recorder) {
    if (recorder == nullptr) {
        return static_cast<int>(PCMR_E_NO_OBJECT);
    }
    // The destructor ends the converter and closes the file.
    delete static_cast<CWavTape*>(recorder);
    return 0;
}
