#include "DecoderSide.h"

#include <atomic>

#include "SdkCodes.h"

uint32_t CDecoderSide::CreateUiGroup(int32_t, CCallbackInterface*, uint32_t*) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::DeleteUiGroup(int32_t) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::CloseDecoder(int32_t, CMediaDataHandler*) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::EnableSound(int32_t, uint8_t, int32_t) { return sdkcode::kNotAvailable; }

namespace {

CDecoderSide& DefaultSide() {
    static CDecoderSide side;
    return side;
}

std::atomic<CDecoderSide*>& Installed() {
    static std::atomic<CDecoderSide*> side{nullptr};
    return side;
}

}  // namespace

CDecoderSide& TheDecoderSide() {
    CDecoderSide* side = Installed().load();
    return side ? *side : DefaultSide();
}

void SetDecoderSide(CDecoderSide* side) { Installed().store(side); }
