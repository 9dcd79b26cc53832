/*
 * Decodes and shows several channels of one stream, each in its own slot with a window, a picture
 * decoder and a buffer file, and paces all slots together one second of frames at a time.
 * StartDecode builds the channel map from the CHANNEL mask, and InputData uses that map to append
 * each frame to its slot's file. On the decoding thread, threadProcess plans a cycle for the
 * earliest second any slot holds, starts it on a tick, and PlayCycle spreads each slot's frames
 * evenly over one second divided by the speed. Callers set atomic flags for stop, reset, pause and
 * end, and the thread acts on them at its next pass; m_nInputBusy lets stop and reset wait for
 * input calls to leave. Files are swapped under m_fileMutex and handed out as shared pointers, so
 * a dropped file lives until its last user lets go.
 */
#include "decoder/MediaDecodMul.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "DecoderJson.h"
#include "FrameTypes.h"
#include "GroupAudio.h"
#include "TestStatePublisher.h"
#include "blockpool.h"
#include "debugscreen.h"
#include "decoder/BufferFile.h"
#include "decoder/DecoderNotifyTarget.h"
#include "decoder/MediaDecoder.h"
#include "decoder/MediaPacing.h"
#include "decoder/RenderDDraw.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"

namespace {

// Tag passed with every pool allocation and free made in this file.
constexpr const char* kOrigin = "MediaDecodMul";

// Result codes returned to callers; 0 means success.
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNotSupported = 0x80F0000Eu;
constexpr uint32_t kNoPictureDecoder = 0x8002000Bu;
constexpr uint32_t kThreadRunning = 0x80070003u;
constexpr uint32_t kThreadFailed = 0x80070001u;

// Notification codes: 20 is sent after a start; 23 carries either a play time, or 1 or 2, which
// clear and set the ended flag (see Notify).
constexpr int32_t kNotifyStarted = 20;
constexpr int32_t kNotifyPlayTime = 23;
constexpr uint32_t kRedrawMs = 30;      // a plain redraw at most this often
constexpr uint32_t kIdleRedrawMs = 40;  // a slot waiting in a cycle, scaled by the speed
constexpr uint32_t kLongestPause = 10;  // the thread looks again at least this often

// Accepts the CHANNEL mask as unsigned or signed JSON. A negative int keeps its bit pattern, so -1
// sets all 32 bits. Any other type gives 0, which maps no channel.
uint32_t MaskOf(const Json::Value& v) {
    if (v.isUInt()) {
        return v.asUInt();
    }
    if (v.isInt()) {
        return uint32_t(v.asInt());
    }
    return 0;
}

// Maps a tick of 0 to 1, so a stored draw tick is never 0 once a draw happened.
uint32_t NonZeroTick() {
    const uint32_t tick = platform::GetTickCount();
    return tick != 0 ? tick : 1;
}

}  // namespace

// Every channel starts unmapped (-1), so all input is dropped until StartDecode maps channels.
CMediaDecodMul::CMediaDecodMul() : CMediaDataHandler(2), m_pTestState(std::make_unique<CTestStatePublisher>()) {
    for (std::atomic<int32_t>& slot : m_channelMap) {
        slot.store(-1);
    }
}

// Picture decoders survive StopDecode and are reused by the next StartDecode, so only here are
// they closed.
CMediaDecodMul::~CMediaDecodMul() {
    StopDecode();
    for (Slot& s : m_slots) {
        if (s.nPicDecoder >= 0) {
            RDER_CloseDecoder(s.nPicDecoder);
            s.nPicDecoder = -1;
        }
        if (s.pPicture != nullptr) {
            BKP_DeleteMem(s.pPicture, kOrigin, "CMediaDecodMul::~CMediaDecodMul", __LINE__);
            s.pPicture = nullptr;
        }
    }
}

// Only stores the index, the manager's audio handle and lock, and the notify target; nothing can
// fail, so 0 is always returned.
uint32_t CMediaDecodMul::Init(int32_t index, void** ppAudioDecoder, CMyMutex* pAudioLock,
                              CDecoderNotifyTarget* pManager) {
    m_nIndex = index;
    m_ppAudio = ppAudioDecoder;
    m_pAudioLock = pAudioLock;
    m_pManager = pManager;
    return 0;
}

// Sound is chosen per window through SelectSoundChannel; this plain on/off switch is refused.
uint32_t CMediaDecodMul::SetSound(bool) { return kNotSupported; }

// Returns the slot of a channel, or -1 for a channel out of range or not in the CHANNEL mask of
// the last start.
int32_t CMediaDecodMul::GetSlotOfChannel(int32_t channel) const {
    if (channel < 0 || channel >= kMaxSlots) {
        return -1;
    }
    return m_channelMap[channel].load();
}

// Frames put into the slot's file and not yet taken out; 0 for a slot out of range.
int32_t CMediaDecodMul::GetQueuedFrames(int32_t slot) const {
    if (slot < 0 || slot >= kMaxSlots) {
        return 0;
    }
    return m_slots[slot].nQueued.load();
}

// A null window never matches, even though unused slots hold a null window.
bool CMediaDecodMul::HasWindow(platform::HWND window) const {
    if (window == nullptr) {
        return false;
    }
    for (const Slot& s : m_slots) {
        if (s.hWnd.load() == window) {
            return true;
        }
    }
    return false;
}

// At most one slot plays sound: the first whose window matches. Turning sound off, or passing no
// window or an unknown one, leaves no sound slot (-1), while m_bSoundOn still records the request.
uint32_t CMediaDecodMul::SelectSoundChannel(bool on, platform::HWND window) {
    m_bSoundOn.store(on);
    int32_t found = -1;
    if (on && window != nullptr) {
        for (int32_t i = 0; i < kMaxSlots; ++i) {
            if (m_slots[i].hWnd.load() == window) {
                found = i;
                break;
            }
        }
    }
    m_nSoundSlot.store(found);
    return 0;
}

// ---------------------------------------------------------------- start, stop

uint32_t CMediaDecodMul::StartDecode(const platform::HWND* windows, int32_t count, const videosdk_cmd_info* cmd) {
    if (IsRunning() || m_bRunning.load()) {
        return kThreadRunning;  // the stream that runs keeps its slots
    }
    // Every stream starts at speed 1, unpaused, with no pending reset or end and with empty
    // statistics and cycle state.
    m_fSpeed.store(1.0f);
    m_bPaused.store(false);
    m_bResetRequested.store(false);
    m_bStreamEnded.store(false);
    m_bAllEmpty.store(false);
    m_nLastPlayTime = 0;
    ClearStatistics();
    ClearCycle();
    m_nSoundSlot.store(-1);
    m_nChannelCount.store(0);
    // Files of the earlier stream are dropped, and their queue counts zeroed, before the channels
    // are remapped.
    DropFiles();

    // A channel left mapped from an earlier stream would put its pictures
    // into a window of this one.
    for (std::atomic<int32_t>& slot : m_channelMap) {
        slot.store(-1);
    }
    int32_t channels = 0;
    if (cmd != nullptr) {
        // The command is kept for the transaction and server ids of play-state events; its text
        // pointer is set to null below, so no later event reads the caller's buffer.
        m_openCmd = *cmd;
        Json::Value root;
        // Example: mask 0x0A maps channel 1 to slot 0 and channel 3 to slot 1, giving two
        // channels. A parse failure or a missing mask maps none, and the thread then plays
        // nothing.
        const uint32_t mask = decoderjson::Parse(cmd->pText, cmd->nTextLen, root) ? MaskOf(root["CHANNEL"]) : 0;
        for (int32_t bit = 0; bit < kMaxSlots; ++bit) {
            if ((mask >> bit) & 1u) {
                m_channelMap[bit].store(channels++);
            }
        }
    } else {
        m_openCmd = videosdk_cmd_info{};
    }
    m_openCmd.pText = nullptr;

    // Every slot forgets its size and window, but only the first channels slots get a picture
    // buffer, a picture decoder, a renderer and a file. Picture decoders left from an earlier
    // start are reused.
    for (int32_t i = 0; i < kMaxSlots; ++i) {
        Slot& s = m_slots[i];
        s.nWidth = 0;
        s.nHeight = 0;
        s.hWnd.store(nullptr);
        if (i >= channels) {
            continue;
        }
        if (s.pPicture == nullptr) {
            s.pPicture = static_cast<uint8_t*>(
                BKP_CreateMem(kPictureBytes, kOrigin, "CMediaDecodMul::StartDecode", __LINE__, 0));
            if (s.pPicture == nullptr) {
                ReleaseObjects();
                return kNoMemory;
            }
            s.nFormat = 1;
        }
        if (s.nPicDecoder < 0) {
            s.nPicDecoder = RDER_CreateDecoder();
            if (s.nPicDecoder < 0) {
                ReleaseObjects();
                return kNoPictureDecoder;
            }
        }
        // A missing window (fewer windows than channels, or a null entry) leaves the slot without
        // a renderer: it still decodes, but DrawSlot draws nothing for it.
        const platform::HWND window = (windows != nullptr && i < count) ? windows[i] : nullptr;
        if (window != nullptr) {
            // Never a renderer without a window: it would draw on the whole desktop.
            s.pRender = new (std::nothrow) CRenderDDraw(window);
            if (s.pRender == nullptr) {
                ReleaseObjects();
                return kNoMemory;
            }
        }
        s.hWnd.store(window);
        // A file that fails to initialise is not fatal: InputData creates one on the first frame
        // for the slot.
        auto file = std::make_shared<CBufferFile>();
        if (file->Init()) {
            platform::DebugPrintfA("decoder %08llX(%d) start use the file buffer, filename=%s.\n",
                                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), i,
                                   file->GetCurFileName().c_str());
            // The lock covers only the store, since FileOf and DropFiles read and swap this
            // pointer from other threads.
            std::lock_guard<std::mutex> lock(m_fileMutex);
            s.file = std::move(file);
        }
    }
    // Published only after the slots are ready, since Notify and the thread loop over this count.
    m_nChannelCount.store(channels);

    // Cleared before the thread starts so input is accepted and sleeps run their time; set again
    // if the start fails, so no input gets in while the slots are released.
    m_bStopping.store(false);
    if (StartThread() != 0) {
        m_bStopping.store(true);
        ReleaseObjects();
        return kThreadFailed;
    }
    m_bRunning.store(true);
    // Sent after m_bRunning is set, since Notify posts to the windows only of a running decoder.
    Notify(kNotifyStarted, nullptr);
    return 0;
}

// Order matters. Sound goes off, the stop flag is set and the sleeping thread woken, and input
// calls get a short time to leave. Only then is the thread stopped, and after that the renderers,
// pictures and files it and input use are freed.
uint32_t CMediaDecodMul::StopDecode() {
    SelectSoundChannel(false, nullptr);
    {
        // Setting the flag under the sleep mutex means a Sleep cannot test its predicate, miss
        // this store and then wait out its full time.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_bStopping.store(true);
    }
    m_sleepCv.notify_all();
    // At most 2000 waits of one millisecond; after that the stop goes on regardless.
    for (int i = 0; i < 2000 && m_nInputBusy.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_bRunning.store(false);
    StopThread();
    for (Slot& s : m_slots) {
        if (s.pRender != nullptr) {
            s.pRender->Stop();
        }
    }
    ReleaseObjects();
    return 0;
}

// Picture decoders are kept for reuse. Renderers, picture buffers, windows and files are dropped,
// and the test-state publication is closed.
void CMediaDecodMul::ReleaseObjects() {
    for (Slot& s : m_slots) {
        delete s.pRender;
        s.pRender = nullptr;
        if (s.pPicture != nullptr) {
            BKP_DeleteMem(s.pPicture, kOrigin, "CMediaDecodMul::ReleaseObject", __LINE__);
            s.pPicture = nullptr;
        }
        s.nWidth = 0;
        s.nHeight = 0;
        s.hWnd.store(nullptr);
    }
    DropFiles();
    m_pTestState->Close();
}

// Hands out a counted reference, so a file that DropFiles drops meanwhile stays alive until this
// caller lets it go.
std::shared_ptr<CBufferFile> CMediaDecodMul::FileOf(int32_t slot) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    return m_slots[slot].file;
}

void CMediaDecodMul::DropFiles() {
    // The files are moved out under the lock and destroyed after it, so deleting a file never
    // holds up FileOf or InputData.
    std::shared_ptr<CBufferFile> old[kMaxSlots];
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        for (int32_t i = 0; i < kMaxSlots; ++i) {
            old[i] = std::move(m_slots[i].file);
            m_slots[i].file.reset();
        }
    }
    // The queue counts are zeroed to match the dropped files.
    for (Slot& s : m_slots) {
        s.nQueued.store(0);
        s.nQueuedVideo.store(0);
    }
    // The files are deleted on return, outside the lock.
}

// Resets per-slot byte rates, play progress and the last decoded stamp; picture sizes, pictures
// and files stay.
void CMediaDecodMul::ClearStatistics() {
    for (Slot& s : m_slots) {
        s.nBytesThisSecond = 0;
        s.nBytesLastSecond = 0;
        s.nCurSecond = 0;
        s.nLastDecodedStamp.store(0);
        s.bDecoded = false;
        s.nCycleFrames = 0;
        s.nInterval = 0;
        s.nPlayed = 0;
        s.nCycleDrawTick = 0;
    }
}

// With m_bNewCycle set, the next decoded frame sends a play-state event with its frame time.
void CMediaDecodMul::ClearCycle() {
    m_bCycleStartSet = false;
    m_nCycleStart = 0;
    m_nStillPlaying = 0;
    m_nWithFrames = 0;
    m_bNewCycle = true;
}

// ---------------------------------------------------------------- input

void CMediaDecodMul::InputData(const MediaFrameRecord* frame) {
    // Counted before the flags are read: a reset or stop that finds no input
    // busy knows that every later call sees its flag.
    m_nInputBusy.fetch_add(1);
    // Guard object: the busy count drops again on every return path.
    struct Leave {
        std::atomic<int32_t>& busy;
        ~Leave() { busy.fetch_sub(1); }
    } leave{m_nInputBusy};

    if (frame == nullptr) {
        return;
    }
    // Read as a signed byte, so a type with the high bit set turns negative and is dropped below.
    const int8_t type = int8_t(frame->nFrameType);
    // A control frame (type 4) with codec 0 marks the stream end; other control frames fail the
    // type check below.
    if (type == 4 && frame->nCodec == 0) {
        m_bStreamEnded.store(true);
        dbgsm_outmsgW(L"muldecoder got the rtsp end pack.\n");
        return;
    }
    // Frames of channels out of range or not mapped to a slot are dropped, as is every frame while
    // a reset is pending or a stop is under way.
    const int32_t channel = frame->nChannel;
    if (channel < 0 || channel >= kMaxSlots) {
        return;
    }
    const int32_t slot = m_channelMap[channel].load();
    if (slot < 0 || slot >= kMaxSlots || m_bResetRequested.load() || type > 3 || type < 0 || m_bStopping.load()) {
        return;
    }
    // A video frame without a frame time belongs to no second: it could never
    // be planned, and would hold its channel (and its file, still growing) for good.
    if (frametypes::IsVideo(type) && frame->nFrameTime == 0) {
        return;
    }
    // Any accepted frame means the stream goes on, undoing an earlier end mark.
    m_bStreamEnded.store(false);
    Slot& s = m_slots[slot];
    std::shared_ptr<CBufferFile> file = FileOf(slot);
    if (file == nullptr) {
        // No file yet: one is created outside the lock and stored only if no other caller stored
        // one meanwhile; the stored one is used either way.
        auto created = std::make_shared<CBufferFile>();
        if (!created->Init()) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_fileMutex);
        if (s.file == nullptr) {
            s.file = created;
        }
        file = s.file;
    }
    // A frame the file refuses is dropped without being counted.
    if (!file->PutFrame(frame)) {
        return;
    }
    // These counts feed the thread's idle check, GetQueuedFrames and the test state; the newest
    // video stamp is what the test state measures lag against.
    s.nQueued.fetch_add(1);
    if (frametypes::IsVideo(type)) {
        s.nQueuedVideo.fetch_add(1);
        s.nNewestVideoStamp.store(frame->nTimeStamp);
    }
    ReportTestState();
}

// Message 23 is handled apart: value points to an int, where 1 clears and 2 sets the ended flag,
// and any other value is a play time posted to each channel window. Every other message goes to
// each channel window of a running decoder and then to the manager.
void CMediaDecodMul::Notify(int32_t message, void* value) {
    const int32_t channels = m_nChannelCount.load();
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
            dbgsm_outmsgW(L"muldecoder got the download end state.\n");
        } else if (m_bRunning.load()) {
            for (int32_t i = 0; i < channels && i < kMaxSlots; ++i) {
                if (platform::HWND w = m_slots[i].hWnd.load()) {
                    platform::PostMessage(w, WM_VIDEO_PLAY_TIME, 1, intptr_t(uint32_t(v)));
                }
            }
        }
        return;
    }
    if (m_bRunning.load()) {
        for (int32_t i = 0; i < channels && i < kMaxSlots; ++i) {
            if (platform::HWND w = m_slots[i].hWnd.load()) {
                platform::SendMessage(w, WM_VIDEO_NOTIFY, uintptr_t(uint32_t(message)),
                                      reinterpret_cast<intptr_t>(value));
            }
        }
    }
    m_nLastNotify.store(message);
    if (m_pManager != nullptr) {
        m_pManager->OnDecoderNotify(m_nIndex, message, value);
    }
}

// ---------------------------------------------------------------- control

uint32_t CMediaDecodMul::Control(videosdk_cmd_info* cmd) {
    // Record commands are refused. Otherwise the JSON flag picks: 0 resumes, 1 pauses, 3 sets the
    // speed from PLAYSPEED, 5 asks for a reset, and any other flag is accepted and ignored. Bad
    // text, or a PLAYSPEED the pacing rejects, returns the bad-parameter code with nothing
    // changed.
    if (cmd == nullptr) {
        return kBadParameter;
    }
    if (cmd->nCmd == kCmdRecord) {
        return kNotSupported;
    }
    Json::Value root;
    int32_t flag = 0;
    if (!decoderjson::ControlFlag(cmd->pText, cmd->nTextLen, root, &flag)) {
        return kBadParameter;
    }
    switch (flag) {
    case 0:
        m_bPaused.store(false);  // the speed stays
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
        return 0;
    }
    case 5:
        // Only a request: the thread clears slots, files and audio at its next pass, and input is
        // dropped until then.
        m_bResetRequested.store(true);
        return 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- decoding thread

void CMediaDecodMul::Sleep(uint32_t ms) {
    // Waits up to ms but wakes early once stopping is set, so a stop never waits out a pause.
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopping.load(); });
}

// One pass of the decoding thread. It returns 50 when ended and played out, 33 while paused, and 1
// after a reset or a stop; otherwise it returns what PlayCycle gives.
uint32_t CMediaDecodMul::threadProcess() {
    if (Stopping()) {
        return 1;
    }
    const int32_t channels = m_nChannelCount.load();
    // Ended and played out: idle. Frames still buffered (a second not yet
    // due, a paused stream) are played first.
    if (m_bStreamEnded.load() && m_bAllEmpty.load()) {
        // Only the counts of the mapped channel slots are summed.
        int32_t queued = 0;
        for (int32_t i = 0; i < channels; ++i) {
            queued += m_slots[i].nQueued.load();
        }
        if (queued == 0) {
            return 50;
        }
    }
    if (m_bResetRequested.load()) {
        ResetSlots();
        return 1;
    }
    // While paused, the cycle is dropped, so resuming plans afresh with a new start tick; the
    // windows are redrawn at most every kRedrawMs.
    if (m_bPaused.load()) {
        ClearCycle();
        for (int32_t i = 0; i < channels; ++i) {
            DrawSlot(i, false);
        }
        return 33;
    }
    // A new cycle is planned only when no slot has frames left in the current one; a plan with no
    // frames is tried again on each pass.
    if (m_nStillPlaying == 0) {
        PlanCycle();
        StartCycle();
    }
    return PlayCycle();
}

void CMediaDecodMul::ResetSlots() {
    Sleep(40);
    for (int i = 0; i < 2000 && m_nInputBusy.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ClearStatistics();
    ClearCycle();
    DropFiles();
    if (m_bSoundOn.load()) {
        CGroupAudio(m_ppAudio, m_pAudioLock).Clear();
    }
    m_bResetRequested.store(false);
}

// Picks the second to play next. Each slot's file reports a frame count and a second; the smallest
// second among slots with frames wins, and only slots holding that second get their count.
// Example: slot 0 reports 25 frames of second 100 and slot 1 reports 10 frames of second 99; slot
// 0 is zeroed and plays nothing, and slot 1 plays 10 frames. A slot with a later second waits for
// a later cycle.
void CMediaDecodMul::PlanCycle() {
    const int32_t channels = m_nChannelCount.load();
    const bool ended = m_bStreamEnded.load();
    m_bNewCycle = true;
    m_nWithFrames = 0;
    for (int32_t i = 0; i < channels; ++i) {
        Slot& s = m_slots[i];
        s.nCycleFrames = 0;
        s.nInterval = 0;
        s.nPlayed = 0;
        const std::shared_ptr<CBufferFile> file = FileOf(i);
        if (file == nullptr) {
            continue;
        }
        int64_t t = 0;
        const int32_t frames = file->CountHeadSecond(&t, ended);
        if (frames <= 0) {
            continue;
        }
        // The first slot with frames sets the second, whatever the last cycle's second was.
        if (m_nWithFrames == 0 || t == m_nCycleSecond) {
            s.nCycleFrames = frames;
            m_nCycleSecond = t;
            ++m_nWithFrames;
        } else if (t < m_nCycleSecond) {
            // An earlier second is played first, on the channels that have it.
            for (int32_t j = 0; j < i; ++j) {
                m_slots[j].nCycleFrames = 0;
            }
            s.nCycleFrames = frames;
            m_nCycleSecond = t;
            m_nWithFrames = 1;
        }
    }
}

// Keeps cycle starts one period (1000/speed ms) apart. If the previous start lies 101 to 1899 ms
// back, the result is always previousStart + period, so time lost or gained is made up. Example at
// speed 2: elapsed 600 gives now - 100, and elapsed 300 gives now + 200. Outside that window, or
// at a speed that is not positive, the cycle starts now.
uint32_t CMediaDecodMul::NextCycleStart(uint32_t previousStart, uint32_t now, float speed) {
    // The unsigned difference read as signed stays right across a tick wrap.
    const int32_t elapsed = int32_t(now - previousStart);
    if (elapsed < 101 || elapsed > 1899 || !(speed > 0.0f)) {
        return now;
    }
    const double period = 1000.0 / double(speed);
    if (double(elapsed) > period) {
        return now - uint32_t(int64_t(double(elapsed) - period));
    }
    return now + uint32_t(int64_t(period - double(elapsed)));
}

void CMediaDecodMul::StartCycle() {
    const uint32_t now = platform::GetTickCount();
    uint32_t start = now;
    if (m_bCycleStartSet) {
        // A start is set but nothing is planned: the start is cleared, so the next second with
        // frames begins now, not one period after an old start.
        if (m_nWithFrames == 0) {
            m_bCycleStartSet = false;
            return;
        }
        start = NextCycleStart(m_nCycleStart, now, m_fSpeed.load());
    }
    m_nCycleStart = start;
    m_bCycleStartSet = true;
    const int32_t channels = m_nChannelCount.load();
    for (int32_t i = 0; i < channels; ++i) {
        Slot& s = m_slots[i];
        if (s.nCycleFrames > 0) {
            // Frames are spread evenly over one second at speed 1: 25 frames give 40 ms each, and
            // with integer division 30 frames give 33 ms.
            s.nInterval = 1000 / s.nCycleFrames;
            s.nCycleDrawTick = start;
        }
    }
    m_nStillPlaying = m_nWithFrames;
}

// Frame k (counting from 1) of a slot is due k*interval/speed ms after the cycle start, and each
// pass plays at most one due frame per slot. Example: interval 40 at speed 2 puts the third frame
// at 60 ms. The pass also counts the slots with frames left; when that count is 0, threadProcess
// plans the next cycle.
uint32_t CMediaDecodMul::PlayCycle() {
    const uint32_t now = platform::GetTickCount();
    const double speed = double(m_fSpeed.load());
    const int32_t channels = m_nChannelCount.load();
    // Stays true only if no slot takes a frame from its file in this pass; with the ended flag,
    // this lets threadProcess idle.
    m_bAllEmpty.store(true);
    m_nStillPlaying = 0;
    bool played = false;
    double nextDue = kLongestPause;
    for (int32_t i = 0; i < channels; ++i) {
        if (Stopping()) {
            return 1;
        }
        Slot& s = m_slots[i];
        // Read as signed, so a start still ahead (see NextCycleStart) gives a negative elapsed
        // time and nothing is due yet.
        const int32_t elapsed = int32_t(now - m_nCycleStart);
        const double due = double(s.nPlayed + 1) * double(s.nInterval) / speed;
        if (s.nPlayed >= s.nCycleFrames || double(elapsed) < due) {
            // Idle redraw every kIdleRedrawMs of play time: at speed 2, that is every 20 ms of
            // real time.
            if (double(uint32_t(now - s.nCycleDrawTick)) / speed >= kIdleRedrawMs) {
                s.nCycleDrawTick = now;
                DrawSlot(i, false);
            }
            if (s.nPlayed < s.nCycleFrames) {
                // Time until this slot's next due frame, so the pass can wait just that long.
                nextDue = std::min(nextDue, due - double(elapsed));
            }
        } else if (PlayChannelFrame(i)) {
            ++s.nPlayed;
            s.nCycleDrawTick = now;
            played = true;
        }
        if (s.nPlayed < s.nCycleFrames) {
            ++m_nStillPlaying;
        }
    }
    if (played) {
        return 1;
    }
    // Nothing due: look again when the next frame is (but at least every
    // 10 ms, for repaints and new seconds); never a busy loop.
    return uint32_t(std::clamp(std::ceil(nextDue), 1.0, double(kLongestPause)));
}

// Takes frames from the slot's file until it reaches a video frame, which it decodes and shows.
// Audio frames met on the way go to the group audio only on the sound slot, at speed 1 with sound
// on; other frames are dropped. Returns false if the file runs out or a stop comes first.
bool CMediaDecodMul::PlayChannelFrame(int32_t slot) {
    Slot& s = m_slots[slot];
    const std::shared_ptr<CBufferFile> file = FileOf(slot);
    while (file != nullptr && !Stopping()) {
        if (!file->GetFrameInfo(&s.cur)) {
            return false;
        }
        // Counted out as soon as it is taken, whether it is then played or dropped.
        s.nQueued.fetch_sub(1);
        m_bAllEmpty.store(false);
        const int8_t type = int8_t(s.cur.nFrameType);
        if (frametypes::IsVideo(type)) {
            s.nQueuedVideo.fetch_sub(1);
            DecodeAndShow(slot);
            return true;
        }
        const int32_t soundSlot = m_nSoundSlot.load();
        if (type == 3 && soundSlot == slot && m_fSpeed.load() == 1.0f && m_bSoundOn.load()) {
            // Passes the stamp of the last video frame decoded on the sound slot.
            CGroupAudio(m_ppAudio, m_pAudioLock).Input(s.cur, m_slots[soundSlot].nLastDecodedStamp.load());
        }
    }
    return false;
}

void CMediaDecodMul::DecodeAndShow(int32_t slot) {
    Slot& s = m_slots[slot];
    const MediaFrameRecord& f = s.cur;
    s.nLastDecodedStamp.store(f.nTimeStamp);
    // Only the first video frame of a cycle reports its frame time, and NotifyPlayState drops a
    // time equal to the last one sent.
    if (m_bNewCycle) {
        NotifyPlayState(f.nFrameTime, 2);
        m_bNewCycle = false;
    }
    // Bytes are summed per wall-clock second; when the second changes, the finished sum becomes
    // the rate drawn with the picture.
    const int64_t now = int64_t(std::time(nullptr));
    if (now != s.nCurSecond) {
        s.nBytesLastSecond = s.nBytesThisSecond;
        s.nBytesThisSecond = 0;
        s.nCurSecond = now;
    }
    s.nBytesThisSecond += int32_t(f.nHeadLen) + f.nPayloadLen;

    int32_t width = s.nWidth;
    int32_t height = s.nHeight;
    int32_t result = RDER_E_DECODE;
    // An exception from the picture decoder is handled like a decode error.
    try {
        result = RDER_DecodAPicEx(s.nPicDecoder, f.pData + f.nHeadLen, f.nPayloadLen, s.pPicture, kPictureBytes,
                                  &width, &height, s.nFormat);
    } catch (...) {
        platform::DebugPrintfA(
            "decoder a video frame failed, chn=%d, bufaddr=%p, framelen=%d, width=%d,height=%d, this=%p.\n",
            f.nChannel, static_cast<void*>(f.pData), f.nPayloadLen, s.nWidth, s.nHeight, static_cast<void*>(this));
        result = RDER_E_DECODE;
    }
    // A failed decode keeps the old size and redraws the last good picture, at most every
    // kRedrawMs.
    if (result != RDER_OK) {
        DrawSlot(slot, false);
        return;
    }
    s.nWidth = width;
    s.nHeight = height;
    s.bDecoded = true;
    // At speed 8 and above, only key frames (type 0) are drawn.
    if (m_fSpeed.load() >= 8.0f && f.nFrameType != 0) {
        return;  // decoded as a reference, not shown
    }
    DrawSlot(slot, true);
    // The trace hook gets the slot, the frame and the tick of the draw just made.
    if (m_trace && s.pRender != nullptr && s.nWidth != 0) {
        m_trace(slot, f, s.nLastDrawTick);
    }
}

// Draws the slot's last decoded picture. A plain redraw (statistics false) is skipped within
// kRedrawMs of the last draw, while a new picture always draws, with last second's byte count. A
// slot never decoded (width 0) or without a renderer draws nothing.
void CMediaDecodMul::DrawSlot(int32_t slot, bool statistics) {
    Slot& s = m_slots[slot];
    if (s.nWidth == 0 || s.pRender == nullptr || s.pPicture == nullptr) {
        return;
    }
    const uint32_t now = NonZeroTick();
    if (!statistics && now - s.nLastDrawTick < kRedrawMs) {
        return;
    }
    s.nLastDrawTick = now;
    RenderPicture picture;
    picture.nWidth = s.nWidth;
    picture.nHeight = s.nHeight;
    picture.nFormat = s.nFormat;
    picture.pData = s.pPicture;
    DrawWithStats(picture, s.pRender, statistics ? s.nBytesLastSecond : 0, statistics, false);
}

void CMediaDecodMul::NotifyPlayState(int64_t time, int32_t state) {
    // Repeats of one time give one event; nothing is sent once stopping.
    if (time == m_nLastPlayTime) {
        return;
    }
    m_nLastPlayTime = time;
    char text[128];
    const int32_t length = decoderjson::PlayStateText(time, state, text, sizeof text);
    // The transaction and server ids come from the start command; the text lives on the stack only
    // for the callback.
    videosdk_cmd_info event{DECODER_EVENT_PLAYSTATE, m_openCmd.nTransNo, text, length, m_nGroupId,
                            m_openCmd.nServerId, 3, 3};
    if (!Stopping()) {
        DoCallback(&event);
    }
}

// ---------------------------------------------------------------- test state

void CMediaDecodMul::ReportTestState() {
    // The single-stream layout, with the counts of channel slot 0 (this
    // decoder has no memory queue: offsets, indices and bytes are 0).
    m_pTestState->Publish([this] {
        const Slot& s = m_slots[0];
        // The last field is the newest put video stamp minus the last decoded one, taken unsigned
        // so it stays right across a stamp wrap.
        return CTestStatePublisher::Record{
            {0, 0, 0, 0, s.nQueued.load(), s.nQueuedVideo.load(), 0, 0x200000},
            this,
            s.hWnd.load(),
            m_bSoundOn.load() ? 1 : -1,
            int32_t(uint32_t(s.nNewestVideoStamp.load()) - uint32_t(s.nLastDecodedStamp.load()))};
    });
}
