// The multi-channel synchronous decoder: one stream carrying several camera
// channels of one recorder (synchronised remote playback). The media library
// feeds every channel's frames through this one handler; they are sorted by
// channel into up to 32 slots, each with its own buffer file, picture decoder,
// picture and window renderer. One thread plays the slots in lock step: each
// second of recording (frames grouped by their frame time) is played on all
// channels at once, its frames spread evenly over the second.
//
// Threads: InputData and Notify come from the media library; Init,
// StartDecode, StopDecode, SelectSoundChannel and Control from the manager's
// callers; planning, decoding and drawing run on the decoder's own thread.
// Events leave only through the callback target (the manager), which queues
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "MediaDataHandler.h"
#include "common/CmdCallbackRoot.h"
#include "common/ThreadRoot.h"
#include "common/UiRoot.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CBufferFile;
class CDecoderNotifyTarget;
class CMyMutex;
class CRenderDDraw;
class CTestStatePublisher;

class CMediaDecodMul : public CMediaDataHandler,
                       public CThreadRoot,
                       public CCmdCallbackRoot,
                       public CUiRoot {
public:
    static constexpr int32_t kMaxSlots = 32;
    static constexpr int32_t kPictureBytes = 6220800;  // 1920 x 1080 x 3
    static constexpr int32_t kCmdRecord = 0x100013;

    CMediaDecodMul();
    ~CMediaDecodMul() override;

    // ---- what the group manager calls
    // Once: the index, pointers to the group's audio decoder handle and its
    // lock (either may be null), and the manager. Nothing is allocated here
    // (the slots get their objects at StartDecode); returns 0.
    uint32_t Init(int32_t index, void** ppAudioDecoder, CMyMutex* pAudioLock, CDecoderNotifyTarget* pManager);
    void SetGroupId(int32_t groupId) { m_nGroupId = groupId; }
    int32_t GetGroupId() const { return m_nGroupId; }
    // windows: count window handles, one per slot in order (slot i shows the
    // i-th channel of the command's "CHANNEL" mask); slots past count, or with
    // a null handle, are played without being shown. cmd: the opening record
    // (may be null: no channel), copied, echoed in events. 0; 0x80070003 when
    // it runs already (nothing changed); 0x80050001, 0x8002000B, 0x80070001.
    uint32_t StartDecode(const platform::HWND* windows, int32_t count, const videosdk_cmd_info* cmd);
    // Stops the thread, tells every window, releases the slots' renderers,
    // pictures and buffer files. Returns 0.
    uint32_t StopDecode();
    bool IsStarted() const { return m_bRunning.load(); }
    // Whether a slot in use shows its pictures in window (a null one: false).
    bool HasWindow(platform::HWND window) const;

    // ---- CMediaDataHandler
    void InputData(const MediaFrameRecord* frame) override;
    void Notify(int32_t message, void* value) override;
    int32_t GetIndex() override { return m_nIndex; }
    // Sound is chosen by channel (SelectSoundChannel): 0x80F0000E.
    uint32_t SetSound(bool on) override;
    uint32_t Control(videosdk_cmd_info* cmd) override;
    // on: the slot shown in window plays its audio (window null or not shown:
    // none does); off: none. Returns 0.
    virtual uint32_t SelectSoundChannel(bool on, platform::HWND window);

    // The start of the next cycle, the previous one having started at
    // previousStart: held to the steady period 1000 / speed (a late cycle
    // makes the next start earlier than now, an early one later) when the
    // previous cycle took 101 to 1899 ms; otherwise now.
    static uint32_t NextCycleStart(uint32_t previousStart, uint32_t now, float speed);

    // ---- observation
    int32_t GetChannelCount() const { return m_nChannelCount.load(); }
    // The slot of a device channel, -1 when it is not mapped.
    int32_t GetSlotOfChannel(int32_t channel) const;
    int32_t GetSoundSlot() const { return m_nSoundSlot.load(); }
    bool IsSoundOn() const { return m_bSoundOn.load(); }
    float GetSpeed() const { return m_fSpeed.load(); }
    bool IsPaused() const { return m_bPaused.load(); }
    bool IsResetPending() const { return m_bResetRequested.load(); }
    bool IsStreamEnded() const { return m_bStreamEnded.load(); }
    // Frames of a slot received and not yet played.
    int32_t GetQueuedFrames(int32_t slot) const;
    // Called on the decoding thread for each picture drawn with its
    // statistics (slot, frame record, tick of the draw). Set it before
    // StartDecode; null removes it.
    using FrameTrace = std::function<void(int32_t slot, const MediaFrameRecord& frame, uint32_t tick)>;
    void SetFrameTrace(FrameTrace trace) { m_trace = std::move(trace); }

protected:
    uint32_t threadProcess() override;

private:
    struct Slot {
        std::atomic<platform::HWND> hWnd{nullptr};
        CRenderDDraw* pRender = nullptr;
        std::shared_ptr<CBufferFile> file;  // under m_fileMutex
        int32_t nPicDecoder = -1;
        uint8_t* pPicture = nullptr;
        int32_t nWidth = 0;
        int32_t nHeight = 0;
        int32_t nFormat = 1;
        MediaFrameRecord cur{};
        std::atomic<uint64_t> nLastDecodedStamp{0};  // also read by the test state on input
        int32_t nBytesThisSecond = 0;
        int32_t nBytesLastSecond = 0;
        int64_t nCurSecond = 0;
        std::atomic<int32_t> nQueued{0};
        std::atomic<int32_t> nQueuedVideo{0};
        std::atomic<uint64_t> nNewestVideoStamp{0};
        bool bDecoded = false;
        uint32_t nLastDrawTick = 0;
        // This cycle.
        int32_t nCycleFrames = 0;
        int32_t nInterval = 0;
        int32_t nPlayed = 0;
        uint32_t nCycleDrawTick = 0;
    };

    // Decoding thread.
    void PlanCycle();
    void StartCycle();
    uint32_t PlayCycle();
    bool PlayChannelFrame(int32_t slot);
    void DecodeAndShow(int32_t slot);
    void DrawSlot(int32_t slot, bool statistics);
    void NotifyPlayState(int64_t time, int32_t state);
    void ClearCycle();
    void ResetSlots();
    void Sleep(uint32_t ms);
    bool Stopping() const { return m_bStopping.load(); }

    std::shared_ptr<CBufferFile> FileOf(int32_t slot);
    void DropFiles();
    void ClearStatistics();
    void ReleaseObjects();
    void ReportTestState();

    // Identity.
    int32_t m_nIndex = -1;
    int32_t m_nGroupId = -1;
    videosdk_cmd_info m_openCmd{};
    CDecoderNotifyTarget* m_pManager = nullptr;
    void** m_ppAudio = nullptr;
    CMyMutex* m_pAudioLock = nullptr;

    // Thread control.
    std::atomic<bool> m_bStopping{true};  // also: not started
    std::atomic<bool> m_bRunning{false};
    std::atomic<int32_t> m_nInputBusy{0};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCv;

    // Flags shared with the callers.
    std::atomic<bool> m_bResetRequested{false};
    std::atomic<bool> m_bStreamEnded{false};
    std::atomic<bool> m_bAllEmpty{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bSoundOn{false};
    std::atomic<float> m_fSpeed{1.0f};
    std::atomic<int32_t> m_nSoundSlot{-1};
    std::atomic<int32_t> m_nLastNotify{0};

    // Channels.
    std::atomic<int32_t> m_nChannelCount{0};
    std::atomic<int32_t> m_channelMap[kMaxSlots];
    Slot m_slots[kMaxSlots];
    std::mutex m_fileMutex;  // the slots' buffer file pointers

    // Cycle (decoding thread).
    bool m_bNewCycle = true;
    int32_t m_nWithFrames = 0;
    int32_t m_nStillPlaying = 0;
    bool m_bCycleStartSet = false;
    uint32_t m_nCycleStart = 0;
    int64_t m_nCycleSecond = 0;
    int64_t m_nLastPlayTime = 0;

    // Test state for an outside tool.
    std::unique_ptr<CTestStatePublisher> m_pTestState;

    FrameTrace m_trace;
};
