/*
 * Decodes and shows one stream in one window, or only plays its audio, pacing frames by their time
 * stamps. Input threads put frames into m_queue. The decoding thread's threadProcess takes them
 * one at a time, decodes video into m_pPicture and draws it, and hands audio to the group's audio
 * decoder; a frame not yet due waits in m_pending and is retried on the next pass. Control,
 * recording and capture calls set atomic flags or change state under m_recMutex, m_capMutex or
 * m_picMutex, and the thread acts on them at its next pass. Init must succeed before StartDecode;
 * StopDecode stops the thread before freeing the renderer, picture and queue.
 */
#include "decoder/MediaDecoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "DecoderJson.h"
#include "FrameTypes.h"
#include "GroupAudio.h"
#include "TestStatePublisher.h"
#include "aviwriter.h"
#include "blockpool.h"
#include "common/BmpFile.h"
#include "debugscreen.h"
#include "decoder/ColorConvert.h"
#include "decoder/DecoderNotifyTarget.h"
#include "decoder/RenderDDraw.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"

namespace {

// Tag passed with every pool allocation and free made in this file.
constexpr const char* kOrigin = "MediaDecoder";

// Result codes returned to callers; 0 means success.
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNoPicture = 0x80F00007u;
constexpr uint32_t kNotPlayback = 0x80F00004u;
constexpr uint32_t kAlreadyRunning = 0x80F00003u;
constexpr uint32_t kNoPictureDecoder = 0x8002000Bu;
constexpr uint32_t kCannotCreate = 0x8002001Fu;
constexpr uint32_t kThreadRunning = 0x80070003u;
constexpr uint32_t kThreadFailed = 0x80070001u;

constexpr int32_t kNotifyStarted = 20;
constexpr int32_t kNotifyPlayTime = 23;
constexpr uint32_t kRedrawMs = 30;

// Bytes counted for the rate: header plus payload.
int32_t FrameBytes(const MediaFrameRecord& f) { return int32_t(f.nHeadLen) + f.nPayloadLen; }

uint32_t NonZeroTick() {
    // 0 means "nothing drawn yet".
    const uint32_t tick = platform::GetTickCount();
    return tick != 0 ? tick : 1;
}

}  // namespace

CMediaDecoder::CMediaDecoder()
    : CMediaDataHandler(1), m_queue(this), m_pTestState(std::make_unique<CTestStatePublisher>()) {}

// The picture decoder outlives StopDecode and is reused by the next start; only here is it closed.
CMediaDecoder::~CMediaDecoder() {
    StopDecode();
    if (m_nPicDecoder >= 0) {
        RDER_CloseDecoder(m_nPicDecoder);
        m_nPicDecoder = -1;
    }
}

// After a 0 result, later calls return 0 without touching anything, so the first index, audio
// handle and manager stay. A failure is kept in m_nInitResult and tried again on the next call,
// and StartDecode refuses to run until it is 0.
uint32_t CMediaDecoder::Init(int32_t index, void** ppAudioDecoder, CMyMutex* pAudioLock,
                             CDecoderNotifyTarget* pManager) {
    if (m_nInitResult == 0) {
        return 0;
    }
    m_nIndex = index;
    m_ppAudio = ppAudioDecoder;
    m_pAudioLock = pAudioLock;
    m_pManager = pManager;
    // If the queue fails, its result is kept and no picture decoder is made.
    if (const uint32_t r = m_queue.Init(); r != 0) {
        m_nInitResult = r;
        return r;
    }
    if (m_nPicDecoder < 0) {
        m_nPicDecoder = RDER_CreateDecoder();
    }
    m_nInitResult = m_nPicDecoder < 0 ? kNoPictureDecoder : 0;
    return m_nInitResult;
}

// Sets only the flag; PlayAudio reads it for each audio frame.
uint32_t CMediaDecoder::SetSound(bool on) {
    m_bSoundOn.store(on);
    return 0;
}

// ---------------------------------------------------------------- start, stop

uint32_t CMediaDecoder::StartDecode(int32_t kind, platform::HWND window, const videosdk_cmd_info* cmd) {
    if (m_nInitResult != 0) {
        return m_nInitResult;  // never start a decoder without its rings or picture decoder
    }
    if (IsRunning()) {
        return kThreadRunning;  // the stream that runs keeps everything it has
    }
    // The kind chooses playback or live pacing, whether video frames are accepted, and whether a
    // renderer is made.
    m_nKind = kind;
    {
        // Under m_picMutex because CapturePicture reads the picture and its size from other
        // threads.
        std::lock_guard<std::mutex> lock(m_picMutex);
        if (m_pPicture == nullptr) {
            m_pPicture = static_cast<uint8_t*>(BKP_CreateMem(kPictureBytes, kOrigin, "CMediaDecoder::StartDecode",
                                                             __LINE__, 0));
            if (m_pPicture == nullptr) {
                return kNoMemory;
            }
            m_nPicFormat = 1;
        }
        m_nWidth = 0;
        m_nHeight = 0;
    }
    // Pacing, byte rates, key-frame, control and end state all start fresh, and the queue is
    // emptied, so nothing of an earlier stream plays in this one.
    m_nBytesThisSecond = 0;
    m_nBytesLastSecond = 0;
    m_nCurSecond = 0;
    m_nSecondStartStamp = 0;
    m_nLastDecodedStamp = 0;
    m_clock.Clear();
    m_queue.Reset();
    m_bPending = false;
    m_pending = MediaFrameRecord{};
    m_fSpeed.store(1.0f);
    m_bClockResetRequested.store(false);
    m_bPaused.store(false);
    m_bDecodedSinceKey = false;
    m_bResetRequested.store(false);
    m_bStreamEnded.store(false);
    m_bQueueEmpty.store(false);
    m_bSkipFirstTime = false;
    // Any capture series of an earlier stream ends here.
    SetCaptureSeries(std::string(), std::string(), 0, 0, 0);
    if (cmd != nullptr) {
        // Kept for the transaction and server ids of events; the text pointer is set to null
        // below, so no later event reads the caller's buffer.
        m_openCmd = *cmd;
    } else {
        m_openCmd = videosdk_cmd_info{};
    }
    m_openCmd.pText = nullptr;

    // An audio-only decoder gets no renderer, so its Repaint returns at once.
    if (kind != kKindAudioOnly) {
        m_pRender = new (std::nothrow) CRenderDDraw(window);
        if (m_pRender == nullptr) {
            ReleaseObject();
            return kNoMemory;
        }
    }
    // Stored even for audio-only, but Notify never posts or sends to it then.
    m_hWnd.store(window);
    m_bStopping.store(false);
    if (StartThread() != 0) {
        m_bStopping.store(true);
        ReleaseObject();
        return kThreadFailed;
    }
    m_bRunning.store(true);
    Notify(kNotifyStarted, nullptr);
    return 0;
}

// Order matters. Sound goes off, the stop flag is set under the sleep mutex so a sleeping thread
// wakes at once, and input calls get up to about two seconds to leave. Only then is the thread
// stopped and the renderer, picture, queue and recording released.
uint32_t CMediaDecoder::StopDecode() {
    SetSound(false);
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_bStopping.store(true);
    }
    m_sleepCv.notify_all();
    // A frame being copied in finishes first; no new one gets past the flag.
    for (int i = 0; i < 2000 && m_nInputBusy.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_bRunning.store(false);
    StopThread();
    if (m_pRender != nullptr) {
        m_pRender->Stop();
    }
    ReleaseObject();
    return 0;
}

// Frees what StartDecode made. The recording is ended under m_recMutex and m_bRecording cleared,
// so a later ControlRecord may start a new one.
void CMediaDecoder::ReleaseObject() {
    delete m_pRender;
    m_pRender = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_picMutex);
        if (m_pPicture != nullptr) {
            BKP_DeleteMem(m_pPicture, kOrigin, "CMediaDecoder::ReleaseObject", __LINE__);
            m_pPicture = nullptr;
        }
        m_nWidth = 0;
        m_nHeight = 0;
    }
    m_pTestState->Close();
    m_queue.Reset();  // deletes the buffer file
    m_bPending = false;
    m_hWnd.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_recMutex);
        RecordEndLocked();
        m_bRecording.store(false);
    }
}

// ---------------------------------------------------------------- input

void CMediaDecoder::InputData(const MediaFrameRecord* frame) {
    // Counted before the flags are read: a reset or stop that finds no input
    // busy knows that every later call sees its flag.
    m_nInputBusy.fetch_add(1);
    // Guard object: the busy count drops again on every return path.
    struct Leave {
        std::atomic<int32_t>& busy;
        ~Leave() { busy.fetch_sub(1); }
    } leave{m_nInputBusy};

    if (frame == nullptr || m_bStopping.load() || m_bResetRequested.load()) {
        return;
    }
    // Read as a signed byte; only types 0 to 3 pass.
    const int8_t type = int8_t(frame->nFrameType);
    if (type > 3 || type < 0) {
        return;
    }
    // An audio-only decoder drops every video type.
    if (m_nKind == kKindAudioOnly && type <= 2) {
        dbgsm_outmsgW(L"got a video frame when ip talk is going.\n");
        return;
    }
    m_queue.Put(frame);
    ReportTestState();
}

// Message 23 is handled apart: value points to an int, where 1 clears and 2 sets the ended flag,
// and any other value is a play time posted to the window. Other messages go to the window only
// while running and never for audio-only, then to the manager.
void CMediaDecoder::Notify(int32_t message, void* value) {
    if (message == kNotifyPlayTime) {
        if (value == nullptr) {
            return;
        }
        int32_t v = 0;
        std::memcpy(&v, value, sizeof v);
        if (v == 1) {
            m_bStreamEnded.store(false);
        } else if (v == 2) {
            m_bStreamEnded.store(true);
        } else if (m_bRunning.load() && m_nKind != kKindAudioOnly) {
            platform::PostMessage(m_hWnd.load(), WM_VIDEO_PLAY_TIME, 1, intptr_t(uint32_t(v)));
        }
        return;
    }
    if (m_bRunning.load() && m_nKind != kKindAudioOnly) {
        platform::SendMessage(m_hWnd.load(), WM_VIDEO_NOTIFY, uintptr_t(uint32_t(message)),
                              reinterpret_cast<intptr_t>(value));
    }
    m_nLastNotify.store(message);
    if (m_pManager != nullptr) {
        m_pManager->OnDecoderNotify(m_nIndex, message, value);
    }
}

// ---------------------------------------------------------------- control

uint32_t CMediaDecoder::Control(videosdk_cmd_info* cmd) {
    // Record commands go to ControlRecord. Flag 11 sets the live delay and is refused for
    // playback. Flags 0, 1, 3 and 5 need a playback decoder with a renderer, and any other flag is
    // accepted and ignored.
    if (cmd == nullptr) {
        return kBadParameter;
    }
    if (cmd->nCmd == kCmdRecord) {
        return ControlRecord(cmd->pText, cmd->nTextLen);
    }
    Json::Value root;
    int32_t flag = 0;
    if (!decoderjson::ControlFlag(cmd->pText, cmd->nTextLen, root, &flag)) {
        return kBadParameter;
    }
    if (flag == 11) {
        if (m_nKind == kKindPlayback) {
            return kBadParameter;
        }
        int32_t delay = 0;
        if (!decoderjson::IntMember(root, "DELAYMS", &delay)) {
            return kBadParameter;
        }
        return CMediaPacing::SetLiveDelay(delay);
    }
    if (m_nKind != kKindPlayback || m_pRender == nullptr) {
        return kNotPlayback;
    }
    switch (flag) {
    case 0:
        m_bPaused.store(false);
        m_fSpeed.store(1.0f);
        // The clock of a faster speed would hold the next frames back for
        // up to two seconds.
        m_bClockResetRequested.store(true);
        return 0;
    case 1:
        m_bPaused.store(true);
        return 0;
    case 3: {
        int32_t playSpeed = 0;
        float speed = 1.0f;
        if (!decoderjson::IntMember(root, "PLAYSPEED", &playSpeed) || !CMediaPacing::SpeedOf(playSpeed, &speed)) {
            return kBadParameter;
        }
        m_fSpeed.store(speed);
        // The clock is restarted at any speed change, as at resume above.
        m_bClockResetRequested.store(true);
        return 0;
    }
    case 5:
        // Only a request: the thread empties the queue at its next pass, and input is dropped
        // until then.
        m_bResetRequested.store(true);
        return 0;
    default:
        return 0;
    }
}

// STATE 2 asks the thread to close the file. STATE 1 with a string SAVETO starts a new recording
// unless one is running, and any other state is a bad parameter.
uint32_t CMediaDecoder::ControlRecord(const char* text, int32_t length) {
    Json::Value root;
    int32_t state = 0;
    if (!decoderjson::Parse(text, length, root) || !decoderjson::IntMember(root, "STATE", &state)) {
        return kBadParameter;
    }
    if (state == 2) {
        m_bRecording.store(false);  // the decoding thread finishes the file
        return 0;
    }
    if (state != 1) {
        return kBadParameter;
    }
    std::lock_guard<std::mutex> lock(m_recMutex);
    if (m_bRecording.load()) {
        return kAlreadyRunning;
    }
    // A file left by a stop request the thread has not yet acted on is closed before a new one
    // opens.
    RecordEndLocked();
    const Json::Value& saveTo = root["SAVETO"];
    if (!saveTo.isString()) {
        return kBadParameter;
    }
    const std::string path = saveTo.asString();
    // The flag is set before the file opens and cleared again if opening fails. The writer is
    // published last, so WriteRecordFrame only ever sees an open file.
    m_bRecording.store(true);
    void* writer = avi_Create(path.c_str());
    if (writer == nullptr) {
        m_bRecording.store(false);
        return kCannotCreate;
    }
    m_strRecordPath = path;
    m_hAvi.store(writer);
    return 0;
}

// Caller holds m_recMutex; the exchange makes sure a writer is ended only once.
void CMediaDecoder::RecordEndLocked() {
    if (void* writer = m_hAvi.exchange(nullptr)) {
        avi_End(writer);
    }
    m_strRecordPath.clear();
}

// The check without the lock skips the mutex when nothing records. The writer is read again under
// the lock, because ControlRecord or the thread may have ended it meanwhile. A stop request ends
// the file right after this frame.
void CMediaDecoder::WriteRecordFrame(const MediaFrameRecord& frame) {
    if (m_hAvi.load() == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_recMutex);
    if (void* writer = m_hAvi.load()) {
        avi_InputStream(writer, &frame);
        if (!m_bRecording.load()) {
            RecordEndLocked();
        }
    }
}

// ---------------------------------------------------------------- decoding thread

void CMediaDecoder::Sleep(uint32_t ms) {
    // 0 returns at once without taking the mutex; otherwise it waits up to ms and wakes early on
    // stop.
    if (ms == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopping.load(); });
}

// One pass, which checks in turn: stop, a pending recording end, idle, reset, clock reset and
// pause. It then takes the next playable frame, or retries the pending one, and decodes or plays
// it. Returns 50 when idle, 33 while paused or with nothing to take, 1 after a reset or a video
// frame, 0 after audio, and 10 for any other type.
uint32_t CMediaDecoder::threadProcess() {
    if (Stopping()) {
        return 1;
    }
    // A recording switched off ends now, not only when the next frame comes.
    if (m_hAvi.load() != nullptr && !m_bRecording.load()) {
        // Checked again under the lock, since ControlRecord may have started a new recording in
        // between.
        std::lock_guard<std::mutex> lock(m_recMutex);
        if (!m_bRecording.load()) {
            RecordEndLocked();
        }
    }
    // Ended and run empty: idle. Frames queued meanwhile (a paused stream
    // whose end was announced) are still played first.
    if (m_bStreamEnded.load() && m_bQueueEmpty.load() && m_queue.GetState().nQueuedFrames == 0) {
        return 50;
    }
    if (m_bResetRequested.load()) {
        ResetQueue();
        return 1;
    }
    // The exchange takes and clears the request in one step, so a request made during this pass is
    // not lost.
    if (m_bClockResetRequested.exchange(false)) {
        m_clock.Clear();
    }
    if (m_bPaused.load()) {
        // The clock restarts while paused, so frames after a resume are not held to the time
        // before the pause.
        m_clock.Clear();
        Repaint();
        return 33;
    }
    bool retry = false;
    if (!m_bPending) {
        for (;;) {
            if (Stopping()) {
                return 1;
            }
            MediaFrameRecord frame;
            const CMediaFrameQueue::TakeResult taken = m_queue.Take(&frame);
            if (taken != CMediaFrameQueue::TakeResult::kFrame) {
                // The queue threw frames away; later frames may be predicted from lost ones, so
                // playing waits for the next key frame.
                if (taken == CMediaFrameQueue::TakeResult::kDiscarded) {
                    m_bDecodedSinceKey = false;
                }
                // Nothing to take: the clock restarts, playback above speed 1 falls back to 1 and
                // says so, and an ended stream reports state 1.
                m_bQueueEmpty.store(true);
                m_clock.Clear();
                Repaint();
                if (m_fSpeed.load() > 1.0f) {
                    m_fSpeed.store(1.0f);
                    NotifySpeedFallback();
                }
                if (m_bStreamEnded.load()) {
                    NotifyPlayState(0, 1);
                }
                return 33;
            }
            const int8_t type = int8_t(frame.nFrameType);
            if (frametypes::IsVideo(type)) {
                ReportTestState();
            }
            // Every taken frame goes to the recording, including those skipped below.
            WriteRecordFrame(frame);
            m_bQueueEmpty.store(false);
            // Audio is skipped at any speed but 1.
            if (type == 3 && m_fSpeed.load() != 1.0f) {
                continue;
            }
            // Until a key frame has been decoded, every other frame is skipped, audio included
            // except in audio-only mode; a skipped video frame still counts as done for the queue.
            if (type != 0 && !m_bDecodedSinceKey && m_nKind != kKindAudioOnly) {
                if (frametypes::IsVideo(type)) {
                    m_queue.NoteVideoDone();
                }
                continue;  // nothing to predict it from yet
            }
            m_pending = frame;
            m_bPending = true;
            break;
        }
    } else {
        // A frame kept from a pass where it was not yet due; retry keeps NoteVideoDone from
        // counting it twice.
        retry = true;
    }
    if (Stopping()) {
        return 1;
    }
    // Cleared before decoding; DecodeAndShow sets it again if the frame is still not due.
    m_bPending = false;
    const int8_t type = int8_t(m_pending.nFrameType);
    if (frametypes::IsVideo(type)) {
        return DecodeAndShow(m_pending, retry);
    }
    if (type == 3) {
        PlayAudio(m_pending);
        return 0;
    }
    return 10;
}

void CMediaDecoder::ResetQueue() {
    // Lets input calls that passed the flag check finish before the queue is emptied; the flag is
    // cleared last, so input stays refused until then.
    Sleep(33);
    for (int i = 0; i < 2000 && m_nInputBusy.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_nBytesThisSecond = 0;
    m_nBytesLastSecond = 0;
    m_nCurSecond = 0;
    // A draw tick of 0 makes DecodeAndShow decode the next frame at once, without pacing.
    m_nLastDrawTick = 0;
    m_nLastDecodedStamp = 0;
    m_clock.Clear();
    m_queue.Reset();
    m_bPending = false;
    m_bDecodedSinceKey = false;
    if (m_bSoundOn.load()) {
        CGroupAudio(m_ppAudio, m_pAudioLock).Clear();
    }
    // The first play time after the reset is not reported.
    m_bSkipFirstTime = true;
    m_bResetRequested.store(false);
}

// Audio plays only at speed 1 with sound on, together with the stamp of the last decoded video
// frame.
void CMediaDecoder::PlayAudio(const MediaFrameRecord& frame) {
    if (m_fSpeed.load() == 1.0f && m_bSoundOn.load()) {
        CGroupAudio(m_ppAudio, m_pAudioLock).Input(frame, m_nLastDecodedStamp);
    }
}

uint32_t CMediaDecoder::DecodeAndShow(MediaFrameRecord& frame, bool retry) {
    if (!retry) {
        m_queue.NoteVideoDone();  // once per frame, not at every retry of a frame not yet due
    }
    const bool key = frame.nFrameType == 0;
    const float speed = m_fSpeed.load();
    // The whole part decides, so speed 8.5 also shows key frames only.
    const int32_t whole = int32_t(speed);
    const bool keysOnly = m_nKind == kKindPlayback && (whole == 8 || whole == 16);
    bool dropToKey = false;
    // The first frame after a start or reset (nothing drawn yet) is not paced.
    if (m_nLastDrawTick != 0) {
        if (m_nKind == kKindPlayback) {
            if (keysOnly && !key && !m_bCaptureRunning.load()) {
                // The pictures after this one are predicted from it: show
                // nothing more until the next key frame, also when the speed
                // comes down again before it.
                m_bDecodedSinceKey = false;
                return 1;
            }
            // Playback pacing returns a sleep, whether to decode now or keep the frame pending,
            // and whether the stream is more than a second late.
            const CMediaPacing::PlaybackStep step =
                CMediaPacing::PacePlayback(m_clock, frame.nTimeStamp, platform::GetTickCount(), speed);
            dropToKey = step.bDropToKey;
            if (dropToKey) {
                platform::DebugPrintfA("decoder %p plays more than a second late, frame %d is shown and the "
                                       "stream goes on at the next key frame.\n",
                                       static_cast<void*>(this), frame.nFrameNo);
            }
            Sleep(step.nSleepMs);
            // Not due yet: the frame stays in m_pending and is retried on the next pass.
            if (!step.bDecodeNow) {
                m_bPending = true;
                return 1;
            }
        } else {
            // Live pacing waits by the set delay, measured against this frame's stamp, the newest
            // queued video stamp, the last decoded stamp and the queued video count.
            Sleep(CMediaPacing::LiveWait(CMediaPacing::GetLiveDelay(), frame.nTimeStamp, m_queue.NewestVideoStamp(),
                                         m_nLastDecodedStamp, true, m_queue.QueuedVideo()));
        }
        // A stop during the sleep ends the pass without decoding.
        if (Stopping()) {
            return 1;
        }
    }
    m_nLastDecodedStamp = frame.nTimeStamp;
    // Reported for every decoded frame; NotifyPlayState drops repeats of the same time.
    NotifyPlayState(frame.nFrameTime, 2);

    const int64_t now = int64_t(std::time(nullptr));
    if (now != m_nCurSecond) {
        m_nBytesLastSecond = m_nBytesThisSecond;
        m_nBytesThisSecond = 0;
        m_nCurSecond = now;
        m_nSecondStartStamp = frame.nTimeStamp;
    }
    m_nBytesThisSecond += FrameBytes(frame);

    int32_t result = RDER_E_DECODE;
    {
        // The picture and its size change under m_picMutex, so CapturePicture sees either the old
        // picture or the new one.
        std::lock_guard<std::mutex> lock(m_picMutex);
        int32_t width = m_nWidth;
        int32_t height = m_nHeight;
        try {
            result = RDER_DecodAPicEx(m_nPicDecoder, frame.pData + frame.nHeadLen, frame.nPayloadLen, m_pPicture,
                                      kPictureBytes, &width, &height, m_nPicFormat);
        } catch (...) {
            platform::DebugPrintfA(
                "decoder a video frame failed, bufaddr=%p, framelen=%d, width=%d,height=%d, this=%p.\n",
                static_cast<void*>(frame.pData), frame.nPayloadLen, m_nWidth, m_nHeight, static_cast<void*>(this));
            // An exception returns without changing the picture size or the key-frame flag.
            return 1;
        }
        if (result == RDER_OK) {
            m_nWidth = width;
            m_nHeight = height;
        }
    }
    if (result == RDER_OK) {
        // A frame more than a second late is still shown; what is predicted
        // from it is skipped up to the next key frame.
        m_bDecodedSinceKey = !dropToKey;
        // Runs after the picture lock is released, since CapturePicture takes that mutex again.
        CaptureStep(frame);
        // At key-only speeds, frames other than key frames are decoded (so a capture series can
        // use them) but not drawn; width 0 means no valid picture.
        if (!(keysOnly && !key) && m_nWidth != 0) {
            m_nLastDrawTick = NonZeroTick();
            RenderPicture picture;
            picture.nWidth = m_nWidth;
            picture.nHeight = m_nHeight;
            picture.nFormat = m_nPicFormat;
            picture.pData = m_pPicture;
            DrawWithStats(picture, m_pRender, m_nBytesLastSecond, true, m_bRecording.load());
            if (m_trace) {
                m_trace(frame, m_nLastDrawTick);
            }
        }
    } else if (m_nWidth != 0) {
        Repaint();
    }
    return 1;
}

// Redraws the last picture without statistics at most every kRedrawMs; the unsigned subtraction
// stays right across a tick wrap.
void CMediaDecoder::Repaint() {
    if (m_nWidth == 0 || m_pRender == nullptr || m_pPicture == nullptr) {
        return;
    }
    const uint32_t now = platform::GetTickCount();
    if (now - m_nLastDrawTick < kRedrawMs) {
        return;
    }
    // 0 is kept for "nothing drawn yet".
    m_nLastDrawTick = now != 0 ? now : 1;
    RenderPicture picture;
    picture.nWidth = m_nWidth;
    picture.nHeight = m_nHeight;
    picture.nFormat = m_nPicFormat;
    picture.pData = m_pPicture;
    DrawWithStats(picture, m_pRender, 0, false, m_bRecording.load());
}

// Reports the drop back to normal speed with the last reported play time, since the thread changed
// the speed, not the caller.
void CMediaDecoder::NotifySpeedFallback() {
    char text[128];
    const int32_t length =
        decoderjson::PlayStateText(m_nLastPlayTime, 2, text, sizeof text, CMediaPacing::kNormalPlaySpeed);
    videosdk_cmd_info event{DECODER_EVENT_PLAYSTATE, m_openCmd.nTransNo, text, length, m_nGroupId,
                            m_openCmd.nServerId, 3, 3};
    if (!Stopping()) {
        DoCallback(&event);
    }
}

// Sends each new play time to the renderer and the callback.
void CMediaDecoder::NotifyPlayState(int64_t time, int32_t state) {
    if (time == m_nLastPlayTime) {
        return;
    }
    if (m_bSkipFirstTime) {
        // The first time after a reset belongs to the position just left.
        m_bSkipFirstTime = false;
        return;
    }
    m_nLastPlayTime = time;
    if (m_pRender != nullptr) {
        m_pRender->PostPlayTime(0, time);
    }
    char text[128];
    const int32_t length = decoderjson::PlayStateText(time, state, text, sizeof text);
    videosdk_cmd_info event{DECODER_EVENT_PLAYSTATE, m_openCmd.nTransNo, text, length, m_nGroupId,
                            m_openCmd.nServerId, 3, 3};
    if (!Stopping()) {
        DoCallback(&event);
    }
}

// ---------------------------------------------------------------- pictures

uint32_t CMediaDecoder::CapturePicture(const char* path, const char* caption) {
    // Converts the current picture to a 24-bit BMP under m_picMutex, then writes the file without
    // the lock. Rows are padded to 4 bytes: width 101 gives ((2424+31)/32)*4 = 304 bytes for 303
    // bytes of pixels.
    if (path == nullptr) {
        return kBadParameter;
    }
    std::unique_lock<std::mutex> lock(m_picMutex);
    if (m_pPicture == nullptr || m_nWidth <= 0 || m_nHeight <= 0) {
        return kNoPicture;
    }
    const int32_t width = m_nWidth;
    const int32_t height = m_nHeight;
    const int32_t pitch = ((width * 24 + 31) / 32) * 4;  // a BMP row
    auto* pixels = static_cast<uint8_t*>(
        BKP_CreateMem(pitch * height + 128, kOrigin, "CMediaDecoder::CapturePicture", __LINE__, 0));
    if (pixels == nullptr) {
        return kNoMemory;
    }
    const bool converted =
        colorconv::Yuv420ToRgb24(colorconv::PackedYuv420(m_pPicture, width, height), pixels, pitch, true);
    lock.unlock();  // the file is written without holding up the decoding thread
    // A failed conversion returns the bad-parameter code; the buffer is freed either way.
    const uint32_t result = converted ? Save2BMPFile(pixels, caption, path, width, height) : kBadParameter;
    BKP_DeleteMem(pixels, kOrigin, "CMediaDecoder::CapturePicture", __LINE__);
    return result;
}

// An amount above 0 starts a series; 0 or less ends it. The start resets, so the next CaptureStep
// numbers afresh.
void CMediaDecoder::SetCaptureSeries(const std::string& path, const std::string& caption, int32_t owner,
                                     int32_t way, int32_t amount) {
    std::lock_guard<std::mutex> lock(m_capMutex);
    m_strCapturePath = path;
    m_strCaption = caption;
    m_nCaptureOwner = owner;
    m_nCaptureWay = way;
    m_nCaptureStart = 0;
    m_nCaptureAmount = amount > 0 ? amount : 0;
    m_bCaptureRunning.store(m_nCaptureAmount != 0);
}

// Called for each decoded frame. It saves a BMP named from the frame's local time and a number,
// reports each saved file, and ends the series when done. By count, the numbers run 0, 1, 2, and
// amount 3 ends after the third picture; by time, the number is the stamp minus the first stamp,
// and the series ends once a stamp passes that first stamp plus amount.
void CMediaDecoder::CaptureStep(const MediaFrameRecord& frame) {
    if (!m_bCaptureRunning.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_capMutex);
    if (m_nCaptureAmount == 0) {
        return;
    }
    const uint32_t stamp = uint32_t(frame.nTimeStamp);
    if (m_nCaptureWay == kCaptureByTime && m_nCaptureStart == 0) {
        // By time, the first captured frame's stamp becomes the zero point.
        m_nCaptureStart = stamp;
    }
    std::tm local{};
    const std::time_t t = std::time_t(frame.nFrameTime);
    localtime_r(&t, &local);
    int32_t number;
    if (m_nCaptureWay == kCaptureByCount) {
        number = int32_t(m_nCaptureStart++);
    } else {
        number = int32_t(stamp - m_nCaptureStart);
    }
    char name[96];
    // Name: a dot, the local date and time of the frame, and the four-digit number, appended to
    // the capture path.
    std::snprintf(name, sizeof name, ".%d%02d%02d_%02d%02d%02d.%04d.bmp", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, number);
    const std::string path = m_strCapturePath + name;
    if (CapturePicture(path.c_str(), m_strCaption.c_str()) == 0) {
        Json::Value root(Json::objectValue);
        root["CAPTURESTATE"]["SAVETO"] = path;
        root["CMDTYPE"] = "CAPTURESTATE";
        const std::string json = decoderjson::Write(root);
        // The event text is copied into pool memory held only for the callback and freed after it.
        auto* text = static_cast<char*>(
            BKP_CreateMem(int32_t(json.size()) + 8, kOrigin, "CMediaDecoder::CaptureStep", __LINE__, 0));
        if (text != nullptr) {
            std::memcpy(text, json.c_str(), json.size() + 1);
            videosdk_cmd_info event{DECODER_EVENT_CAPTURESTATE, m_nCaptureOwner, text, int32_t(json.size()),
                                    m_nGroupId, 0, 3, 3};
            DoCallback(&event);
            BKP_DeleteMem(text, kOrigin, "CMediaDecoder::CaptureStep", __LINE__);
        }
    }
    // The count advances even when saving fails, so failed pictures still use up the amount.
    const bool done = m_nCaptureWay == kCaptureByCount
                          ? int64_t(m_nCaptureStart) >= m_nCaptureAmount
                          : int64_t(m_nCaptureStart) + m_nCaptureAmount < int64_t(stamp);
    if (done) {
        m_nCaptureAmount = 0;
        m_bCaptureRunning.store(false);
    }
}

// ---------------------------------------------------------------- test state

void CMediaDecoder::ReportTestState() {
    // Publishes the queue's offsets, indices and counts, and the lag from the newest queued video
    // stamp to the last video stamp taken.
    m_pTestState->Publish([this] {
        const CMediaFrameQueue::State s = m_queue.GetState();
        return CTestStatePublisher::Record{
            {s.nWriteOffset, s.nReadOffset, int32_t(s.nWriteIndex), int32_t(s.nReadIndex), s.nQueuedFrames,
             s.nQueuedVideo, s.nQueuedBytes, CMediaFrameQueue::kDataRingBytes},
            this,
            m_hWnd.load(),
            m_bSoundOn.load() ? 1 : -1,
            int32_t(uint32_t(s.nNewestVideoStamp) - uint32_t(s.nLastTakenVideoStamp))};
    });
}
