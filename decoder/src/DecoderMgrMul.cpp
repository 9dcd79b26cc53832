/*
 * Runs one group's multi-channel decoders on top of CDecoderMgrRoot. It differs from the
 * single-channel manager in three ways. The array has a fixed kDecoders entries, and every decoder
 * goes on the free list whatever Init returns. A decoder may draw into several windows, and the
 * one showing the key window plays sound through a selected channel. Picture capture is refused
 * with kNotSupported.
 */
#include "decoder/DecoderMgrMul.h"

#include <new>

#include "decoder/MediaDecodMul.h"

namespace {
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNotSupported = 0x80F0000Eu;
}  // namespace

CDecoderMgrMul::CDecoderMgrMul() : CDecoderMgrRoot("DecoderMgrMul", "CDecoderMgrMul::threadProcess", 319) {}

// Stops the event thread before the decoder array is destroyed, so no event reaches it meanwhile.
CDecoderMgrMul::~CDecoderMgrMul() { StopThread(); }

uint32_t CDecoderMgrMul::CreateDecoders() {
    if (m_decoders != nullptr) {
        return 0;
    }
    m_decoders.reset(new (std::nothrow) CMediaDecodMul[kDecoders]);
    if (m_decoders == nullptr) {
        return kNoMemory;
    }
    CMyGuard guard(m_indexLock);
    guard.Lock();
    for (int32_t i = 0; i < kDecoders; ++i) {
        CMediaDecodMul& d = m_decoders[size_t(i)];
        // The result of Init is not checked, so each index becomes free.
        d.Init(i, &m_hAudio, &m_audioLock, this);
        d.SetCallback(this);
        d.SetGroupId(m_nGroupId);
        m_freeList.push_back(i);
    }
    return 0;
}

CMediaDecodMul* CDecoderMgrMul::GetDecoder(int32_t index) {
    if (index < 0 || index >= DecoderCount()) {
        return nullptr;
    }
    return &m_decoders[size_t(index)];
}

uint32_t CDecoderMgrMul::StartDecoderAt(int32_t index, const platform::HWND* windows, int32_t count,
                                       const videosdk_cmd_info* cmd, int32_t) {
    return m_decoders[size_t(index)].StartDecode(windows, count, cmd);
}

void CDecoderMgrMul::JoinedUsedLocked(int32_t index, const platform::HWND* windows, int32_t count, int32_t) {
    bool takes = false;
    if (m_hKeyWindow != nullptr) {
        // The window array is scanned up to count or up to its first null entry, whichever comes
        // first.
        for (int32_t i = 0; windows != nullptr && i < count && windows[i] != nullptr; ++i) {
            if (windows[i] == m_hKeyWindow) {
                takes = true;
                break;
            }
        }
    } else {
        takes = true;  // no key window yet: this decoder gets the sound, no channel plays it
    }
    if (takes) {
        // Only one decoder plays at a time: the previous sound decoder's channel is deselected
        // before this one takes over.
        if (m_nSoundDecoder >= 0 && m_nSoundDecoder != index) {
            m_decoders[size_t(m_nSoundDecoder)].SelectSoundChannel(false, nullptr);
        }
        m_decoders[size_t(index)].SelectSoundChannel(m_bSoundOn.load(), m_hKeyWindow);
        m_nSoundDecoder = index;
    }
}

uint32_t CDecoderMgrMul::CapturePicture(CMediaDataHandler*, const videosdk_cmd_info*) { return kNotSupported; }

int32_t CDecoderMgrMul::DecoderCount() const { return m_decoders != nullptr ? kDecoders : 0; }

CMediaDataHandler* CDecoderMgrMul::HandlerAt(int32_t index) const { return &m_decoders[size_t(index)]; }

void CDecoderMgrMul::StopDecoderAt(int32_t index) { m_decoders[size_t(index)].StopDecode(); }

bool CDecoderMgrMul::ShowsKeyWindowLocked(int32_t index) { return m_decoders[size_t(index)].HasWindow(m_hKeyWindow); }

uint32_t CDecoderMgrMul::SetDecoderSound(int32_t index, bool on) {
    // The channel is chosen by the current key window, so the sound comes from the channel showing
    // that window.
    return m_decoders[size_t(index)].SelectSoundChannel(on, m_hKeyWindow);
}
