// What the SDK core asks of the decoder library. The SDK core calls the decoder
// side only through this class. The base answers every request with "not
// available" and does nothing; the side in use over the decoder library is
// CDecoderListSide, and tests install stand-ins.
#pragma once

#include <cstdint>

#include "sdkrecords.h"

class CMediaDataHandler;

class CDecoderSide {
public:
    virtual ~CDecoderSide() = default;

    // Once per process with the base configuration, and at the end.
    virtual uint32_t Init(const OCX_BASECONFIG* config);
    virtual uint32_t UnInit();
    // The group's counterpart in the decoder library; writes the group's sound state.
    virtual uint32_t CreateUiGroup(int32_t groupId, CCallbackInterface* group, uint32_t* soundState);
    virtual uint32_t DeleteUiGroup(int32_t groupId);
    // A decoder of a kind (0 live video, 1 audio only, 2 remote playback) drawing
    // into window (a window manager handle; 0 for audio only).
    virtual uint32_t OpenDecoder(int32_t groupId, CMediaDataHandler** handler, int32_t window,
                                 const videosdk_cmd_info* cmd, int32_t kind);
    // A decoder of several channels shown in windows[0..count-1].
    virtual uint32_t OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler, const int32_t* windows,
                                    int32_t count, const videosdk_cmd_info* cmd, int32_t kind);
    // Closes the decoder behind a stream's data handler.
    virtual uint32_t CloseDecoder(int32_t groupId, CMediaDataHandler* handler);
    // Gives the group's sound to the stream shown in window (0: keep the window).
    virtual uint32_t EnableSound(int32_t groupId, uint8_t soundOpen, int32_t window);
    // 0..100; 0 mutes.
    virtual uint32_t SetSoundVolume(int32_t groupId, int32_t volume);
    // A picture of the stream behind handler, as the command's text asks.
    virtual uint32_t CapturePicture(int32_t groupId, CMediaDataHandler* handler, const videosdk_cmd_info* cmd);
};

// The decoder side in use: the one over the decoder library unless another was installed.
CDecoderSide& TheDecoderSide();
// Installs a decoder side (null: the decoder library's again). The object must outlive its use.
void SetDecoderSide(CDecoderSide* side);
