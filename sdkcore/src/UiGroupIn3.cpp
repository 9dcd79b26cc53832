// The group's commands: dispatch by code, the worker's queue and resends, and
// the command history of running requests.
#include "UiGroupIn3.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <ctime>
#include <vector>

#include "DecoderSide.h"
#include "DlgMainPreview.h"
#include "JsonText.h"
#include "PoolText.h"
#include "Qlix3App.h"
#include "SdkCodes.h"
#include "debugscreen.h"
#include "mediacom/MediaComManager.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"
#include "wndgrid.h"
#include "MediaDataHandler.h"

namespace {

// Origin names passed to the block pool with every allocation and free in this file.
constexpr const char* kSendOrigin = "UiGroupIn3.sendnetcmd3";
constexpr const char* kGroupOrigin = "UiGroupIn3";
constexpr int32_t kDeviceTypeD003 = 0xD003;

// A single delay shared by every group, so a value set for tests applies to all of them.
std::atomic<int16_t> g_ResendDelay{CUiGroupIn3::kResendDelayMs};

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Only these two codes are treated as media tasks when CheckLiveCommand, StopAllTasks and
// CloseUiLiveVideo search the history.
bool IsMediaTask(int32_t code) { return code == 0xF002 || code == 0xF007; }

size_t TextLength(const char* text) { return text ? std::strlen(text) : 0; }

struct TaskKey {
    int32_t vehicle = 0;
    std::string license;
    std::string device;
    int32_t plateColor = 0;
    int32_t channel = 0;
    int32_t dataType = 0;
};

// For the duplicate comparison: absent members compare as 0 or empty; a
// member of another kind ends the comparison.
bool ReadKey(const Json::Value& v, TaskKey* key) {
    using jsontext::OptionalInt32;
    using jsontext::OptionalString;
    // The && chain stops at the first member of the wrong kind and leaves the later fields at
    // their defaults; callers then treat the whole key as unreadable.
    return OptionalInt32(v, "VEHICLEID", &key->vehicle) && OptionalString(v, "VEHICLELICENSE", &key->license) &&
           OptionalString(v, "DEVICENO", &key->device) && OptionalInt32(v, "PLATECOLOR", &key->plateColor) &&
           OptionalInt32(v, "CHANNEL", &key->channel) && OptionalInt32(v, "DATATYPE", &key->dataType);
}

}  // namespace

// Zero or a negative value restores kResendDelayMs.
void CUiGroupIn3::SetResendDelayForTests(int16_t ms) { g_ResendDelay.store(ms > 0 ? ms : kResendDelayMs); }

int16_t CUiGroupIn3::ResendDelay() { return g_ResendDelay.load(); }

CUiGroupIn3::CUiGroupIn3() = default;

// The dialog and worker are stopped first, so nothing still uses the history or the queue when
// their texts are freed.
CUiGroupIn3::~CUiGroupIn3() {
    Close();
    StopWorker();
    // Whatever the group still holds goes back to the pool with it.
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        for (auto& item : m_History) {
            FreeEntryText(&item.second, __LINE__);
        }
        m_History.clear();
    }
    {
        CMyGuard guard(m_QueueMutex);
        guard.Lock();
        // Queued commands own their pool texts until the worker frees them after running, so any
        // left in the queue are freed here.
        for (videosdk_cmd_info& cmd : m_CmdQueue) {
            pooltext::Free(cmd.pText, kGroupOrigin, "CUiGroupIn3::~CUiGroupIn3", __LINE__);
        }
        m_CmdQueue.clear();
    }
}

// Both m_nGroupId and m_nId take the group identifier. When Create fails, the dialog is dropped
// but the identifiers and the parent stay set.
bool CUiGroupIn3::Open(int32_t groupId, platform::HWND parent) {
    m_nGroupId = groupId;
    m_nId = groupId;
    m_hParent = parent;
    m_pDialog = std::make_unique<CDlgMainPreview>(groupId, this);
    if (!m_pDialog->Create(parent)) {
        m_pDialog.reset();
        return false;
    }
    m_pDialogRef = m_pDialog.get();
    platform::ShowWindow(m_pDialog->Handle(), true);
    m_bDialogPresent = 1;
    m_nWgm.store(m_pDialog->WindowManager());
    m_pDialog->FitToParent();
    return true;
}

void CUiGroupIn3::Close() {
    if (m_pDialog) {
        m_nWgm.store(-1);
        platform::HWND dialog = m_pDialog->Handle();
        if (dialog && platform::IsWindow(dialog)) {
            platform::SendMessage(dialog, platform::WM_CLOSE, 0, 0);
            platform::DestroyWindow(dialog);
        }
        m_pDialog.reset();
        m_pDialogRef = nullptr;
        m_bDialogPresent = 0;
    }
    StopWorker();
}

// Sets the stop flag and stops the thread. Unless it runs on the worker itself, it then waits
// until the worker releases m_WorkLock, which threadProcess holds for its whole call.
void CUiGroupIn3::StopWorker() {
    m_bStopWorker.store(true);
    const platform::ThreadId worker = GetThreadId();
    StopThread();
    if (worker == platform::GetCurrentThreadId()) {
        return;  // stopped from its own call: it leaves when that call returns
    }
    // An abandoned worker never calls again, but the call it is in may still
    // run, and may be waiting for this thread to take an event sent to one of
    // its windows: sent messages are taken while waiting.
    while (!m_WorkLock.try_lock()) {
        platform::MSG msg;
        platform::PeekMessage(&msg, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lock is taken only to learn that the worker's call has ended, so it is released at once.
    m_WorkLock.unlock();
}

// ---------------------------------------------------------------- dispatch

uint32_t CUiGroupIn3::Netmsg(const videosdk_cmd_info* cmd) {
    // A null command and a closing group both report kNoSuchObject.
    if (!cmd) {
        return sdkcode::kNoSuchObject;
    }
    if (IsClosing()) {
        return sdkcode::kNoSuchObject;
    }
    // Dispatch works on a copy, so its changes to the text pointer and the numbers never reach the
    // caller's struct.
    videosdk_cmd_info copy = *cmd;
    return Dispatch(&copy);
}

uint32_t CUiGroupIn3::Dispatch(videosdk_cmd_info* cmd) {
    // With live start mode 1, which WindowMsg sets from LIVESYNC, a 0xF002 task goes straight to
    // StartMediaTask on the calling thread and skips AdmitMediaTask.
    if (cmd->nCmd == 0xF002 && LiveStartMode() == 1) {
        return StartMediaTask(cmd, true);
    }
    if (IsMediaTask(cmd->nCmd)) {
        platform::DebugPrintfA("start a media task %X at %d.\n", static_cast<unsigned>(cmd->nCmd),
                               static_cast<int>(platform::GetTickCount()));
        return AdmitMediaTask(cmd);
    }
    // Every handler below gets its own copy of the command.
    videosdk_cmd_info copy = *cmd;
    switch (copy.nCmd) {
        case 0xF003:
            return StopLiveTask(&copy);
        case -5:
            return LocalFunction(&copy);
        case 0x10000E:
            return Capture(&copy);
        case 0x100013:
            return LocalRecord(&copy);
        case 0xF004:
        case 0xF005:
        case 0xF006:
            // When typefor is 1, the text is rewritten with DEVICETYPE kDeviceTypeD003 into a new
            // pool block, and that block is queued as it is. The queue then owns it, so it is
            // freed here only when queuing fails.
            if (TheApp().BaseConfig().nTypeFor == 1) {
                const uint32_t rc = UpdateAValue(&copy, "DEVICETYPE", kDeviceTypeD003,
                                                 "CUiGroupIn3::PutscmdIntoTask");
                if (rc != sdkcode::kOk) {
                    return rc;
                }
                const uint32_t queued = PutscmdIntoTask(false, &copy);
                if (queued != sdkcode::kOk) {
                    pooltext::Free(copy.pText, kSendOrigin, "CUiGroupIn3::Netmsg", __LINE__);
                }
                return queued;
            }
            // Otherwise the host's text is copied into a pool block, so the queue never points at
            // the host's memory.
            return PutscmdIntoTask(true, &copy);
        case 0x100004:
            return PutscmdIntoTask(true, &copy);
        case 0xF008:
            return SendPlayControl(&copy);
        case 0x100012:
            return StopAllTasks(true);
        default:
            return theMediaManager.SendMsgToSvr(&copy);
    }
}

// The text is parsed, the key is set and the result is serialized into a new pool block that cmd
// then points at. The previous text is not freed here, and the caller becomes responsible for the
// new block. A text that is not a JSON object leaves cmd unchanged and reports kTextNotJson.
uint32_t CUiGroupIn3::UpdateAValue(videosdk_cmd_info* cmd, const char* key, int32_t value, const char* origin) {
    Json::Value root;
    if (!jsontext::Parse(cmd->pText, &root) || !root.isObject()) {
        dbgsm_outmsgA("Ansy the json string failed in UpdateAValue()!\n");
        return sdkcode::kTextNotJson;
    }
    root[key] = value;
    const std::string text = jsontext::Write(root);
    char* block = pooltext::Copy(text, kSendOrigin, origin, __LINE__);
    if (!block) {
        return sdkcode::kNoMemory;
    }
    cmd->pText = block;
    // The length follows the text: a stale length would cut the new text short.
    cmd->nTextLen = static_cast<int32_t>(text.size());
    return sdkcode::kOk;
}

// Queue entries own their text, and the worker frees it after ExecuteQueued. With copyText false
// the caller's block is queued directly.
uint32_t CUiGroupIn3::PutscmdIntoTask(bool copyText, videosdk_cmd_info* cmd) {
    videosdk_cmd_info queued = *cmd;
    if (copyText) {
        queued.pText = nullptr;
        queued.nTextLen = 0;
        if (cmd->pText) {
            // The text runs to its NUL, whatever length the caller gave.
            const size_t length = TextLength(cmd->pText);
            // Example: a command with nTextLen 3 and a 10-character text still queues all 10
            // characters, and nTextLen becomes 10.
            queued.pText = pooltext::Copy(cmd->pText, length, kSendOrigin, "CUiGroupIn3::PutscmdIntoTask", __LINE__);
            if (!queued.pText) {
                return sdkcode::kNoMemory;
            }
            queued.nTextLen = static_cast<int32_t>(length);
        }
    }
    CMyGuard guard(m_QueueMutex);
    // A non-zero Lock result means the queue mutex was not taken. A text copied here is freed, but
    // a caller's block (copyText false) stays with the caller.
    if (guard.Lock() != 0) {
        if (copyText) {
            pooltext::Free(queued.pText, kSendOrigin, "CUiGroupIn3::PutscmdIntoTask", __LINE__);
        }
        return sdkcode::kNotAvailable;
    }
    m_CmdQueue.push_back(queued);
    return sdkcode::kOk;
}

int32_t CUiGroupIn3::QueuedCount() {
    CMyGuard guard(m_QueueMutex);
    guard.Lock();
    return static_cast<int32_t>(m_CmdQueue.size());
}

// ---------------------------------------------------------------- the worker

uint32_t CUiGroupIn3::threadProcess() {
    // m_WorkLock is held for the whole call, which is what StopWorker waits on.
    std::lock_guard<std::mutex> working(m_WorkLock);
    if (IsClosing() || m_bStopWorker.load()) {
        // Returns 60 when stopping or when the queue is empty, and 100 when the queue lock is not
        // obtained.
        return 60;
    }
    // Due resends run once per call, before any queued command.
    Resend(platform::GetTickCount());
    for (;;) {
        if (IsClosing() || m_bStopWorker.load()) {
            return 60;
        }
        // Commands are taken one at a time, so the queue lock is never held while one runs.
        videosdk_cmd_info cmd{};
        {
            CMyGuard guard(m_QueueMutex);
            if (guard.Lock() != 0) {
                return 100;
            }
            if (m_CmdQueue.empty()) {
                return 60;
            }
            cmd = m_CmdQueue.front();
            m_CmdQueue.pop_front();
        }
        // The pointer is kept before the call, so the block freed is the one that was queued even
        // if a handler repoints cmd.pText.
        char* text = cmd.pText;
        ExecuteQueued(&cmd);
        pooltext::Free(text, kGroupOrigin, "CUiGroupIn3::threadProcess", __LINE__);
    }
}

// The search codes and 0x100004 have their own handlers; every other queued command is started as
// a media task.
void CUiGroupIn3::ExecuteQueued(videosdk_cmd_info* cmd) {
    switch (cmd->nCmd) {
        case 0xF004:
            StartSearchCal(cmd);
            break;
        case 0xF005:
            StartSearchFile(cmd);
            break;
        case 0xF006:
            StartSearchFtm(cmd);
            break;
        case 0x100004:
            CloseUiLiveVideo();
            break;
        default:
            StartMediaTask(cmd, false);
            break;
    }
}

// Works in three steps: copy the due entries under the history lock, log each one in again with no
// lock held, then update each entry under the lock. An entry stopped meanwhile is simply no longer
// found.
void CUiGroupIn3::Resend(uint32_t now) {
    struct Due {
        CmdHistoryEntry entry;
        std::string text;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        for (const auto& item : m_History) {
            const CmdHistoryEntry& e = item.second;
            // Unsigned subtraction stays correct across tick wraparound: a fail tick of 0xFFFFFF00
            // and a now of 0x100 give 512 ms. A delay of 0 or -1 means no resend is pending.
            if (e.nResendDelay > 0 && now - e.nFailTick >= static_cast<uint32_t>(e.nResendDelay)) {
                Due d{e, e.cmd.pText ? std::string(e.cmd.pText) : std::string()};
                due.push_back(std::move(d));
            }
        }
    }
    for (Due& d : due) {
        if (IsClosing() || m_bStopWorker.load()) {
            return;
        }
        // The copy carries its own text: the entry may be stopped meanwhile.
        videosdk_cmd_info cmd = d.entry.cmd;
        cmd.pText = d.text.data();
        cmd.nTextLen = static_cast<int32_t>(d.text.size());
        platform::DebugPrintfA("start resend media command 0x%04X to media server, transno=%d.\n",
                               static_cast<unsigned>(cmd.nCmd), cmd.nTransNo);
        // removeOnFailure is false, so a failed resend keeps its entry for another try.
        const uint32_t rc = ProcessRealVideoResp(&cmd, false);
        if (rc != sdkcode::kOk) {
            platform::DebugPrintfA("resend media command to media server, transno=%d failed.\n", cmd.nTransNo);
        } else {
            ShowLiveRecordingMark(cmd.nTransNo);
            EventCTSState(cmd);
        }
        bool giveUp = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
            auto it = m_History.find(cmd.nTransNo);
            if (it != m_History.end()) {
                CmdHistoryEntry& e = it->second;
                // Success clears the pending resend, and for a save-to-file task also its failure
                // count.
                if (rc == sdkcode::kOk) {
                    e.nResendDelay = -1;
                    e.nFailTick = 0;
                    if (e.bSaveToFile == 1) {
                        e.nRetryCount = 0;
                    }
                } else if (e.bSaveToFile == 1) {
                    // A save-to-file task gives up after more than three failures or on a
                    // media-server refusal; EventMediaLoginError is then raised outside the lock.
                    // Example: with nRetryCount 3 a failure retries and sets it to 4, and the next
                    // failure gives up. Other tasks keep retrying at the same delay.
                    if (e.nRetryCount > 3 || sdkcode::IsRefusal(rc)) {
                        e.nResendDelay = -1;
                        e.nFailTick = 0;
                        giveUp = true;
                    } else {
                        e.nFailTick = now;
                        ++e.nRetryCount;
                    }
                } else {
                    e.nFailTick = now;
                }
                // nTime records, in seconds, when the entry last had a resend attempt.
                e.nTime = NowSeconds();
            }
        }
        if (giveUp) {
            EventMediaLoginError(cmd, rc);
        }
    }
}

// Only source 1 and messages 2, 4, 21 and 22 schedule a resend, and only for the first entry whose
// handler matches. Its stream id becomes -1, so stops skip the logout, and the worker's next
// Resend after ResendDelay milliseconds logs it in again.
void CUiGroupIn3::Notify(int32_t source, CMediaDataHandler* handler, int32_t message, void*) {
    // A null handler names no stream.
    if (source != 1 || handler == nullptr) {
        return;
    }
    if (message != 2 && message != 4 && message != 21 && message != 22) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    for (auto& item : m_History) {
        CmdHistoryEntry& e = item.second;
        if (e.pHandler != handler) {
            continue;
        }
        const uint32_t now = platform::GetTickCount();
        e.nResendDelay = ResendDelay();
        e.nScheduleTick = now;
        ++e.nRetryCount;
        e.nStreamId = -1;
        e.nFailTick = now;
        platform::DebugPrintfA("after %d msecond will resend video request command, transno=%d, reason id=%d.\n",
                               static_cast<int>(e.nResendDelay), item.first, message);
        return;
    }
}

// ---------------------------------------------------------------- history

void CUiGroupIn3::FreeEntryText(CmdHistoryEntry* entry, int32_t line) {
    // The pointer and length are cleared, so a second call frees nothing.
    pooltext::Free(entry->cmd.pText, kGroupOrigin, "CUiGroupIn3::FreeEntryText", line);
    entry->cmd.pText = nullptr;
    entry->cmd.nTextLen = 0;
}

bool CUiGroupIn3::StoreHistoryEntry(const CmdHistoryEntry& entry) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    // emplace never overwrites. A second entry with the same number is refused, and the caller
    // keeps ownership of its text.
    if (!m_History.emplace(entry.cmd.nTransNo, entry).second) {
        platform::DebugPrintfA("transno=%d is in use by a running request, the new one is not stored.\n",
                               entry.cmd.nTransNo);
        return false;
    }
    return true;
}

bool CUiGroupIn3::ReplaceHistoryEntry(const CmdHistoryEntry& entry) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    auto it = m_History.find(entry.cmd.nTransNo);
    if (it == m_History.end()) {
        return false;
    }
    // The old text is freed only when the new entry carries a different block; afterwards the
    // history owns the entry's text.
    if (it->second.cmd.pText != entry.cmd.pText) {
        FreeEntryText(&it->second, __LINE__);
    }
    it->second = entry;
    return true;
}

bool CUiGroupIn3::GetHistoryEntry(int32_t sdkNo, CmdHistoryEntry* out, std::string* text) const {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    auto it = m_History.find(sdkNo);
    if (it == m_History.end()) {
        return false;
    }
    // The copy gets a null text pointer, so callers never hold a block the history may free; the
    // text comes back separately as a std::string.
    if (out) {
        *out = it->second;
        out->cmd.pText = nullptr;
    }
    if (text) {
        *text = it->second.cmd.pText ? it->second.cmd.pText : "";
    }
    return true;
}

int32_t CUiGroupIn3::HistoryCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    return static_cast<int32_t>(m_History.size());
}

bool CUiGroupIn3::TakeHistoryEntry(int32_t sdkNo, CmdHistoryEntry* out, std::string* text) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    auto it = m_History.find(sdkNo);
    if (it == m_History.end()) {
        return false;
    }
    if (text) {
        *text = it->second.cmd.pText ? it->second.cmd.pText : "";
    }
    // The text is copied out before the block is freed. The returned entry still carries its
    // handler and windows for the caller to release.
    FreeEntryText(&it->second, __LINE__);
    if (out) {
        *out = it->second;
    }
    m_History.erase(it);
    return true;
}

// Closes the decoder, frees every non-zero window, then resets the stream id, windows and handler.
// Callers run it with no history lock held.
void CUiGroupIn3::ReleaseStreamSide(CmdHistoryEntry* entry) {
    if (entry->pHandler) {
        TheDecoderSide().CloseDecoder(m_nId, entry->pHandler);
    }
    entry->nStreamId = -1;
    for (int32_t& w : entry->nWindows) {
        if (w != 0) {
            WGM_FreeAWindow(WindowManager(), w);
        }
        w = 0;
    }
    entry->pHandler = nullptr;
}

// Finds a task by SDK number when one is given. Otherwise it compares vehicle id, licence, device
// number and plate colour from cmd's text with each running media task, plus the channel where the
// task is per channel. It reports kCheckNotJson for a text that is not a JSON object,
// kNotAvailable for a member of the wrong kind, and kNoTask when nothing matches.
uint32_t CUiGroupIn3::CheckLiveCommand(const videosdk_cmd_info* cmd, CmdHistoryEntry* out, bool remove, bool close,
                                       std::string* text) {
    std::unique_lock<std::recursive_mutex> lock(m_HistoryLock);
    auto match = m_History.end();
    // A number that misses the history falls through to the text comparison.
    if (cmd->nTransNo >= 1) {
        match = m_History.find(cmd->nTransNo);
    }
    if (match == m_History.end()) {
        Json::Value want;
        if (!jsontext::Parse(cmd->pText, &want) || !want.isObject()) {
            platform::DebugPrintfA("int CheckLiveCmd, check json=[%s] string failed, transno=%d.\n",
                                   cmd->pText ? cmd->pText : "", cmd->nTransNo);
            return sdkcode::kCheckNotJson;
        }
        TaskKey wanted;
        if (!ReadKey(want, &wanted)) {
            platform::DebugPrintfA("int CheckLiveCmd, check json=[%s] string format bad, transno=%d.\n",
                                   cmd->pText ? cmd->pText : "", cmd->nTransNo);
            return sdkcode::kNotAvailable;
        }
        for (auto it = m_History.begin(); it != m_History.end(); ++it) {
            const CmdHistoryEntry& e = it->second;
            Json::Value have;
            if (!IsMediaTask(e.cmd.nCmd) || !jsontext::Parse(e.cmd.pText, &have) || !have.isObject()) {
                continue;
            }
            TaskKey running;
            if (!ReadKey(have, &running)) {
                platform::DebugPrintfA("int CheckLiveCmd, check json=[%s] string format bad, transno=%d.\n",
                                       e.cmd.pText, it->first);
                // One malformed running entry ends the whole search, not only that entry.
                return sdkcode::kNotAvailable;
            }
            if (running.vehicle != wanted.vehicle || running.license != wanted.license ||
                running.device != wanted.device || running.plateColor != wanted.plateColor) {
                continue;
            }
            // Audio requests cover every channel of the vehicle.
            const bool byChannel = e.cmd.nCmd == 0xF007 || running.dataType == 0 || running.dataType == 1;
            // Example: a 0xF002 entry with DATATYPE 2 matches any channel, while one with DATATYPE
            // 0 matches only the same CHANNEL.
            if (byChannel && running.channel != wanted.channel) {
                continue;
            }
            match = it;
            break;
        }
        if (match == m_History.end()) {
            return sdkcode::kNoTask;
        }
    }
    platform::DebugPrintfA("check live command ok, transno=%d, remove=%s.\n", match->first,
                           remove ? "true" : "false");
    CmdHistoryEntry& e = match->second;
    CmdHistoryEntry streamSide;
    // The entry keeps no handler, stream or windows after this, so they are released once, by this
    // call.
    if (close) {
        // Closed after the lock is released: no lock is held across the decoder side.
        streamSide = e;
        e.pHandler = nullptr;
        e.nStreamId = -1;
        std::fill(std::begin(e.nWindows), std::end(e.nWindows), 0);
    }
    if (out) {
        *out = e;
        out->cmd.pText = nullptr;
    }
    if (text) {
        *text = e.cmd.pText ? e.cmd.pText : "";
    }
    // The text was copied out above, so it can be freed before the entry is erased.
    if (remove) {
        FreeEntryText(&e, __LINE__);
        m_History.erase(match);
    }
    lock.unlock();
    if (close) {
        ReleaseStreamSide(&streamSide);
    }
    return sdkcode::kOk;
}

// Drops the entry without touching its stream, decoder or windows.
uint32_t CUiGroupIn3::CheckCommandByTransNo(int32_t sdkNo) {
    if (!TakeHistoryEntry(sdkNo, nullptr, nullptr)) {
        return sdkcode::kNoTask;
    }
    platform::DebugPrintfA("remove command, transno=%d at CheckCommandByTransNo().\n", sdkNo);
    return sdkcode::kOk;
}

// Logs out only when a stream id is set; the decoder and windows are always released.
uint32_t CUiGroupIn3::RemoveTask(int32_t sdkNo) {
    CmdHistoryEntry e;
    std::string text;
    if (!TakeHistoryEntry(sdkNo, &e, &text)) {
        return sdkcode::kNoTask;
    }
    // The media library and the decoder side are called with no lock held.
    videosdk_cmd_info stop = e.cmd;
    stop.pText = text.data();
    stop.nTextLen = static_cast<int32_t>(text.size());
    stop.nGroupId = m_nId;
    if (e.nStreamId != -1) {
        theMediaManager.Logout(&stop, e.nStreamId);
    }
    ReleaseStreamSide(&e);
    return sdkcode::kOk;
}

uint32_t CUiGroupIn3::StopLiveTask(videosdk_cmd_info* cmd) {
    CmdHistoryEntry e;
    std::string entryText;
    // The entry leaves the history before anything is stopped, so a concurrent Resend finds
    // nothing to update.
    uint32_t rc = CheckLiveCommand(cmd, &e, true, false, &entryText);
    if (rc != sdkcode::kOk) {
        return rc;
    }

    // The stop text: the entry's channel with the stop flags of its kind.
    pooltext::Block stopText(kSendOrigin, "CUiGroupIn3::SetupPacket_StopRVideo");
    videosdk_cmd_info stop = *cmd;
    Json::Value have;
    Json::Value given;
    // If either text is not a JSON object, or the stop text cannot be allocated, the host's own
    // text is sent.
    if (jsontext::Parse(entryText.c_str(), &have) && have.isObject() && jsontext::Parse(cmd->pText, &given) &&
        given.isObject()) {
        Json::Value out(Json::objectValue);
        if (const Json::Value* channel = jsontext::Member(have, "CHANNEL")) {
            out["CHANNEL"] = *channel;
        }
        if (e.cmd.nCmd == 0xF002) {
            int32_t dataType = 0;
            jsontext::MemberInt32(have, "DATATYPE", &dataType);
            // Example: a live entry with DATATYPE 2 gets CTRLFLAG 4, and any other DATATYPE gets
            // 0. A 0xF007 entry keeps the host's CTRLFLAG, or 0 when the host sent none.
            out["CTRLFLAG"] = dataType == 2 ? 4 : 0;
            out["STOP"] = 0;
            out["SWICH"] = 0;
        } else {
            const Json::Value* flag = jsontext::Member(given, "CTRLFLAG");
            out["CTRLFLAG"] = flag ? *flag : Json::Value(0);
            out["PLAYSPEED"] = 0;
            out["TIME"] = 0;
        }
        if (stopText.Assign(jsontext::Write(out), __LINE__)) {
            stop.pText = stopText.Get();
            stop.nTextLen = stopText.Length();
        }
    }
    stop.nGroupId = m_nId;

    // rc holds the result of the last step that ran: a decoder or window result replaces the
    // logout result.
    rc = sdkcode::kOk;
    // A task waiting for its resend has no stream to log out.
    if (e.nStreamId != -1) {
        rc = theMediaManager.Logout(&stop, e.nStreamId);
    }
    if (e.pHandler) {
        rc = TheDecoderSide().CloseDecoder(m_nId, e.pHandler);
        e.pHandler = nullptr;
    }
    for (int32_t& w : e.nWindows) {
        if (w != 0) {
            rc = static_cast<uint32_t>(WGM_FreeAWindow(WindowManager(), w));
            w = 0;
        }
    }
    return rc;
}

// Tasks are listed under the lock and acted on without it, because RemoveTask and Dispatch take
// locks and call out.
uint32_t CUiGroupIn3::StopAllTasks(bool remove) {
    std::vector<std::pair<int32_t, bool>> tasks;  // SDK number, live
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        for (const auto& item : m_History) {
            if (IsMediaTask(item.second.cmd.nCmd)) {
                tasks.emplace_back(item.first, item.second.cmd.nCmd == 0xF002);
            }
        }
    }
    for (const auto& [sdkNo, live] : tasks) {
        if (remove) {
            RemoveTask(sdkNo);
            continue;
        }
        // CTRLFLAG 2 is the flag that RemotePlayControlPrepare turns into StopLiveTask.
        char text[32];
        std::snprintf(text, sizeof text, "{\"%s\":%d}", "CTRLFLAG", 2);
        videosdk_cmd_info cmd{};
        // Live tasks are stopped with 0xF003 and no text, so CheckLiveCommand finds them by
        // number. The others go through 0xF008 with flag 2.
        cmd.nCmd = live ? 0xF003 : 0xF008;
        cmd.nTransNo = sdkNo;
        cmd.pText = live ? nullptr : text;
        cmd.nTextLen = live ? 0 : static_cast<int32_t>(std::strlen(text));
        cmd.nGroupId = m_nId;
        cmd.nReplyKind = 3;
        Dispatch(&cmd);
    }
    return sdkcode::kOk;
}

// Logs in with no lock held; the entry's bInProgress is set before the login and cleared after it.
// Results are kTextNotJson, kNoTask, or the login's own result.
uint32_t CUiGroupIn3::ProcessRealVideoResp(const videosdk_cmd_info* cmd, bool removeOnFailure) {
    Json::Value parsed;
    if (!jsontext::Parse(cmd->pText, &parsed)) {
        return sdkcode::kTextNotJson;
    }
    CmdHistoryEntry e;
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        auto it = m_History.find(cmd->nTransNo);
        if (it == m_History.end()) {
            return sdkcode::kNoTask;
        }
        it->second.bInProgress = 1;
        e = it->second;
        e.cmd.pText = nullptr;
    }
    videosdk_userinfo user{};
    user.nServerId = e.cmd.nServerId;
    user.nGroupId = m_nId;
    const videosdk_in_clientinfo client{e.cmd.nCmd, e.bSaveToFile, cmd->nTransNo, m_nId};
    int32_t streamId = -1;
    const uint32_t rc = theMediaManager.Login(&user, e.pHandler, &streamId, cmd->pText, &client);

    bool orphan = false;
    CmdHistoryEntry removed;
    bool release = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        auto it = m_History.find(cmd->nTransNo);
        if (rc != sdkcode::kOk) {
            platform::DebugPrintfA("remove command, transno=%d at ProcessRealVideoResp() because login return=0x%08X.\n",
                                   cmd->nTransNo, rc);
            if (it != m_History.end()) {
                it->second.bInProgress = 0;
                // With removeOnFailure, the entry is erased and its stream side is released after
                // the lock.
                if (removeOnFailure) {
                    FreeEntryText(&it->second, __LINE__);
                    removed = it->second;
                    release = true;
                    m_History.erase(it);
                }
            }
        } else if (it == m_History.end()) {
            orphan = true;
        } else {
            it->second.bInProgress = 0;
            // The stream id is stored so that later stops log the stream out.
            it->second.nStreamId = streamId;
        }
    }
    if (release) {
        ReleaseStreamSide(&removed);
    }
    if (orphan) {
        // Stopped while it was logging in: nobody would ever log this stream out.
        videosdk_cmd_info none{};
        none.nGroupId = m_nId;
        theMediaManager.Logout(&none, streamId);
        return sdkcode::kNoTask;
    }
    return rc;
}

// ---------------------------------------------------------------- playback control

uint32_t CUiGroupIn3::RemotePlayControlPrepare(videosdk_cmd_info* cmd, char** textBlock, bool* send,
                                               CmdHistoryEntry* task) {
    *send = false;
    // cmd's text is cleared at once, so on any error cmd points at no text and the host keeps its
    // own pointer. The new block in *textBlock belongs to the caller.
    Json::Value control;
    char* const hostText = cmd->pText;
    const bool parsed = jsontext::Parse(hostText, &control) && control.isObject();
    cmd->pText = nullptr;
    cmd->nTextLen = 0;
    int32_t flag = -1;
    int32_t speed = 0;
    if (!parsed || !jsontext::MemberInt32(control, "CTRLFLAG", &flag)) {
        return sdkcode::kNoSuchObject;
    }
    const Json::Value* speedValue = jsontext::Member(control, "PLAYSPEED");
    if (speedValue && !speedValue->isNull() && !jsontext::ToInt32(*speedValue, &speed)) {
        return sdkcode::kNoSuchObject;
    }
    // Only CTRLFLAG values 0 to 6 and 11 are accepted; 7 or -1 give kNoSuchObject.
    if (flag < 0 || (flag >= 7 && flag != 11)) {
        return sdkcode::kNoSuchObject;
    }

    // The task is found by the number the host's number was mapped to, else by
    // the vehicle members of the host's text.
    videosdk_cmd_info lookup = *cmd;
    // The lookup uses the host's text, because cmd's text was cleared above.
    lookup.pText = hostText;
    std::string taskText;
    uint32_t rc = CheckLiveCommand(&lookup, task, false, false, &taskText);
    if (rc != sdkcode::kOk) {
        return rc;
    }
    Json::Value have;
    if (jsontext::Parse(taskText.c_str(), &have) && have.isObject()) {
        if (const Json::Value* c = jsontext::Member(have, "CHANNEL")) {
            control["CHANNEL"] = *c;
        }
        if (const Json::Value* m = jsontext::Member(have, "MULPLAY")) {
            control["MULPLAY"] = *m;
        }
    }
    const std::string text = jsontext::Write(control);
    *textBlock = pooltext::Copy(text, kSendOrigin, "CUiGroupIn3::RemotePlayControlPrepare", __LINE__);
    if (!*textBlock) {
        return sdkcode::kNoMemory;
    }
    cmd->pText = *textBlock;
    cmd->nTextLen = static_cast<int32_t>(text.size());

    // Flag 2 stops the task, and nothing is sent because send stays false.
    if (flag == 2) {
        return StopLiveTask(cmd);
    }
    // A task waiting for its resend has stream id -1 and reports kNotOnline.
    if (task->nStreamId == -1) {
        return sdkcode::kNotOnline;
    }
    // nServerId carries the task's stream id from here on.
    cmd->nServerId = task->nStreamId;
    // Flag 5 goes to the decoder first and then, if that succeeds, on to the server.
    if (flag == 5 && task->pHandler) {
        rc = task->pHandler->Control(cmd);
        if (rc != sdkcode::kOk) {
            return rc;
        }
    }
    // Flag 11, and flag 3 with a negative speed such as PLAYSPEED -2, are handled by the decoder
    // alone; send stays false.
    if (flag == 11 || (flag == 3 && speed < 0)) {
        // Slow speeds and the live delay are the decoder's alone.
        return task->pHandler ? task->pHandler->Control(cmd) : sdkcode::kNotOnline;
    }
    *send = true;
    if (TheApp().BaseConfig().nTypeFor == 1) {
        videosdk_cmd_info updated = *cmd;
        rc = UpdateAValue(&updated, "DEVICETYPE", kDeviceTypeD003, "CUiGroupIn3::RemotePlayControlPrepare");
        if (rc != sdkcode::kOk) {
            return rc;
        }
        // The old block is freed and replaced by the rewritten one, so *textBlock is always the
        // block cmd points at.
        pooltext::Free(*textBlock, kSendOrigin, "CUiGroupIn3::RemotePlayControlPrepare", __LINE__);
        *textBlock = updated.pText;
        *cmd = updated;
    }
    return sdkcode::kOk;
}

uint32_t CUiGroupIn3::SendPlayControl(videosdk_cmd_info* cmd) {
    char* block = nullptr;
    bool send = false;
    CmdHistoryEntry task;
    uint32_t rc = RemotePlayControlPrepare(cmd, &block, &send, &task);
    // The block is freed on an error and when nothing is to be sent; Free ignores null.
    if (rc != sdkcode::kOk || !send) {
        pooltext::Free(block, kSendOrigin, "CUiGroupIn3::Netmsg", __LINE__);
        return rc;
    }
    cmd->nGroupId = m_nId;
    rc = theMediaManager.SendMsgToSvr(cmd);
    // MediaOperate runs only after the server accepted the command.
    if (rc == sdkcode::kOk) {
        theMediaManager.MediaOperate(task.nStreamId, cmd);
    }
    // A download has no decoder: what the server was told is the result.
    if (task.pHandler) {
        // When there is a decoder, its result replaces the server's.
        rc = task.pHandler->Control(cmd);
    }
    pooltext::Free(block, kSendOrigin, "CUiGroupIn3::Netmsg", __LINE__);
    return rc;
}

// ---------------------------------------------------------------- closing live videos

void CUiGroupIn3::CloseUiLiveVideo() {
    // Snapshots the live (0xF002) entries under the lock; count also includes 0xF007 tasks, but
    // only for the log. Each live entry yields a CLOSERVIDEO event with CHANNEL, DEVICEID,
    // VEHICLEID and TRANSNO, pumped to the host. The history itself is left unchanged.
    struct Live {
        int32_t sdkNo;
        int32_t serverId;
        std::string text;
    };
    std::vector<Live> live;
    int32_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        for (const auto& item : m_History) {
            const CmdHistoryEntry& e = item.second;
            if (!IsMediaTask(e.cmd.nCmd)) {
                continue;
            }
            ++count;
            if (e.cmd.nCmd == 0xF002) {
                live.push_back(Live{item.first, e.cmd.nServerId, e.cmd.pText ? e.cmd.pText : ""});
            }
        }
    }
    // The tick marks every log line of one pass with the same value.
    const uint32_t sig = platform::GetTickCount();
    platform::DebugPrintfA("start close all the ui video, sig=%d, count=%d:\n", static_cast<int>(sig), count);
    int32_t k = 0;
    for (const Live& l : live) {
        Json::Value have;
        if (!jsontext::Parse(l.text.c_str(), &have) || !have.isObject()) {
            continue;
        }
        ++k;
        platform::DebugPrintfA("%d:%d get close info transno=%d, json=%s, addr=%p.\n", static_cast<int>(sig), k,
                               l.sdkNo, l.text.c_str(), static_cast<void*>(this));
        Json::Value info(Json::objectValue);
        for (const char* key : {"CHANNEL", "DEVICEID", "VEHICLEID"}) {
            if (const Json::Value* v = jsontext::Member(have, key)) {
                info[key] = *v;
            }
        }
        info["TRANSNO"] = l.sdkNo;
        Json::Value root(Json::objectValue);
        root["CMDTYPE"] = "CLOSERVIDEO";
        root["CLOSERVIDEO"] = info;
        // The block is freed at the end of each pass through the loop, after PumpCmdMessage has
        // returned.
        pooltext::Block text(kGroupOrigin, "CUiGroupIn3::CloseUiLiveVideo");
        if (!text.Assign(jsontext::Write(root), __LINE__)) {
            continue;
        }
        platform::DebugPrintfA("%d:%d start event to close video, tranno=%d, json=%s", static_cast<int>(sig), k,
                               l.sdkNo, text.Get());
        videosdk_cmd_info ev{};
        ev.nCmd = sdkevent::kCloseVideo;
        ev.nTransNo = l.sdkNo;
        ev.pText = text.Get();
        ev.nTextLen = text.Length();
        ev.nGroupId = m_nId;
        ev.nServerId = l.serverId;
        ev.nSource = 3;
        ev.nReplyKind = 4;
        PumpCmdMessage(&ev, ev.pText, 3, sdkevent::kDataLocal);
    }
}

// ---------------------------------------------------------------- window settings and logins

uint32_t CUiGroupIn3::WindowMsg(const char* text) {
    // A null text only refits the dialog. LIVESYNC is handled first and ends the call. Otherwise
    // WINNAME decides: PREVIEW passes the whole text to the window manager, PLAYBACK is accepted
    // with no effect, and anything else reports kNoSuchObject.
    if (!text) {
        if (m_pDialog) {
            m_pDialog->FitToParent();
        }
        return sdkcode::kOk;
    }
    Json::Value root;
    if (!jsontext::Parse(text, &root) || !root.isObject() || !root["PARAM"].isObject()) {
        return sdkcode::kNoSuchObject;
    }
    const Json::Value& param = root["PARAM"];
    if (param.isMember("LIVESYNC")) {
        // A number or a truth value; anything else is no mode and changes nothing.
        const Json::Value& v = param["LIVESYNC"];
        bool on = false;
        if (v.isBool()) {
            on = v.asBool();
        } else if (v.isIntegral()) {
            // Example: LIVESYNC 2 or true sets mode 1, and 0 or false sets 0. "1" as a string
            // reports kNoSuchObject and leaves the mode unchanged.
            on = v.isInt64() ? v.asInt64() != 0 : v.asUInt64() != 0;
        } else {
            return sdkcode::kNoSuchObject;
        }
        m_nLiveStartMode = on ? 1 : 0;
        platform::DebugPrintfA("直通预览任务开始方式设置为%d(0-异步，1-同步).\n", on ? 1 : 0);
        return sdkcode::kOk;
    }
    const Json::Value& name = param["WINNAME"];
    const std::string winName = name.isString() ? name.asString() : std::string();
    if (winName == "PREVIEW") {
        return static_cast<uint32_t>(WGM_UpdateWindow(WindowManager(), text));
    }
    if (winName == "PLAYBACK") {
        return sdkcode::kOk;
    }
    return sdkcode::kNoSuchObject;
}

// Logins are keyed by server id under the history lock, and a new login for the same server
// replaces the old one.
void CUiGroupIn3::StoreLogin(const videosdk_userinfo& user) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    m_Logins[user.nServerId] = user;
}

bool CUiGroupIn3::FindLogin(int32_t serverId, videosdk_userinfo* out) const {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    auto it = m_Logins.find(serverId);
    if (it == m_Logins.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

void CUiGroupIn3::EraseLogin(int32_t serverId) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    m_Logins.erase(serverId);
}

// Always reports kNotAvailable, whatever it is given.
uint32_t CUiGroupIn3::Operation2(int32_t) { return sdkcode::kNotAvailable; }
