// Live and remote-file requests: admission on the host's thread, the start on
// the worker (or on the caller's thread in the synchronous live mode) with its
// windows and decoder, and the time bar of a remote-file request.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "DecoderSide.h"
#include "DownloadRestart.h"
#include "JsonText.h"
#include "MediaDataHandler.h"
#include "PoolText.h"
#include "Qlix3App.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "debugscreen.h"
#include "mediacom/MediaComManager.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "wndgrid.h"

namespace {

// Origin labels for pool text. kSendOrigin covers the request texts a start rewrites or stores,
// kGroupOrigin the time-bar rewrite queued at admission, and kEventOrigin the texts built for a
// restart.
constexpr const char* kSendOrigin = "UiGroupIn3.sendnetcmd3";
constexpr const char* kGroupOrigin = "UiGroupIn3";
constexpr const char* kEventOrigin = "UiGroupIn3.event3";
// Written into DEVICETYPE by StartMediaTask when the configured nTypeFor is 1.
constexpr int32_t kDeviceTypeD003 = 0xD003;
constexpr int64_t kDay = 86400;
// Span of a download without ENDTIME, 900 seconds, before the day end and DownloadLimitSeconds()
// cut it.
constexpr int64_t kDefaultDownloadSpan = 900;

// Deleter for the rewritten text StartMediaTask holds; it returns the block to the pool under the
// StartMediaTask label.
struct StartTextFree {
    void operator()(char* block) const {
        pooltext::Free(block, kSendOrigin, "CUiGroupIn3::StartMediaTask", __LINE__);
    }
};
using StartText = std::unique_ptr<char, StartTextFree>;

// Deleter for the entry's text copy in PrepareLiveVideo, so every early return frees it until it
// is released to the history.
struct PrepareTextFree {
    void operator()(char* block) const {
        pooltext::Free(block, kSendOrigin, "CUiGroupIn3::PrepareLiveVideo", __LINE__);
    }
};

// "DATATYPE": absent or null counts as 0; false for a member that is no 32-bit integer.
bool ReadDataType(const Json::Value& root, int32_t* out) {
    *out = 0;
    const Json::Value* m = jsontext::Member(root, "DATATYPE");
    if (m == nullptr || m->isNull()) {
        return true;
    }
    return jsontext::ToInt32(*m, out);
}

// A time member in seconds; absent, null or not an integer: 0.
int64_t ReadTime(const Json::Value& v, const char* key) {
    const Json::Value* m = jsontext::Member(v, key);
    // isInt64 also rejects unsigned values above INT64_MAX; those read as 0.
    if (m == nullptr || !m->isIntegral() || !m->isInt64()) {
        return 0;
    }
    return m->asInt64();
}

// A remote-file request of several channels gets a window per channel of its
// mask (at least one, at most the 16 a request can hold).
int32_t WindowsForMask(int32_t mask) {
    // Mask 0b1011 gives 3 windows; mask 0 still gives 1; a full 32-bit mask is cut to 16.
    const int n = std::popcount(static_cast<uint32_t>(mask));
    return std::clamp(n, 1, 16);
}

// The second of the day as the server's clock shows it (UTC+8).
std::string DayTime(int64_t t) {
    // The double modulo keeps the second of the day in 0..86399, even for a negative t. For
    // t=1700000000 it gives 80000 s into the UTC day, hour (22+8)%24=6, and the text 06:13:20.
    const int64_t sod = ((t % kDay) + kDay) % kDay;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>((sod / 3600 + 8) % 24),
                  static_cast<int>(sod % 3600 / 60), static_cast<int>(sod % 60));
    return text;
}

}  // namespace

// ---------------------------------------------------------------- admission

uint32_t CUiGroupIn3::AdmitMediaTask(videosdk_cmd_info* cmd) {
    // Admission runs on the host's thread. It goes on only when CheckServerInfo reports
    // kAlreadyPresent; any other result goes back to the host as it is.
    uint32_t rc = theMediaManager.CheckServerInfo(m_nId, cmd->nServerId);
    if (rc != sdkcode::kAlreadyPresent) {
        return rc;
    }
    Json::Value root;
    const bool json = jsontext::Parse(cmd->pText, &root) && root.isObject();
    int32_t retry = 0;
    // RETRY 1 marks a repeat of a request that is already running.
    const bool repeat = json && jsontext::MemberInt32(root, "RETRY", &retry) && retry == 1;
    if (json) {
        // Refused here rather than on the worker: the host learns it from the call.
        int32_t dataType = 0;
        if (ReadDataType(root, &dataType) && (dataType < 0 || dataType > 4)) {
            return sdkcode::kNoSuchObject;
        }
    }

    // Unless it repeats a request, the duplicate check compares contents.
    videosdk_cmd_info probe = *cmd;
    if (!repeat) {
        probe.nTransNo = 0;
    }
    CmdHistoryEntry found;
    rc = CheckLiveCommand(&probe, &found, false, false);
    if (rc != sdkcode::kOk && rc != sdkcode::kNoTask) {
        return rc;  // a text that cannot be compared is no request
    }
    // kOk means a matching request is running; kNoTask means none is.
    const bool running = rc == sdkcode::kOk;

    // A live request (0xF002) is queued unchanged with PutscmdIntoTask(true, ...) unless a
    // matching one is running.
    if (cmd->nCmd == 0xF002) {
        if (running) {
            return sdkcode::kDuplicate;
        }
        return PutscmdIntoTask(true, cmd);
    }

    if (repeat) {
        // A repeat of a request that is not running is refused with kCheckNotJson.
        if (!running) {
            return sdkcode::kCheckNotJson;
        }
        // The worker repeats the media login at its next pass; a stream still
        // open is logged out first, or its session would stay open unowned.
        int32_t oldStream = -1;
        {
            std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
            auto it = m_History.find(found.cmd.nTransNo);
            if (it == m_History.end()) {
                return sdkcode::kCheckNotJson;
            }
            CmdHistoryEntry& e = it->second;
            if (e.bInProgress) {
                // Its login is running: a second one would feed the same
                // handler from two sessions.
                return sdkcode::kDuplicate;
            }
            // Under the lock the entry is reset as a fresh start: no stream, both ticks set to
            // now, a resend delay of 1 and no retries counted.
            oldStream = e.nStreamId;
            const uint32_t now = platform::GetTickCount();
            e.nStreamId = -1;
            e.nFailTick = now;
            e.nScheduleTick = now;
            e.nResendDelay = 1;
            e.nRetryCount = 0;
        }
        // The logout runs after the lock is released, with a record that carries only the group
        // id.
        if (oldStream != -1) {
            videosdk_cmd_info close{};  // no text: closed without a stop message
            close.nGroupId = m_nId;
            theMediaManager.Logout(&close, oldStream);
        }
        return sdkcode::kOk;
    }
    if (running) {
        return sdkcode::kDuplicate;
    }
    int32_t remoteType = 0;
    jsontext::MemberInt32(root, "REMOTETYPE", &remoteType);
    // A REMOTETYPE 1 request is queued with its text unchanged; any other remote-file request has
    // its time bar rewritten first.
    if (remoteType == 1) {
        return PutscmdIntoTask(true, cmd);
    }
    std::string text;
    rc = RemoveValTImebar(cmd, true, &text);
    if (rc != sdkcode::kOk) {
        return rc;
    }
    videosdk_cmd_info queued = *cmd;
    // The rewritten text is copied into the pool for the queued record; here it is freed only when
    // queuing fails.
    queued.pText = pooltext::Copy(text, kGroupOrigin, "CUiGroupIn3::RemoveValTImebar", __LINE__);
    if (!queued.pText) {
        return sdkcode::kNoMemory;
    }
    queued.nTextLen = static_cast<int32_t>(text.size());
    rc = PutscmdIntoTask(false, &queued);
    if (rc != sdkcode::kOk) {
        pooltext::Free(queued.pText, kGroupOrigin, "CUiGroupIn3::RemoveValTImebar", __LINE__);
    }
    return rc;
}

// ---------------------------------------------------------------- the start

uint32_t CUiGroupIn3::StartMediaTask(videosdk_cmd_info* cmd, bool synchronous) {
    // In synchronous mode errors are only returned; otherwise EventError also reports them to the
    // host, with stage 1 for the duplicate check, 2 for PrepareLiveVideo and 3 for
    // ProcessRealVideoResp.
    videosdk_cmd_info work = *cmd;
    StartText owned;  // a rewritten text, freed when the start ends
    // Rewrites one member of the working text. On success owned takes the new block, freeing any
    // earlier rewrite, and work points at it. On failure work stays as it was.
    auto update = [&](const char* key, int32_t value) {
        videosdk_cmd_info next = work;
        if (UpdateAValue(&next, key, value, "CUiGroupIn3::StartMediaTask") == sdkcode::kOk) {
            owned.reset(next.pText);
            work = next;
        }
    };

    Json::Value root;
    const bool json = jsontext::Parse(work.pText, &root) && root.isObject();
    int32_t dataType = 0;
    if (json) {
        ReadDataType(root, &dataType);
    }
    // A live audio request (DATATYPE 2) gets its CHANNEL from nIpTalkChannel: mode 1 sets 1, mode
    // 2 sets 99, and any other mode leaves it.
    if (work.nCmd == 0xF002 && dataType == 2) {
        const int32_t mode = TheApp().BaseConfig().nIpTalkChannel;
        if (mode == 1) {
            update("CHANNEL", 1);
        } else if (mode == 2) {
            update("CHANNEL", 99);
        }
    }

    // The duplicate check sees the rewritten channel, but DEVICETYPE has not been set yet. A
    // running match is reported as kDuplicate.
    uint32_t rc = CheckLiveCommand(&work, nullptr, false, false);
    if (rc != sdkcode::kNoTask) {
        if (rc == sdkcode::kOk) {
            rc = sdkcode::kDuplicate;
        }
        if (!synchronous) {
            EventError(work, rc, 1);
        }
        return rc;
    }
    if (json && TheApp().BaseConfig().nTypeFor == 1) {
        update("DEVICETYPE", kDeviceTypeD003);
    }

    // PrepareLiveVideo stores its own copy of work's text, so the entry does not point at the
    // rewrite that owned frees at return.
    rc = PrepareLiveVideo(&work);
    if (rc != sdkcode::kOk) {
        if (!synchronous) {
            EventError(work, rc, 2);
        }
        return rc;
    }
    rc = ProcessRealVideoResp(&work, true);
    if (rc != sdkcode::kOk) {
        // A failure after the entry was stored passes its transaction number to RemoveTask before
        // reporting.
        RemoveTask(work.nTransNo);
        if (!synchronous) {
            EventError(work, rc, 3);
        }
        return rc;
    }
    ShowLiveRecordingMark(work.nTransNo);
    EventCTSState(work);
    return sdkcode::kOk;
}

// Acts only when bLiveRecorder is 1. The entry must be a live 0xF002 request that is not saved to
// file, has a first window, and has DATATYPE 0 or 1. Control 2 of that window is then set to 1
// while the stream records locally, and to 0 otherwise.
void CUiGroupIn3::ShowLiveRecordingMark(int32_t transNo) {
    if (TheApp().BaseConfig().bLiveRecorder != 1) {
        return;
    }
    CmdHistoryEntry entry;
    std::string text;
    Json::Value root;
    int32_t dataType = 0;
    if (!GetHistoryEntry(transNo, &entry, &text) || entry.cmd.nCmd != 0xF002 || entry.bSaveToFile == 1 ||
        entry.nWindows[0] == 0 || !jsontext::Parse(text.c_str(), &root) || !ReadDataType(root, &dataType) ||
        (dataType != 0 && dataType != 1)) {
        return;
    }
    const bool recording = theMediaManager.IsLocalRecording(m_nId, entry.nStreamId);
    WGM_ControlByCmd(WindowManager(), entry.nWindows[0], 2, recording ? 1 : 0);
}

// Builds and stores the history entry of a start, marked in progress with no stream and a resend
// delay of -1. DATATYPE must be 0..4; an unreadable one counts as -1 and is refused. A SAVETO
// download and DATATYPE 4 open nothing. Any other kind opens a decoder, and video also gets
// windows first. A failure to store gives kDuplicate after ReleaseStreamSide.
uint32_t CUiGroupIn3::PrepareLiveVideo(const videosdk_cmd_info* cmd) {
    CmdHistoryEntry e;
    e.nTime = static_cast<int64_t>(std::time(nullptr));
    e.nResendDelay = -1;
    e.nRetryCount = 0;
    e.nStreamId = -1;
    e.bInProgress = 1;
    e.cmd = *cmd;
    const size_t length = cmd->pText ? std::strlen(cmd->pText) : 0;
    std::unique_ptr<char, PrepareTextFree> text(
        pooltext::Copy(cmd->pText, length, kSendOrigin, "CUiGroupIn3::PrepareLiveVideo", __LINE__));
    if (!text) {
        return sdkcode::kNoMemory;
    }
    e.cmd.pText = text.get();
    e.cmd.nTextLen = static_cast<int32_t>(length);

    Json::Value root;
    const bool json = jsontext::Parse(cmd->pText, &root) && root.isObject();
    int32_t dataType = 0;
    if (json && !ReadDataType(root, &dataType)) {
        dataType = -1;
    }
    if (dataType < 0 || dataType > 4) {
        return sdkcode::kNoSuchObject;
    }
    std::string saveTo;
    // DATATYPE 2 is never treated as a download, even with SAVETO set.
    if (json && dataType != 2 && jsontext::MemberString(root, "SAVETO", &saveTo) && !saveTo.empty()) {
        e.bSaveToFile = 1;
    }

    // 0 live video, 1 audio only, 2 remote playback; DATATYPE 4 opens nothing here.
    int32_t kind = 0;
    if (dataType == 4) {
        kind = -1;
    } else if (cmd->nCmd == 0xF007) {
        kind = 2;
    } else if (dataType == 2 || dataType == 3) {
        kind = 1;
    }

    if (kind >= 0 && e.bSaveToFile == 0) {
        int32_t mulplay = 0;
        jsontext::MemberInt32(root, "MULPLAY", &mulplay);
        // Multi-play applies to video only; an audio request always opens one decoder without
        // asking for windows.
        const bool multi = mulplay == 1 && kind != 1;
        int32_t count = 1;
        if (kind != 1) {
            // Video needs a live (0xF002) or remote-file (0xF007) command; any other code is
            // refused with kNotControl.
            if (cmd->nCmd != 0xF002 && cmd->nCmd != 0xF007) {
                return sdkcode::kNotControl;
            }
            // Only a multi-play remote-file request asks for more than one window; its CHANNEL is
            // then a mask.
            if (multi && cmd->nCmd == 0xF007) {
                int32_t mask = 0;
                jsontext::MemberInt32(root, "CHANNEL", &mask);
                count = WindowsForMask(mask);
            }
            // The first two slots carry the command and the transaction number; window ids are
            // written from block[2] on.
            int32_t block[18] = {};
            block[0] = cmd->nCmd;
            block[1] = cmd->nTransNo;
            WGM_WindowRequest request{&block[2], 0, static_cast<uint8_t>(count), static_cast<uint8_t>(multi ? 1 : 0)};
            const int32_t got = WGM_GetAWindow(WindowManager(), &e.cmd, &request);
            // A nonzero result from the window manager is returned as the start's own error code.
            if (got != 0) {
                return static_cast<uint32_t>(got);
            }
            std::copy(&block[2], &block[2] + CmdHistoryEntry::kMaxWindows, e.nWindows);
        }
        CMediaDataHandler* handler = nullptr;
        const uint32_t opened =
            multi ? TheDecoderSide().OpenMulDecoder(m_nId, &handler, e.nWindows, count, &e.cmd, kind)
                  : TheDecoderSide().OpenDecoder(m_nId, &handler, e.nWindows[0], &e.cmd, kind);
        if (opened != sdkcode::kOk || handler == nullptr) {
            platform::DebugPrintfA("open decoder for transno=%d failed, return=0x%08X.\n", cmd->nTransNo, opened);
            // Every window slot is freed and cleared before returning, so the discarded entry
            // keeps no window.
            for (int32_t& w : e.nWindows) {
                if (w != 0) {
                    WGM_FreeAWindow(WindowManager(), w);
                }
                w = 0;
            }
            return sdkcode::kDecoderOpen;
        }
        e.pHandler = handler;
        platform::DebugPrintfA("registered the video command, decoder=%p, hwnd=%d.\n", static_cast<void*>(handler),
                               e.nWindows[0]);
    }
    if (!StoreHistoryEntry(e)) {
        ReleaseStreamSide(&e);
        return sdkcode::kDuplicate;
    }
    text.release();  // the history's now
    return sdkcode::kOk;
}

// ---------------------------------------------------------------- the time bar

uint32_t CUiGroupIn3::RemoveValTImebar(const videosdk_cmd_info* cmd, bool timebarText, std::string* text) {
    // Checks a remote-file request and rewrites its text for the server. TIMEBAR and ENDTIME are
    // dropped. TIMESEGLIST keeps only the segments of the request's channels, clipped to [start,
    // end] for a download. With timebarText set, the segments come from the JSON string TIMEBAR;
    // otherwise they come from TIMESEGLIST in the text, as an earlier pass left it.
    Json::Value root;
    if (!jsontext::Parse(cmd->pText, &root) || !root.isObject()) {
        dbgsm_outmsgA("start remote fileplay but ansy the json string failed!\n");
        return sdkcode::kTimebarNotJson;
    }
    Json::Value segments;
    if (timebarText) {
        const Json::Value* bar = jsontext::Member(root, "TIMEBAR");
        if (bar == nullptr || !bar->isString()) {
            dbgsm_outmsgA("start remote fileplay but the timebar string is empty!\n");
            return sdkcode::kNoSuchObject;
        }
        Json::Value parsed;
        if (!jsontext::Parse(bar->asCString(), &parsed)) {
            dbgsm_outmsgA("start remote fileplay but ansy the timebar string failed!\n");
            return sdkcode::kTimebarNotJson;
        }
        if (const Json::Value* list = jsontext::Member(parsed, "TIMESEGLIST")) {
            segments = *list;
        }
    } else if (const Json::Value* list = jsontext::Member(root, "TIMESEGLIST")) {
        segments = *list;
    }

    int32_t channel = 0;
    int32_t mulplay = 0;
    jsontext::MemberInt32(root, "CHANNEL", &channel);
    jsontext::MemberInt32(root, "MULPLAY", &mulplay);
    const bool multi = mulplay == 1;
    const int64_t start = ReadTime(root, "STARTTIME");
    int64_t end = ReadTime(root, "ENDTIME");
    root.removeMember("TIMEBAR");
    root.removeMember("ENDTIME");
    // STARTTIME is required; a missing, non-integral or zero value gives kNoSuchObject.
    if (start == 0) {
        return sdkcode::kNoSuchObject;
    }
    std::string saveTo;
    const bool download = jsontext::MemberString(root, "SAVETO", &saveTo) && !saveTo.empty();
    // Multi-play cannot be combined with a download, nor with nTypeFor 1.
    if (multi && (download || TheApp().BaseConfig().nTypeFor == 1)) {
        return sdkcode::kUnsupportedType;
    }
    const int64_t limit = TheApp().DownloadLimitSeconds();
    if (end == 0) {
        // Last second of start's UTC day: start 1700000000 is 80000 s into its day, so dayEnd is
        // 1700006399.
        const int64_t dayEnd = start - ((start % kDay) + kDay) % kDay + kDay - 1;
        if (download) {
            // Without ENDTIME a download covers 900 s, cut at the day end and at the limit. Start
            // 1700000000 gives 1700000900 when the limit is at least 900.
            end = std::min(dayEnd, start + kDefaultDownloadSpan);
            if (limit < end - start) {
                end = start + limit;
            }
        } else {
            // A playback without ENDTIME runs to the end of start's day.
            end = dayEnd;
        }
    }
    if (download) {
        const char* fault = end < start ? "start>end" : (end - start > limit ? "sec>15mins" : nullptr);
        if (fault) {
            platform::DebugPrintfA(
                "start remote download channel=%d, start time=%d(%s), end time=%d(%s) from exe failed, %s.\n",
                channel, static_cast<int>(start), DayTime(start).c_str(), static_cast<int>(end),
                DayTime(end).c_str(), fault);
            // A download that ends before it starts gives kNoSuchObject; one longer than the limit
            // gives kDownloadTooLong.
            return end < start ? sdkcode::kNoSuchObject : sdkcode::kDownloadTooLong;
        }
    }
    platform::DebugPrintfA("start remote play channel=%d, start time=%d(%s), end time=%d(%s), down=%d from exe.\n",
                           channel, static_cast<int>(start), DayTime(start).c_str(), static_cast<int>(end),
                           DayTime(end).c_str(), download ? 1 : 0);

    Json::Value kept(Json::arrayValue);
    if (segments.isArray()) {
        // Each segment is taken by value, so clipping changes the appended copy and not segments.
        for (Json::Value segment : segments) {
            int32_t segChannel = 0;
            // Segments that are not objects, or that have no integral CHANNEL, are skipped.
            if (!segment.isObject() || !jsontext::MemberInt32(segment, "CHANNEL", &segChannel)) {
                continue;
            }
            if (multi) {
                if (segChannel < 1 || segChannel > 32) {
                    platform::DebugPrintfA("the channel=%d should >= 1 and <= 32 in timebar.\n", segChannel);
                    continue;
                }
                // With multi-play CHANNEL is a bit mask: mask 5 keeps the segments of channels 1
                // and 3.
                if ((static_cast<uint32_t>(channel) & (1u << (segChannel - 1))) == 0) {
                    continue;
                }
            } else if (segChannel != channel) {
                continue;
            }
            if (download) {
                const int64_t segStart = ReadTime(segment, "STARTTIME");
                const int64_t segEnd = ReadTime(segment, "ENDTIME");
                // A download drops segments wholly outside [start, end] and clips the rest. With
                // start 1700000000 and end 1700000900, a segment 1699999000..1700000500 becomes
                // 1700000000..1700000500.
                if (segEnd < start || segStart > end) {
                    continue;
                }
                if (segStart < start) {
                    segment["STARTTIME"] = static_cast<Json::Int64>(start);
                }
                if (segEnd > end) {
                    segment["ENDTIME"] = static_cast<Json::Int64>(end);
                }
            }
            kept.append(segment);
        }
    }
    // When no segment matches, the request fails with kNoSegment.
    if (kept.empty()) {
        return sdkcode::kNoSegment;
    }
    root["TIMESEGLIST"] = kept;
    platform::DebugPrintfA(
        "start remote play, start time=%d(%s), end time=%d(%s), timefieldcount=%d end change for server.\n",
        static_cast<int>(start), DayTime(start).c_str(), static_cast<int>(end), DayTime(end).c_str(),
        static_cast<int>(kept.size()));
    *text = jsontext::Write(root);
    return sdkcode::kOk;
}

// ---------------------------------------------------------------- restarting a download

void CUiGroupIn3::PrepareNextTry(const videosdk_cmd_info& event, const Json::Value& state, bool* restarted) {
    *restarted = false;
    // Where the broken stream stopped; "TIMEH" is not needed for seconds since 1970.
    int64_t stoppedAt = 0;
    // Only an unsigned TIMEL is used; a negative or absent one leaves stoppedAt at 0, so the start
    // time is not moved.
    if (const Json::Value* low = jsontext::Member(state, "TIMEL"); low != nullptr && low->isIntegral()) {
        stoppedAt = low->isUInt() ? static_cast<int64_t>(low->asUInt()) : 0;
    }
    CmdHistoryEntry given;
    {
        std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
        auto it = event.nTransNo >= 1 ? m_History.find(event.nTransNo) : m_History.end();
        // Restarts apply only to downloads (bSaveToFile 1) of remote files (0xF007) in this
        // group's history. Anything else is left unchanged and *restarted stays false.
        if (it == m_History.end() || it->second.bSaveToFile != 1 || it->second.cmd.nCmd != 0xF007) {
            return;  // a playback's end, or nothing of this group's
        }
        CmdHistoryEntry& e = it->second;
        // k is this try's number. Past kMaxRestarts the text is not rebuilt, and the download is
        // given up.
        const int k = e.nNextTry + 1;
        std::string text;
        uint32_t rc = sdkcode::kNoSuchObject;
        Json::Value root;
        std::string saveTo;
        if (k <= downloadrestart::kMaxRestarts && jsontext::Parse(e.cmd.pText, &root) && root.isObject() &&
            jsontext::MemberString(root, "SAVETO", &saveTo) && !saveTo.empty()) {
            // Each try writes to its own file name, built from SAVETO and k.
            root["SAVETO"] = downloadrestart::FileName(saveTo, k);
            int32_t remoteType = 0;
            jsontext::MemberInt32(root, "REMOTETYPE", &remoteType);
            if (remoteType == 1) {
                // A file fetched by FTP has no time bar and is fetched again whole.
                text = jsontext::Write(root);
                rc = sdkcode::kOk;
            } else {
                // A stream that broke before its first frame starts again where it started.
                if (stoppedAt > ReadTime(root, "STARTTIME")) {
                    // The start only moves forward, to where the stream stopped.
                    root["STARTTIME"] = static_cast<Json::Int64>(stoppedAt);
                }
                const std::string next = jsontext::Write(root);
                videosdk_cmd_info cmd = e.cmd;
                cmd.pText = const_cast<char*>(next.c_str());
                cmd.nTextLen = static_cast<int32_t>(next.size());
                // RemoveValTImebar runs again with timebarText false and reads the TIMESEGLIST the
                // first pass wrote. That pass removed ENDTIME, so the end is computed again from
                // the new start, as for a request without one.
                rc = RemoveValTImebar(&cmd, false, &text);
            }
        }
        char* block = rc == sdkcode::kOk ? pooltext::Copy(text, kEventOrigin, "CUiGroupIn3::PrepareNextTry", __LINE__)
                                         : nullptr;
        if (block == nullptr) {
            // Given up: the download is over, a new one of the channel may start.
            platform::DebugPrintfA("download transno=%d failed for good after %d restarts.\n", it->first,
                                   static_cast<int>(e.nNextTry));
            FreeEntryText(&e, __LINE__);
            // The entry is copied out and erased under the lock; ReleaseStreamSide works on the
            // copy once the lock is released.
            given = e;
            m_History.erase(it);
        } else {
            FreeEntryText(&e, __LINE__);
            e.cmd.pText = block;
            e.cmd.nTextLen = static_cast<int32_t>(text.size());
            // The entry is rescheduled as a fresh start: new text, no stream, a delay of
            // DelayMs(k) and one more retry counted.
            const uint32_t now = platform::GetTickCount();
            e.nStreamId = -1;
            e.nResendDelay = downloadrestart::DelayMs(k);
            ++e.nRetryCount;
            e.nNextTry = static_cast<uint8_t>(k);
            e.nFailTick = now;
            e.nScheduleTick = now;
            platform::DebugPrintfA("download transno=%d stopped at %lld, try %d continues after %d ms: %s",
                                   it->first, static_cast<long long>(stoppedAt), k, static_cast<int>(e.nResendDelay),
                                   block);
            *restarted = true;
            return;
        }
    }
    ReleaseStreamSide(&given);
}

