// The group's events: what the libraries and the window manager report, the
// SDK core's own reports, and their delivery to the host.
#include <cstdio>
#include <cstring>

#include "DecoderSide.h"
#include "EManager3.h"
#include "JsonText.h"
#include "MediaDataHandler.h"
#include "PoolText.h"
#include "Qlix3App.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "debugscreen.h"

namespace {

// Origin label passed with the pool-text blocks this file allocates; EventMediaLoginError passes
// its own label instead.
constexpr const char* kEventOrigin = "UiGroupIn3.event3";

}  // namespace

// Turns a command record into a host event. The record is copied and mapped to the host's
// numbering for group m_nId, and an answer code is moved up by kAnswerOffset. The text is copied
// into a pool block, and the event manager delivers the event with dataType; its result is
// returned. A null record gives kNoSuchObject, and a null text leaves the event's text fields at
// zero.
uint32_t CUiGroupIn3::PumpCmdMessage(const videosdk_cmd_info* record, const char* text, int32_t value,
                                     uint32_t dataType) {
    if (!record) {
        return sdkcode::kNoSuchObject;
    }
    videosdk_cmd_info mapped = *record;
    // The group's own table: the record's group field is the producer's to fill.
    TheApp().FixToHost(&mapped, m_nId);
    if (sdkevent::IsAnswerCode(mapped.nCmd)) {
        mapped.nCmd += sdkevent::kAnswerOffset;
    }

    videosdk_event_info event{};
    event.nCode = mapped.nCmd;
    event.nTransNo = mapped.nTransNo;
    event.nValue = value;
    // Reply kind and server id come from the caller's record, not from the mapped copy.
    event.nReplyKind = record->nReplyKind;
    event.nServerId = record->nServerId;

    // The host gets the whole text, whatever its length, to its NUL.
    pooltext::Block copy(kEventOrigin, "CUiGroupIn3::PumpCmdMessage");
    if (text) {
        const size_t length = std::strlen(text);
        // If the pool copy cannot be made, the event carries the caller's own pointer with the
        // same length instead.
        event.pText = copy.Assign(text, length, __LINE__) ? copy.Get() : text;
        event.nTextLen = static_cast<int32_t>(length);
    }
    const videosdk_delivery pair{dataType, &event};
    return TheEventManager().Deliver(m_nId, &pair);
}

// Routes a report by its source. Sources 1 and 2 are server data. Source 3 is a local report,
// forwarded with value 3 unless a handler below takes it. Any other source is forwarded only as a
// reply of kind 3. Handlers work on a copy, so the caller's record is left alone.
uint32_t CUiGroupIn3::Event(videosdk_cmd_info* info) {
    if (!info) {
        return sdkcode::kNoSuchObject;
    }
    videosdk_cmd_info copy = *info;
    uint32_t dataType = 0;
    switch (copy.nSource) {
        case 1:
            dataType = sdkevent::kDataServer;
            if (copy.nCmd == 4 || copy.nCmd == 6) {
                bool consumed = false;
                // ProcessSearchAnswer may take a search answer (commands 4 and 6) entirely;
                // otherwise it falls through to the reply-kind check.
                const uint32_t rc = ProcessSearchAnswer(&copy, &consumed);
                if (consumed) {
                    return rc;
                }
            } else if (copy.nCmd == 5) {
                // A file search is answered once: its entry is done with.
                CmdHistoryEntry entry;
                // Only an entry whose stored command is 0xF005 is checked off; other transaction
                // numbers stay in the history.
                if (GetHistoryEntry(copy.nTransNo, &entry, nullptr) && entry.cmd.nCmd == 0xF005) {
                    CheckCommandByTransNo(copy.nTransNo);
                }
            }
            break;
        case 2:
            dataType = sdkevent::kDataServer;
            break;
        case 3:
            switch (copy.nCmd) {
                case sdkevent::kCloseVideo:
                case sdkevent::kCapture:
                    // Close and capture reports get the request's server id added to their text
                    // before they reach the host.
                    return UpdateServerId(&copy);
                case sdkevent::kSelChange: {
                    Json::Value root;
                    const Json::Value* sel = nullptr;
                    const Json::Value* handle = nullptr;
                    // Sound moves to the newly selected window only while SoundState() is 0 and
                    // the text carries an integral VIDEOWINSELCHANGE.VIDEOWHANDLE.
                    if (SoundState() == 0 && jsontext::Parse(copy.pText, &root) &&
                        (sel = jsontext::Member(root, "VIDEOWINSELCHANGE")) != nullptr &&
                        (handle = jsontext::Member(*sel, "VIDEOWHANDLE")) != nullptr && handle->isIntegral() &&
                        (handle->isUInt() || handle->isInt())) {
                        // An unsigned handle above INT32_MAX is converted to int32_t, so
                        // 4294967295 arrives as -1.
                        const int32_t window = handle->isUInt() ? static_cast<int32_t>(handle->asUInt())
                                                                : handle->asInt();
                        TheDecoderSide().EnableSound(m_nId, IsSoundOn(), window);
                    }
                    break;
                }
                case sdkevent::kDownloadState: {
                    bool handled = false;
                    // A download report the handler marks as handled is not forwarded; any other
                    // one reaches the host like other local reports.
                    const uint32_t rc = DownloadState(&copy, &handled);
                    if (handled) {
                        return rc;
                    }
                    break;
                }
                default:
                    break;
            }
            return PumpCmdMessage(&copy, copy.pText, 3, sdkevent::kDataLocal);
        default:
            break;
    }
    // Other reports end here with kOk and no event.
    if (copy.nReplyKind == 3) {
        return PumpCmdMessage(&copy, copy.pText, 0, dataType);
    }
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    return sdkcode::kOk;
}

// Adds the history entry's server id as CLOSERVIDEO.SERVERID; with server id 7,
// {"CLOSERVIDEO":{"W":1}} becomes {"CLOSERVIDEO":{"W":1,"SERVERID":7}}. The original text is
// forwarded unchanged if the text is no JSON object, if the transaction is not in the history, or
// if the new text cannot be copied.
uint32_t CUiGroupIn3::UpdateServerId(videosdk_cmd_info* event) {
    Json::Value root;
    CmdHistoryEntry entry;
    if (!jsontext::Parse(event->pText, &root) || !root.isObject() ||
        !GetHistoryEntry(event->nTransNo, &entry, nullptr)) {
        return PumpCmdMessage(event, event->pText, 3, sdkevent::kDataLocal);
    }
    Json::Value& close = root["CLOSERVIDEO"];
    // A CLOSERVIDEO that is missing or not an object is replaced by an empty object, so it ends up
    // holding only SERVERID.
    if (!close.isObject()) {
        close = Json::Value(Json::objectValue);
    }
    close["SERVERID"] = entry.cmd.nServerId;
    pooltext::Block text(kEventOrigin, "CUiGroupIn3::UpdateServerId");
    if (!text.Assign(jsontext::Write(root), __LINE__)) {
        return PumpCmdMessage(event, event->pText, 3, sdkevent::kDataLocal);
    }
    videosdk_cmd_info updated = *event;
    updated.pText = text.Get();
    updated.nTextLen = text.Length();
    return PumpCmdMessage(&updated, updated.pText, 3, sdkevent::kDataLocal);
}

// Decides whether a DOWNLOADSTATE report is kept from the host. Non-object text is dropped. State
// 0 is dropped only when a restart was scheduled. State 3 is always dropped. State 1, other
// states, and a report without an integral STATE are left for the caller to forward. Every path
// returns kOk.
uint32_t CUiGroupIn3::DownloadState(videosdk_cmd_info* event, bool* handled) {
    *handled = false;
    Json::Value root;
    if (!jsontext::Parse(event->pText, &root) || !root.isObject()) {
        *handled = true;  // swallowed
        return sdkcode::kOk;
    }
    const Json::Value* ds = jsontext::Member(root, "DOWNLOADSTATE");
    int32_t state = -1;
    if (ds == nullptr || !jsontext::MemberInt32(*ds, "STATE", &state)) {
        return sdkcode::kOk;
    }
    if (state != 2) {
        wchar_t line[128];
        std::swprintf(line, sizeof line / sizeof line[0],
                      L"file download or playback end, state=%d(1success,0failure,3sectionend).\n", state);
        dbgsm_outmsgW(line);
    }
    switch (state) {
        case 0: {
            bool restarted = false;
            PrepareNextTry(*event, *ds, &restarted);
            *handled = restarted;  // the host hears of a failure only when it is final
            return sdkcode::kOk;
        }
        case 1: {
            videosdk_cmd_info lookup = *event;
            lookup.pText = nullptr;
            CheckLiveCommand(&lookup, nullptr, true, true);
            return sdkcode::kOk;
        }
        case 3: {
            *handled = true;
            CmdHistoryEntry entry;
            // A section end goes to the request's media handler, when its entry is still in the
            // history, not to the host.
            if (event->nTransNo >= 1 && GetHistoryEntry(event->nTransNo, &entry, nullptr) && entry.pHandler) {
                int64_t ended = 2;  // the first 32 bits are read
                entry.pHandler->Notify(MEDIA_NOTIFY_DOWNLOAD_PROGRESS, &ended);
            }
            return sdkcode::kOk;
        }
        default:
            return sdkcode::kOk;
    }
}

// Reports a logged-in media connection as a local CTSSTATE event whose MSGTYPE is cmd.nCmd moved
// up by kAnswerOffset. Nothing is sent if the text cannot be copied.
void CUiGroupIn3::EventCTSState(const videosdk_cmd_info& cmd) {
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "CTSSTATE";
    root["CTSSTATE"]["FROM"] = "MEDIA";
    root["CTSSTATE"]["STATE"] = "LOGINED";
    root["MSGTYPE"] = cmd.nCmd + sdkevent::kAnswerOffset;
    pooltext::Block text(kEventOrigin, "CUiGroupIn3::EventCTSState");
    if (!text.Assign(jsontext::Write(root), __LINE__)) {
        return;
    }
    videosdk_cmd_info ev = cmd;
    ev.nCmd = sdkevent::kConnState;
    ev.pText = text.Get();
    ev.nTextLen = text.Length();
    ev.nSource = 3;
    ev.nReplyKind = 3;
    PumpCmdMessage(&ev, ev.pText, 3, sdkevent::kDataLocal);
}

// Reports a failed media login in the shape of a DOWNLOADSTATE report with STATE 0; ERRORCODE is
// included only for codes IsRefusal accepts. It goes straight to PumpCmdMessage, so DownloadState
// never sees it and no restart is tried.
void CUiGroupIn3::EventMediaLoginError(const videosdk_cmd_info& cmd, uint32_t code) {
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "DOWNLOADSTATE";
    Json::Value& state = root["DOWNLOADSTATE"];
    if (sdkcode::IsRefusal(code)) {
        state["ERRORCODE"] = static_cast<Json::UInt>(code);
    }
    state["STATE"] = 0;
    pooltext::Block text("UiGroupIn3", "CUiGroupIn3::EventMediaLoginError");
    if (!text.Assign(jsontext::Write(root), __LINE__)) {
        return;
    }
    videosdk_cmd_info ev = cmd;
    ev.nCmd = sdkevent::kDownloadState;
    ev.pText = text.Get();
    ev.nTextLen = text.Length();
    PumpCmdMessage(&ev, ev.pText, 3, sdkevent::kDataLocal);
}

// Sends the answer to cmd as a fixed-size text: the code as a signed decimal and as eight hex
// digits, plus the stage pos. For code 0x80000001 at pos 2 the text is
// {"ERRORVALUE":-2147483647,"ERRORVALUEH":"80000001","POS":2}, well inside the 128-byte buffer.
void CUiGroupIn3::EventError(const videosdk_cmd_info& cmd, uint32_t code, int32_t pos) {
    char text[128];
    const int n = std::snprintf(text, sizeof text, "{\"%s\":%d,\"%sH\":\"%08X\",\"POS\":%d}", "ERRORVALUE",
                                static_cast<int32_t>(code), "ERRORVALUE", code, pos);
    videosdk_cmd_info ev = cmd;
    ev.nCmd = cmd.nCmd + sdkevent::kAnswerOffset;
    ev.pText = text;
    ev.nTextLen = n;
    PumpCmdMessage(&ev, text, 0, sdkevent::kDataServer);
}
