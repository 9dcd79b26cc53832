// The group decoder manager of multi-channel decoders: two CMediaDecodMul,
// created on the group's first multi-channel request. The sound follows the
// key window to the channel shown there.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/DecoderMgrRoot.h"

class CMediaDecodMul;

class CDecoderMgrMul : public CDecoderMgrRoot {
public:
    static constexpr int32_t kDecoders = 2;

    CDecoderMgrMul();
    ~CDecoderMgrMul() override;

    void SetVideoCount(int32_t) override {}
    uint32_t Stop() override;
    uint32_t OpenDecoder(CMediaDataHandler** handler, const platform::HWND* windows, int32_t count,
                         const videosdk_cmd_info* cmd, int32_t kind) override;
    uint32_t CloseDecoder(CMediaDataHandler* handler, bool* closed) override;
    uint32_t EnableSound(bool on, platform::HWND keyWindow) override;
    // Not for multi-channel decoders: 0x80F0000E.
    uint32_t CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) override;
    void OnDecoderNotify(int32_t index, int32_t message, void* pointer) override;
    uint32_t CreateDecoders() override;

    CMediaDecodMul* GetDecoder(int32_t index);

private:
    int32_t IndexOf(const CMediaDataHandler* handler) const;

    std::unique_ptr<CMediaDecodMul[]> m_decoders;
};
