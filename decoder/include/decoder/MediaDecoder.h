// The single-stream decoder: one stream shown in one video window. The media
// library's receiving thread copies each frame in (InputData); the decoder's
// own thread takes the frames out at the pace the stream asks for (live delay,
// or the playback clock and speed), decodes video through the picture decoder,
// draws it through a CRenderDDraw, feeds audio to the group's audio decoder,
// records to an AVI file on request, saves pictures, and reports the play
// position to its manager as events.
//
// Threads: InputData and Notify come from the media library (one thread at a
// time); Init, StartDecode, StopDecode, SetSound, Control and the capture
// calls from the manager's callers; everything else runs on the decoding
// thread. Events leave only through the callback target (the manager), which
// queues them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MediaDataHandler.h"
#include "common/CmdCallbackRoot.h"
#include "common/ThreadRoot.h"
#include "common/UiRoot.h"
#include "decoder/MediaFrameQueue.h"
#include "decoder/MediaPacing.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CDecoderNotifyTarget;
class CMyMutex;
class CRenderDDraw;
class CTestStatePublisher;

// Event types of the decoders.
enum : int32_t {
    DECODER_EVENT_PLAYSTATE = 0x10000B,
    DECODER_EVENT_CAPTURESTATE = 0x100010,
};

class CMediaDecoder : public CMediaDataHandler,
                      public CThreadRoot,
                      public CCmdCallbackRoot,
                      public CUiRoot {
public:
    enum : int32_t {
        kKindLive = 0,
        kKindAudioOnly = 1,  // talk or listen: no renderer, audio plays at once
        kKindPlayback = 2,
    };
    // Command type of the local recording control.
    static constexpr int32_t kCmdRecord = 0x100013;
    static constexpr int32_t kPictureBytes = 6220800;  // 1920 x 1080 x 3
    // Capture ways.
    enum : int32_t { kCaptureByTime = 1, kCaptureByCount = 2 };

    CMediaDecoder();
    ~CMediaDecoder() override;

    // ---- what the group manager calls
    // Once, when the manager creates its decoders: the index, pointers to the
    // group's audio decoder handle and its lock (either may be null), and the
    // manager. Allocates the rings (0x80050001) and creates the picture
    // decoder (0x8002000B). A decoder whose Init failed never starts: its
    // StartDecode returns the same code.
    uint32_t Init(int32_t index, void** ppAudioDecoder, CMyMutex* pAudioLock, CDecoderNotifyTarget* pManager);
    uint32_t GetInitResult() const { return m_nInitResult; }
    void SetGroupId(int32_t groupId) { m_nGroupId = groupId; }
    int32_t GetGroupId() const { return m_nGroupId; }
    // kind: kKindLive, kKindAudioOnly or kKindPlayback; window: where the
    // pictures go (not used for kind 1); cmd: the opening record (may be null),
    // copied, echoed in events. 0, or 0x80070003 when it runs already
    // (nothing changed), 0x80050001, 0x80070001, or the Init failure.
    uint32_t StartDecode(int32_t kind, platform::HWND window, const videosdk_cmd_info* cmd);
    // Stops the thread, tells the window, releases the renderer, the picture
    // buffer, the buffer file and any recording. Returns 0.
    uint32_t StopDecode();
    bool IsStarted() const { return m_bRunning.load(); }
    platform::HWND GetWindow() const { return m_hWnd.load(); }
    int32_t GetKind() const { return m_nKind; }
    bool IsSoundOn() const { return m_bSoundOn.load(); }

    // ---- CMediaDataHandler
    void InputData(const MediaFrameRecord* frame) override;
    // 23: download progress or stream end (pointer to a 32-bit value); any
    // other number goes to the window (0x46A) and to the manager.
    void Notify(int32_t message, void* value) override;
    int32_t GetIndex() override { return m_nIndex; }
    uint32_t SetSound(bool on) override;
    uint32_t Control(videosdk_cmd_info* cmd) override;

    // ---- pictures
    // Saves the current picture as a 24-bit BMP (caption: lines separated by
    // '\n', or null). 0x80F00007 before the first picture; Save2BMPFile's code.
    uint32_t CapturePicture(const char* path, const char* caption);
    // A series: every decoded frame is saved to path + ".YYYYMMDD_hhmmss.NNNN.bmp"
    // and announced by a CAPTURESTATE event, for `amount` milliseconds
    // (kCaptureByTime) or `amount` pictures (kCaptureByCount). owner: echoed
    // as the events' transaction number. amount 0 stops a running series.
    void SetCaptureSeries(const std::string& path, const std::string& caption, int32_t owner, int32_t way,
                          int32_t amount);
    bool IsCaptureRunning() const { return m_bCaptureRunning.load(); }

    // ---- observation
    float GetSpeed() const { return m_fSpeed.load(); }
    bool IsPaused() const { return m_bPaused.load(); }
    bool IsResetPending() const { return m_bResetRequested.load(); }
    bool IsRecording() const { return m_bRecording.load(); }
    // The decoding thread has found the queue empty since it last took a frame.
    bool HasRunEmpty() const { return m_bQueueEmpty.load(); }
    CMediaFrameQueue::State GetQueueState() const { return m_queue.GetState(); }
    bool UsesBufferFile() { return m_queue.UsesFile(); }
    // Called on the decoding thread for each picture drawn (frame record,
    // tick of the draw). Set it before StartDecode; null removes it.
    using FrameTrace = std::function<void(const MediaFrameRecord& frame, uint32_t tick)>;
    void SetFrameTrace(FrameTrace trace) { m_trace = std::move(trace); }

protected:
    uint32_t threadProcess() override;

private:
    // Decoding thread.
    uint32_t DecodeAndShow(MediaFrameRecord& frame, bool retry);
    void Repaint();
    void NotifyPlayState(int64_t time, int32_t state);
    // The queue ran dry at a fast speed and the decoder went back to normal
    // speed: the host hears it with the last time shown.
    void NotifySpeedFallback();
    void CaptureStep(const MediaFrameRecord& frame);
    void ResetQueue();
    void PlayAudio(const MediaFrameRecord& frame);
    // Waits up to ms, less when the decoder stops meanwhile.
    void Sleep(uint32_t ms);
    bool Stopping() const { return m_bStopping.load(); }

    uint32_t ControlRecord(const char* text, int32_t length);
    void RecordEndLocked();
    void WriteRecordFrame(const MediaFrameRecord& frame);
    void ReleaseObject();
    void ReportTestState();

    // Identity.
    int32_t m_nIndex = -1;
    int32_t m_nGroupId = -1;
    int32_t m_nKind = kKindLive;
    videosdk_cmd_info m_openCmd{};
    std::atomic<platform::HWND> m_hWnd{nullptr};
    CDecoderNotifyTarget* m_pManager = nullptr;
    void** m_ppAudio = nullptr;
    CMyMutex* m_pAudioLock = nullptr;
    uint32_t m_nInitResult = 0x80F00007u;  // not initialised

    // Queue and thread control.
    CMediaFrameQueue m_queue;
    std::atomic<bool> m_bStopping{true};  // also: not started
    std::atomic<bool> m_bRunning{false};
    std::atomic<int32_t> m_nInputBusy{0};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCv;

    // Pending frame (decoding thread).
    MediaFrameRecord m_pending{};
    bool m_bPending = false;

    // Picture: written by the decoding thread under m_picMutex, read by captures.
    std::mutex m_picMutex;
    uint8_t* m_pPicture = nullptr;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nPicFormat = 1;
    int32_t m_nPicDecoder = -1;

    // Playback and pacing (decoding thread).
    CMediaPacing::PlaybackClock m_clock;
    std::atomic<float> m_fSpeed{1.0f};
    uint64_t m_nLastDecodedStamp = 0;
    std::atomic<bool> m_bClockResetRequested{false};  // a new speed restarts the clock
    int64_t m_nLastPlayTime = 0;
    bool m_bSkipFirstTime = false; // after a reset: the first new time is only recorded

    // Statistics (decoding thread).
    int32_t m_nBytesThisSecond = 0;
    int32_t m_nBytesLastSecond = 0;
    int64_t m_nCurSecond = 0;
    uint64_t m_nSecondStartStamp = 0;
    uint32_t m_nLastDrawTick = 0;

    // Flags.
    bool m_bDecodedSinceKey = false;  // decoding thread
    std::atomic<bool> m_bQueueEmpty{false};  // written by the decoding thread only
    std::atomic<bool> m_bResetRequested{false};
    std::atomic<bool> m_bStreamEnded{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bSoundOn{false};
    std::atomic<bool> m_bRecording{false};
    std::atomic<int32_t> m_nLastNotify{0};

    CRenderDDraw* m_pRender = nullptr;

    // Recording: the writer is used by the decoding thread and replaced or
    // ended by Control and StopDecode, all under m_recMutex.
    std::mutex m_recMutex;
    std::atomic<void*> m_hAvi{nullptr};
    std::string m_strRecordPath;

    // Capture series, under m_capMutex.
    std::mutex m_capMutex;
    std::string m_strCapturePath;
    std::string m_strCaption;
    int32_t m_nCaptureOwner = 0;
    int32_t m_nCaptureWay = 0;
    uint32_t m_nCaptureStart = 0;
    int32_t m_nCaptureAmount = 0;
    std::atomic<bool> m_bCaptureRunning{false};

    // Test state for an outside tool.
    std::unique_ptr<CTestStatePublisher> m_pTestState;

    FrameTrace m_trace;
};
