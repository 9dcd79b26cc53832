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
    // Not for multi-channel decoders: 0x80F0000E.
    uint32_t CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) override;
    uint32_t CreateDecoders() override;

    CMediaDecodMul* GetDecoder(int32_t index);

protected:
    int32_t DecoderCount() const override;
    CMediaDataHandler* HandlerAt(int32_t index) const override;
    uint32_t StartDecoderAt(int32_t index, const platform::HWND* windows, int32_t count, const videosdk_cmd_info* cmd,
                            int32_t kind) override;
    void StopDecoderAt(int32_t index) override;
    bool ShowsKeyWindowLocked(int32_t index) override;
    void JoinedUsedLocked(int32_t index, const platform::HWND* windows, int32_t count, int32_t kind) override;
    // The sound goes to the channel shown in the key window.
    uint32_t SetDecoderSound(int32_t index, bool on) override;

private:
    std::unique_ptr<CMediaDecodMul[]> m_decoders;
};
