// The decoder side over the decoder library's theDecoderListMgr: window manager
// handles become the platform windows they stand for.
#pragma once

#include "DecoderSide.h"

// The default decoder side: each override hands its call to theDecoderListMgr, so the results are
// the library's own codes.
class CDecoderListSide : public CDecoderSide {
public:
    uint32_t Init(const OCX_BASECONFIG* config) override;
    uint32_t UnInit() override;
    uint32_t CreateUiGroup(int32_t groupId, CCallbackInterface* group, uint32_t* soundState) override;
    uint32_t DeleteUiGroup(int32_t groupId) override;
    // window is a window manager handle, or 0 for an audio-only decoder; it is converted before
    // the call.
    uint32_t OpenDecoder(int32_t groupId, CMediaDataHandler** handler, int32_t window, const videosdk_cmd_info* cmd,
                         int32_t kind) override;
    // Returns sdkcode::kNoSuchObject for a null list or a count outside 1..16 without calling the
    // library.
    uint32_t OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler, const int32_t* windows, int32_t count,
                            const videosdk_cmd_info* cmd, int32_t kind) override;
    uint32_t CloseDecoder(int32_t groupId, CMediaDataHandler* handler) override;
    uint32_t EnableSound(int32_t groupId, uint8_t soundOpen, int32_t window) override;
    uint32_t SetSoundVolume(int32_t groupId, int32_t volume) override;
    uint32_t CapturePicture(int32_t groupId, CMediaDataHandler* handler, const videosdk_cmd_info* cmd) override;
};
