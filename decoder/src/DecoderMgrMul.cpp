#include "decoder/DecoderMgrMul.h"

#include <new>
#include <vector>

#include "decoder/MediaDecodMul.h"
#include "platform/DebugSink.h"

namespace {
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNotSupported = 0x80F0000Eu;
constexpr uint32_t kNoAudio = 0x80F00019u;
}  // namespace

CDecoderMgrMul::CDecoderMgrMul() : CDecoderMgrRoot("DecoderMgrMul", "CDecoderMgrMul::threadProcess", 319) {}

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
        d.Init(i, &m_hAudio, &m_audioLock, this);
        d.SetCallback(this);
        d.SetGroupId(m_nGroupId);
        m_freeList.push_back(i);
    }
    return 0;
}

int32_t CDecoderMgrMul::IndexOf(const CMediaDataHandler* handler) const {
    if (handler == nullptr || m_decoders == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < kDecoders; ++i) {
        if (static_cast<const CMediaDataHandler*>(&m_decoders[size_t(i)]) == handler) {
            return i;
        }
    }
    return -1;
}

CMediaDecodMul* CDecoderMgrMul::GetDecoder(int32_t index) {
    if (m_decoders == nullptr || index < 0 || index >= kDecoders) {
        return nullptr;
    }
    return &m_decoders[size_t(index)];
}

uint32_t CDecoderMgrMul::OpenDecoder(CMediaDataHandler** handler, const platform::HWND* windows, int32_t count,
                                     const videosdk_cmd_info* cmd, int32_t) {
    if (handler == nullptr) {
        return kBadParameter;
    }
    *handler = nullptr;
    int32_t index = -1;
    if (const uint32_t r = TakeIndex(&index); r != 0) {
        return r;
    }
    CMediaDecodMul& d = m_decoders[size_t(index)];
    if (const uint32_t r = d.StartDecode(windows, count, cmd); r != 0) {
        ReturnIndex(index);
        return r;
    }
    CMyGuard guard(m_indexLock);
    guard.Lock();
    m_usedList.push_back(index);
    bool takes = false;
    if (m_hKeyWindow != nullptr) {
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
        if (m_nSoundDecoder >= 0 && m_nSoundDecoder != index) {
            m_decoders[size_t(m_nSoundDecoder)].SelectSoundChannel(false, nullptr);
        }
        d.SelectSoundChannel(m_bSoundOn.load(), m_hKeyWindow);
        m_nSoundDecoder = index;
    }
    *handler = &d;
    return 0;
}

uint32_t CDecoderMgrMul::CloseDecoder(CMediaDataHandler* handler, bool* closed) {
    if (closed != nullptr) {
        *closed = false;
    }
    if (handler == nullptr) {
        return 0;
    }
    const int32_t index = IndexOf(handler);
    if (index < 0) {
        return kBadParameter;
    }
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        if (!LeaveUsedLocked(index)) {
            return 0;
        }
        if (m_nSoundDecoder == index) {
            m_nSoundDecoder = -1;
        }
    }
    m_decoders[size_t(index)].StopDecode();
    ReturnIndex(index);
    if (closed != nullptr) {
        *closed = true;
    }
    return 0;
}

uint32_t CDecoderMgrMul::EnableSound(bool on, platform::HWND keyWindow) {
    if (!HasAudio()) {
        return kNoAudio;
    }
    m_bSoundOn.store(on);
    CMyGuard guard(m_indexLock);
    guard.Lock();
    if (keyWindow != nullptr) {
        m_hKeyWindow = keyWindow;
    }
    int32_t found = -1;
    if (m_hKeyWindow != nullptr) {
        for (int32_t index : m_usedList) {
            if (m_decoders[size_t(index)].HasWindow(m_hKeyWindow)) {
                found = index;
                break;
            }
        }
    }
    if (found != m_nSoundDecoder && m_hKeyWindow != nullptr && m_nSoundDecoder != -1) {
        ClearAudio();
        m_decoders[size_t(m_nSoundDecoder)].SelectSoundChannel(false, nullptr);
        platform::DebugPrintfA("关闭了解码%d的声音！\n", m_nSoundDecoder);
    }
    if (found != -1 || keyWindow != nullptr) {
        m_nSoundDecoder = found;
    }
    if (m_nSoundDecoder != -1) {
        const uint32_t r = m_decoders[size_t(m_nSoundDecoder)].SelectSoundChannel(on, m_hKeyWindow);
        if (on) {
            MarkAudioActive();
        } else {
            ClearAudio();
        }
        platform::DebugPrintfA("解码%d的声音状态：%s\n", m_nSoundDecoder, on ? "true" : "false");
        return r;
    }
    return 0;
}

uint32_t CDecoderMgrMul::CapturePicture(CMediaDataHandler*, const videosdk_cmd_info*) { return kNotSupported; }

void CDecoderMgrMul::OnDecoderNotify(int32_t index, int32_t message, void* pointer) {
    CCallbackInterface* callback = m_pCallback.load();
    CMediaDecodMul* decoder = GetDecoder(index);
    if (callback != nullptr && decoder != nullptr) {
        callback->Notify(1, decoder, message, pointer);
    }
}

uint32_t CDecoderMgrMul::Stop() {
    StopThread();
    ClearAll();
    std::vector<int32_t> used;
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        used.assign(m_usedList.begin(), m_usedList.end());
        m_usedList.clear();
        m_nSoundDecoder = -1;
    }
    for (int32_t index : used) {
        m_decoders[size_t(index)].StopDecode();
        ReturnIndex(index);
    }
    return CDecoderMgrRoot::Stop();
}
