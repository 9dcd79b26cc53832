/*
 * Gives the decoder side a base class whose methods do nothing and return sdkcode::kNotAvailable.
 * It also holds a process-wide selector that returns the installed side, or else a static
 * CDecoderListSide.
 */
#include "DecoderSide.h"

#include <atomic>

#include "DecoderListSide.h"
#include "SdkCodes.h"

uint32_t CDecoderSide::Init(const OCX_BASECONFIG*) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::UnInit() { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::CreateUiGroup(int32_t, CCallbackInterface*, uint32_t*) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::DeleteUiGroup(int32_t) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::OpenDecoder(int32_t, CMediaDataHandler**, int32_t, const videosdk_cmd_info*, int32_t) {
    return sdkcode::kNotAvailable;
}

uint32_t CDecoderSide::OpenMulDecoder(int32_t, CMediaDataHandler**, const int32_t*, int32_t,
                                      const videosdk_cmd_info*, int32_t) {
    return sdkcode::kNotAvailable;
}

uint32_t CDecoderSide::CloseDecoder(int32_t, CMediaDataHandler*) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::EnableSound(int32_t, uint8_t, int32_t) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::SetSoundVolume(int32_t, int32_t) { return sdkcode::kNotAvailable; }

uint32_t CDecoderSide::CapturePicture(int32_t, CMediaDataHandler*, const videosdk_cmd_info*) {
    return sdkcode::kNotAvailable;
}

namespace {

// A function-local static: it is built on first use and lives until the process ends, so the
// references TheDecoderSide hands out stay valid.
CDecoderSide& DefaultSide() {
    static CDecoderListSide side;
    return side;
}

// Atomic, so a side can be installed while other threads call TheDecoderSide; null selects the
// default.
std::atomic<CDecoderSide*>& Installed() {
    static std::atomic<CDecoderSide*> side{nullptr};
    return side;
}

}  // namespace

// Reads the pointer once; a caller keeps the side it got even if SetDecoderSide runs meanwhile.
CDecoderSide& TheDecoderSide() {
    CDecoderSide* side = Installed().load();
    return side ? *side : DefaultSide();
}

void SetDecoderSide(CDecoderSide* side) { Installed().store(side); }
