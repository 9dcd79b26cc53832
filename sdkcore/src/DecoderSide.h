// What the SDK core asks of the decoder library. The SDK core calls the decoder
// side only through this class; until the decoder library's managers are wired
// in, the default answers every request with "not available" and does nothing,
// so streams have no decoder to close and sound has nowhere to go.
#pragma once

#include <cstdint>

#include "sdkrecords.h"

class CMediaDataHandler;

class CDecoderSide {
public:
    virtual ~CDecoderSide() = default;

    // The group's counterpart in the decoder library; writes the group's sound state.
    virtual uint32_t CreateUiGroup(int32_t groupId, CCallbackInterface* group, uint32_t* soundState);
    virtual uint32_t DeleteUiGroup(int32_t groupId);
    // Closes the decoder behind a stream's data handler.
    virtual uint32_t CloseDecoder(int32_t groupId, CMediaDataHandler* handler);
    // Gives the group's sound to the stream shown in window (sound follows the selection).
    virtual uint32_t EnableSound(int32_t groupId, uint8_t soundOpen, int32_t window);
};

// The decoder side in use: the no-op default unless one was installed.
CDecoderSide& TheDecoderSide();
// Installs a decoder side (null: the default again). The object must outlive its use.
void SetDecoderSide(CDecoderSide* side);
