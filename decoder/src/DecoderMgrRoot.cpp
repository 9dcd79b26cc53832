/*
 * Shared base for both group managers. It owns the group's audio decoder handle under m_audioLock,
 * keeps the free and used decoder indices under m_indexLock, and runs a worker thread that passes
 * queued events to the callback. Create opens audio, starts the thread and asks the subclass for
 * its decoders. OpenDecoder and CloseDecoder move indices between the lists, calling the subclass
 * hooks to start and stop decoders and to route sound. Stop closes everything down before the
 * manager is deleted. Decoders are started and stopped outside m_indexLock, and then only on
 * indices in neither list, so no other call can pick them meanwhile.
 */
#include "decoder/DecoderMgrRoot.h"

#include <algorithm>
#include <vector>

#include "audioengine.h"
#include "blockpool.h"
#include "platform/DebugSink.h"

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
    // The thread stops before the queue is emptied, so it cannot take an event that ClearAll is
    // freeing.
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
    // A failed audio open is not an error: *status gets kNoAudio, and the audio calls later report
    // it.
    void* audio = RM_OpenAudioDecoder(0, 1);
    m_audioLock.Lock();
    m_hAudio = audio;
    m_audioLock.Unlock();
    if (status != nullptr) {
        *status = audio != nullptr ? 0 : kNoAudio;
    }
    m_pCallback.store(callback);
    m_nGroupId = groupId;
    // A running thread is reused, so a second Create only builds decoders if none exist.
    if (!IsRunning() && StartThread() != 0) {
        return 0x80070001u;
    }
    return CreateDecoders();
}

uint32_t CDecoderMgrRoot::Stop() {
    StopThread();
    ClearAll();
    std::vector<int32_t> used;
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        // The used list is copied and cleared under the lock. The decoders are then stopped
        // outside it, because stopping one may call back into this manager.
        used.assign(m_usedList.begin(), m_usedList.end());
        m_usedList.clear();
        m_nSoundDecoder = -1;
        for (int32_t index : used) {
            // Ends any talk decoder first, so sound routing is reset before the decoders stop.
            LeftUsedLocked(index);
        }
    }
    for (int32_t index : used) {
        StopDecoderAt(index);
        ReturnIndex(index);
    }
    ClearAll();  // events queued while stopping go too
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
    // The same level goes into both 16-bit halves. For example, 50 gives 32767, or 0x7FFF7FFF.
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
    // Zero mutes, leaving the stored level alone. Any other value unmutes first, so raising the
    // volume after a mute is heard.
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

// ---------------------------------------------------------------- decoders

int32_t CDecoderMgrRoot::IndexOf(const CMediaDataHandler* handler) const {
    // Matches by address against the subclass's array, and returns -1 for null or for a handler of
    // another manager.
    if (handler == nullptr) {
        return -1;
    }
    const int32_t count = DecoderCount();
    for (int32_t i = 0; i < count; ++i) {
        if (HandlerAt(i) == handler) {
            return i;
        }
    }
    return -1;
}

uint32_t CDecoderMgrRoot::OpenDecoder(CMediaDataHandler** handler, const platform::HWND* windows, int32_t count,
                                      const videosdk_cmd_info* cmd, int32_t kind) {
    // *handler is cleared first. An empty free list fails with kNoMemory, and a failed start
    // returns the index to the free list.
    if (handler == nullptr) {
        return kBadParameter;
    }
    *handler = nullptr;
    int32_t index = -1;
    if (const uint32_t r = TakeIndex(&index); r != 0) {
        return r;
    }
    // Started outside the index lock: the start sends a message to the window,
    // whose thread may be calling into this manager.
    if (const uint32_t r = StartDecoderAt(index, windows, count, cmd, kind); r != 0) {
        ReturnIndex(index);
        return r;
    }
    CMyGuard guard(m_indexLock);
    guard.Lock();
    m_usedList.push_back(index);
    // Sound routing runs under the same lock as the list change, so EnableSound never sees the
    // decoder listed but not yet routed.
    JoinedUsedLocked(index, windows, count, kind);
    *handler = HandlerAt(index);
    return 0;
}

uint32_t CDecoderMgrRoot::CloseDecoder(CMediaDataHandler* handler, bool* closed) {
    if (closed != nullptr) {
        *closed = false;
    }
    if (handler == nullptr) {
        return 0;
    }
    const int32_t index = IndexOf(handler);
    if (index < 0) {
        return kBadParameter;  // not a decoder of this group
    }
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        if (!LeaveUsedLocked(index)) {
            return 0;  // closed already
        }
        if (m_nSoundDecoder == index) {
            // Dropping the sound decoder here stops EnableSound from switching sound onto a
            // decoder that is stopping.
            m_nSoundDecoder = -1;  // the key window stays: its next stream gets the sound
        }
        LeftUsedLocked(index);
    }
    // Out of the used list but not yet free: nobody selects or reuses it while it stops.
    StopDecoderAt(index);
    ReturnIndex(index);
    if (closed != nullptr) {
        *closed = true;
    }
    return 0;
}

uint32_t CDecoderMgrRoot::EnableSound(bool on, platform::HWND keyWindow) {
    if (!HasAudio()) {
        return kNoAudio;
    }
    m_bSoundOn.store(on);
    CMyGuard guard(m_indexLock);
    guard.Lock();
    // A null window keeps the previous key window.
    if (keyWindow != nullptr) {
        m_hKeyWindow = keyWindow;
    }
    int32_t found = -1;
    if (m_hKeyWindow != nullptr) {
        // The first used decoder, in opening order, that shows the key window is picked.
        for (int32_t index : m_usedList) {
            if (ShowsKeyWindowLocked(index)) {
                found = index;
                break;
            }
        }
    }
    const bool held = SoundHeldLocked();
    // The old sound decoder is silenced only when another decoder will take over, a key window is
    // set, and no talk holds the sound.
    if (found != m_nSoundDecoder && m_hKeyWindow != nullptr && m_nSoundDecoder != -1 && !held) {
        ClearAudio();
        SetDecoderSound(m_nSoundDecoder, false);
        platform::DebugPrintfA("关闭了解码%d的声音！\n", m_nSoundDecoder);
    }
    // With a null window and no match, the earlier sound decoder stays selected.
    if (found != -1 || keyWindow != nullptr) {
        m_nSoundDecoder = found;
    }
    // Switched under the index lock, so that a decoder being closed meanwhile
    // is never turned on again after it has left the used list.
    if (m_nSoundDecoder != -1 && !held) {
        const uint32_t r = SetDecoderSound(m_nSoundDecoder, on);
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

void CDecoderMgrRoot::OnDecoderNotify(int32_t index, int32_t message, void* pointer) {
    CCallbackInterface* callback = m_pCallback.load();
    // Events for an index outside the array, or arriving with no callback set, are dropped.
    if (callback != nullptr && index >= 0 && index < DecoderCount()) {
        callback->Notify(1, HandlerAt(index), message, pointer);
    }
}

// The command is queued for threadProcess; a failed PutBack is reported as kNoMemory.
uint32_t CDecoderMgrRoot::Event(videosdk_cmd_info* info) { return PutBack(info) == 1 ? 0 : kNoMemory; }

uint32_t CDecoderMgrRoot::Operation2(int32_t) { return kReserved; }

uint32_t CDecoderMgrRoot::threadProcess() {
    videosdk_cmd_info info{};
    // An empty queue returns kEventIdleMs; after handling one event it returns 1.
    if (GetFront(&info) != 1) {
        return kEventIdleMs;
    }
    if (CCallbackInterface* callback = m_pCallback.load()) {
        callback->Event(&info);
    }
    if (info.pText != nullptr) {
        // The event's text is freed here after the callback has run, with or without a callback.
        // The callback must not keep the pointer.
        BKP_DeleteMem(info.pText, m_szEventOrigin, m_szEventFunction, m_nEventLine);
    }
    return 1;
}

// ---------------------------------------------------------------- indices

uint32_t CDecoderMgrRoot::TakeIndex(int32_t* index) {
    // Indices come out in FIFO order, so a freed index is reused only after the older free ones.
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
    // A duplicate is never added to the free list, so a double return is harmless. The index also
    // leaves the used list.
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
        // The flag is set only while an audio handle exists.
        m_bAudioActive = true;
    }
    m_audioLock.Unlock();
}

void CDecoderMgrRoot::ClearAudio() {
    m_audioLock.Lock();
    if (m_hAudio != nullptr) {
        m_bAudioActive = false;
        // Clearing drops the audio already queued in the decoder, and the flag is cleared with it.
        RM_AudioDecClear(m_hAudio);
    }
    m_audioLock.Unlock();
}
