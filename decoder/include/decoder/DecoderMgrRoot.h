// What the two group decoder managers share: the group's one audio decoder,
// the free and used decoder indices, the sound selection (key window, sound
// decoder, sound on), and the event thread that delivers the decoders' events
// to the SDK core's CCallbackInterface of the group, so that a decoding
// thread never waits for the SDK core.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "common/CmdRoot.h"
#include "common/ThreadRoot.h"
#include "common/UiRoot.h"
#include "decoder/DecoderNotifyTarget.h"
#include "networklib/MyMutex.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CMediaDataHandler;

class CDecoderMgrRoot : public CUiRoot,
                        public CThreadRoot,
                        public CCallbackInterface,
                        public CCmdRoot,
                        public CDecoderNotifyTarget {
public:
    // origin, function, line: where the event thread returns the event texts
    // to the block pool.
    CDecoderMgrRoot(const char* origin, const char* function, int32_t line);
    ~CDecoderMgrRoot() override;

    virtual void SetVideoCount(int32_t count) = 0;
    // Opens the group's audio decoder (status: 0, or 0x80F00019 without one;
    // the group then works without sound), stores the callback and the group
    // id, starts the event thread, creates the decoders.
    virtual uint32_t Create(CCallbackInterface* callback, int32_t groupId, uint32_t* status);
    // Stops the event thread and every decoder in use, closes the audio decoder.
    virtual uint32_t Stop();
    // handler receives the decoder. windows: count window handles (the first
    // one for a single-stream decoder); kind: 0 live, 1 audio only, 2 playback.
    virtual uint32_t OpenDecoder(CMediaDataHandler** handler, const platform::HWND* windows, int32_t count,
                                 const videosdk_cmd_info* cmd, int32_t kind);
    // closed (may be null) tells whether a decoder in use was closed now.
    virtual uint32_t CloseDecoder(CMediaDataHandler* handler, bool* closed);
    // The sound follows the key window (keyWindow, or the one set before) to
    // the decoder in use that shows it.
    virtual uint32_t EnableSound(bool on, platform::HWND keyWindow);
    // 0..100; 0 mutes and keeps the level.
    virtual uint32_t SetSoundVolume(int32_t volume);
    virtual uint32_t CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) = 0;
    // A decoder's notification, passed on to the SDK callback on the caller's thread.
    void OnDecoderNotify(int32_t index, int32_t message, void* pointer) override;
    virtual uint32_t CreateDecoders() = 0;

    // ---- CCallbackInterface: the decoders' events are queued for the event thread.
    uint32_t Event(videosdk_cmd_info* info) override;
    uint32_t Operation2(int32_t value) override;

    // The volume word of a level 0..100: both 16-bit halves carry
    // level x 655.35 (single precision), truncated.
    static uint32_t VolumeWord(int32_t volume);

    int32_t GetGroupId() const { return m_nGroupId; }
    CCallbackInterface* GetSdkCallback() const { return m_pCallback.load(); }
    int32_t GetUsedCount();
    void* GetAudioDecoder() const { return m_hAudio; }  // set by Create, cleared by Stop
    bool HasAudio();
    platform::HWND GetKeyWindow();
    int32_t GetSoundDecoder();
    bool IsSoundOnFlag() const { return m_bSoundOn.load(); }

protected:
    // Uses nothing of the derived classes: it still runs while they are destroyed.
    uint32_t threadProcess() override;

    // The derived manager's decoders: how many there are (0 before they are
    // created), one of them, stopping one.
    virtual int32_t DecoderCount() const = 0;
    virtual CMediaDataHandler* HandlerAt(int32_t index) const = 0;
    // The arguments of OpenDecoder, for the decoder of a taken index.
    virtual uint32_t StartDecoderAt(int32_t index, const platform::HWND* windows, int32_t count,
                                    const videosdk_cmd_info* cmd, int32_t kind) = 0;
    virtual void StopDecoderAt(int32_t index) = 0;
    // Under m_indexLock: whether a decoder in use shows m_hKeyWindow; whether
    // another decoder holds the sound now (EnableSound then changes nothing);
    // a started decoder has joined the used list (it may take the sound); a
    // decoder in use has left it (closed, or all at Stop; the sound decoder
    // is updated already).
    virtual bool ShowsKeyWindowLocked(int32_t index) = 0;
    virtual bool SoundHeldLocked() const { return false; }
    virtual void JoinedUsedLocked(int32_t index, const platform::HWND* windows, int32_t count, int32_t kind) = 0;
    virtual void LeftUsedLocked(int32_t) {}
    // Turns one decoder's sound on or off; its result.
    virtual uint32_t SetDecoderSound(int32_t index, bool on) = 0;
    // The index of one of this manager's decoders, -1 for any other pointer.
    int32_t IndexOf(const CMediaDataHandler* handler) const;

    // Index lists, under m_indexLock. A taken index is in neither list until
    // its decoder has started and the opener adds it to the used list.
    uint32_t TakeIndex(int32_t* index);
    void ReturnIndex(int32_t index);
    // Removes index from the used list; false when it was not in use.
    // Caller holds m_indexLock.
    bool LeaveUsedLocked(int32_t index);
    bool IsUsedLocked(int32_t index) const;

    // The audio decoder's active flag, under the audio lock.
    void MarkAudioActive();
    void ClearAudio();

    const char* const m_szEventOrigin;
    const char* const m_szEventFunction;
    const int32_t m_nEventLine;

    int32_t m_nGroupId = -1;
    std::list<int32_t> m_freeList;
    std::list<int32_t> m_usedList;
    CMyMutex m_indexLock;  // the lists and the sound selection
    platform::HWND m_hKeyWindow = nullptr;
    int32_t m_nSoundDecoder = -1;
    std::atomic<bool> m_bSoundOn{false};
    std::atomic<CCallbackInterface*> m_pCallback{nullptr};
    void* m_hAudio = nullptr;
    CMyMutex m_audioLock;
    bool m_bAudioActive = false;
};
