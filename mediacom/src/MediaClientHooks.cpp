// The pieces of other libraries a media session reaches by default.
#include "aviwriter.h"
#include "mediacom/MediaClient.h"

void* CMediaClientHooks::AviCreate(const std::string& path, const std::string& vehicle, int32_t channel) {
    (void)vehicle;
    (void)channel;
    return avi_Create(path.c_str());
}

int32_t CMediaClientHooks::AviInput(void* avi, const MediaFrameRecord& frame) {
    return avi_InputStream(avi, &frame);
}

int32_t CMediaClientHooks::AviEnd(void* avi) { return avi_End(avi); }
