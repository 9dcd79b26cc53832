#include "decoder/DecoderMgrRoot.h"

#include <algorithm>

#include "audioengine.h"
#include "blockpool.h"

namespace {
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoAudio = 0x80F00019u;
constexpr uint32_t kReserved = 0x80030016u;
constexpr uint32_t kEventIdleMs = 20;
}  // namespace

CDecoderMgrRoot::CDecoderMgrRoot(const char* origin, const char* function, int32_t line)
    : m_szEventOrigin(origin), m_szEventFunction(function), m_nEventLine(line) {}

CDecoderMgrRoot::~CDecoderMgrRoot() {
    StopThread();
    ClearAll();
    m_audioLock.Lock();
    if (m_hAudio != nullptr) {
        RM_CloseAudioDecoder(m_hAudio);
        m_hAudio = nullptr;
    }
    m_audioLock.Unlock();
}

uint32_t CDecoderMgrRoot::Create(CCallbackInterface* callback, int32_t groupId, uint32_t* status) {
    void* audio = RM_OpenAudioDecoder(0, 1);
    m_audioLock.Lock();
    m_hAudio = audio;
    m_audioLock.Unlock();
    if (status != nullptr) {
        *status = audio != nullptr ? 0 : kNoAudio;
    }
    m_pCallback.store(callback);
    m_nGroupId = groupId;
    if (!IsRunning() && StartThread() != 0) {
        return 0x80070001u;
    }
    return CreateDecoders();
}

uint32_t CDecoderMgrRoot::Stop() {
    StopThread();
    ClearAll();
    m_audioLock.Lock();
    if (m_hAudio != nullptr) {
        RM_CloseAudioDecoder(m_hAudio);
        m_hAudio = nullptr;
    }
    m_bAudioActive = false;
    m_audioLock.Unlock();
    return 0;
}

uint32_t CDecoderMgrRoot::VolumeWord(int32_t volume) {
    // 655.35 in single precision, as the level always was: 100 gives 65534.
    const float level = float(uint32_t(volume)) * 655.35f;
    return uint32_t(level) * 0x10001u;
}

uint32_t CDecoderMgrRoot::SetSoundVolume(int32_t volume) {
    CMyGuard guard(m_audioLock);
    guard.Lock();
    if (m_hAudio == nullptr) {
        return kNoAudio;
    }
    // Above 100 the level would not fit a 16-bit half and spill into the other.
    if (volume < 0 || volume > 100) {
        return kBadParameter;
    }
    if (volume == 0) {
        RM_SetMuteAudio(m_hAudio, 1);
    } else {
        RM_SetMuteAudio(m_hAudio, 0);
        RM_AudioDecSetVolume(m_hAudio, VolumeWord(volume));
    }
    return 0;
}

bool CDecoderMgrRoot::HasAudio() {
    CMyGuard guard(m_audioLock);
    guard.Lock();
    return m_hAudio != nullptr;
}

uint32_t CDecoderMgrRoot::Event(videosdk_cmd_info* info) { return PutBack(info) == 1 ? 0 : kNoMemory; }

uint32_t CDecoderMgrRoot::Operation2(int32_t) { return kReserved; }

uint32_t CDecoderMgrRoot::threadProcess() {
    videosdk_cmd_info info{};
    if (GetFront(&info) != 1) {
        return kEventIdleMs;
    }
    if (CCallbackInterface* callback = m_pCallback.load()) {
        callback->Event(&info);
    }
    if (info.pText != nullptr) {
        BKP_DeleteMem(info.pText, m_szEventOrigin, m_szEventFunction, m_nEventLine);
    }
    return 1;
}

// ---------------------------------------------------------------- indices

uint32_t CDecoderMgrRoot::TakeIndex(int32_t* index) {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    if (m_freeList.empty()) {
        return kNoMemory;
    }
    *index = m_freeList.front();
    m_freeList.pop_front();
    return 0;
}

void CDecoderMgrRoot::ReturnIndex(int32_t index) {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    if (std::find(m_freeList.begin(), m_freeList.end(), index) == m_freeList.end()) {
        m_freeList.push_back(index);
    }
    m_usedList.remove(index);
}

bool CDecoderMgrRoot::LeaveUsedLocked(int32_t index) {
    const auto it = std::find(m_usedList.begin(), m_usedList.end(), index);
    if (it == m_usedList.end()) {
        return false;
    }
    m_usedList.erase(it);
    return true;
}

bool CDecoderMgrRoot::IsUsedLocked(int32_t index) const {
    return std::find(m_usedList.begin(), m_usedList.end(), index) != m_usedList.end();
}

int32_t CDecoderMgrRoot::GetUsedCount() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return int32_t(m_usedList.size());
}

platform::HWND CDecoderMgrRoot::GetKeyWindow() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return m_hKeyWindow;
}

int32_t CDecoderMgrRoot::GetSoundDecoder() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return m_nSoundDecoder;
}

// ---------------------------------------------------------------- audio

void CDecoderMgrRoot::MarkAudioActive() {
    m_audioLock.Lock();
    if (m_hAudio != nullptr) {
        m_bAudioActive = true;
    }
    m_audioLock.Unlock();
}

void CDecoderMgrRoot::ClearAudio() {
    m_audioLock.Lock();
    if (m_hAudio != nullptr) {
        m_bAudioActive = false;
        RM_AudioDecClear(m_hAudio);
    }
    m_audioLock.Unlock();
}
