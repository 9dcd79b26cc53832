// Record searches of a group: calendar and time-bar searches are split into
// sub-requests whose answers are merged into one; a file search goes out whole.
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "JsonText.h"
#include "PoolText.h"
#include "Qlix3App.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "mediacom/MediaComManager.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"

namespace {

// Same origin tag as the local commands, so both files' pool blocks are listed together.
constexpr const char* kSendOrigin = "UiGroupIn3.sendnetcmd3";

// Whole seconds of the millisecond tick; used for a search's start and for the elapsed "space" in
// the debug output.
int64_t TickSeconds() { return static_cast<int64_t>(platform::GetTickCount() / 1000u); }

}  // namespace

int32_t CUiGroupIn3::SearchCount() {
    CMyGuard guard(m_SearchMutex);
    guard.Lock();
    return static_cast<int32_t>(m_Searches.size());
}

// A calendar search: CRecordSearch splits the request; a text that is not a JSON object is
// reported with event code 4.
uint32_t CUiGroupIn3::StartSearchCal(videosdk_cmd_info* cmd) {
    Json::Value request;
    if (!jsontext::Parse(cmd->pText, &request) || !request.isObject()) {
        EventError(*cmd, sdkcode::kNoSuchObject, 4);
        return sdkcode::kNoSuchObject;
    }
    return SendSubRequests(cmd, CRecordSearch::SplitCalendar(request), false);
}

// A time-bar search, split the same way; a bad text is reported with event code 8.
uint32_t CUiGroupIn3::StartSearchFtm(videosdk_cmd_info* cmd) {
    Json::Value request;
    if (!jsontext::Parse(cmd->pText, &request) || !request.isObject()) {
        EventError(*cmd, sdkcode::kNoSuchObject, 8);
        return sdkcode::kNoSuchObject;
    }
    return SendSubRequests(cmd, CRecordSearch::SplitTimeBar(request), true);
}

// Registers the merged search under the host's number, then sends each sub-request as its own
// history entry; any failure undoes everything already sent.
uint32_t CUiGroupIn3::SendSubRequests(videosdk_cmd_info* cmd, const std::vector<CRecordSearch::SubRequest>& subs,
                                      bool timeBar) {
    // A request that splits into nothing is refused before any search is registered.
    if (subs.empty()) {
        EventError(*cmd, sdkcode::kNoSuchObject, 5);
        return sdkcode::kNoSuchObject;
    }
    const int64_t start = TickSeconds();
    {
        CMyGuard guard(m_SearchMutex);
        // A failed lock returns before anything is registered, and no error event is raised.
        if (guard.Lock() != 0) {
            return sdkcode::kNotAvailable;
        }
        // The count is the number of answers needed; a search already under the same number is
        // replaced.
        m_Searches[cmd->nTransNo] = CRecordSearch(static_cast<int32_t>(subs.size()), cmd->nTransNo, start);
    }
    platform::DebugPrintfW(timeBar ? L"start timebar search at tick(ms) %d, taskcount=%d transno=%d.\n"
                                   : L"start calendar search at tick(ms) %d, taskcount=%d transno=%d.\n",
                           static_cast<int>(start), static_cast<int>(subs.size()), cmd->nTransNo);

    // Parsed once; each pass overwrites only RECORDTYPE and the second member, so every other
    // member reaches every sub-request unchanged.
    Json::Value request;
    jsontext::Parse(cmd->pText, &request);
    // Time-bar sub-requests differ by channel, calendar ones by search mode.
    const char* second = timeBar ? "CHANNEL" : "SEARCHMODE";
    const char* function = timeBar ? "CUiGroupIn3::StartSearchFtm" : "CUiGroupIn3::StartSearchCal";
    std::vector<int32_t> sent;
    for (const CRecordSearch::SubRequest& sub : subs) {
        request["RECORDTYPE"] = sub.nType;
        request[second] = sub.nModeOrChannel;
        const std::string text = jsontext::Write(request);
        CmdHistoryEntry entry;
        entry.nTime = static_cast<int64_t>(std::time(nullptr));
        entry.cmd = *cmd;
        // The pooled copy belongs to the history entry once it is stored; if storing fails it is
        // freed here.
        entry.cmd.pText = pooltext::Copy(text, kSendOrigin, function, __LINE__);
        entry.cmd.nTextLen = static_cast<int32_t>(text.size());
        entry.cmd.nGroupId = m_nId;
        uint32_t rc = sdkcode::kNoMemory;
        if (entry.cmd.pText) {
            // Its own number, mapped to the search's.
            TheApp().FixToSdk(&entry.cmd);
            // In the history before it goes out: the answer may come at once.
            if (!StoreHistoryEntry(entry)) {
                pooltext::Free(entry.cmd.pText, kSendOrigin, function, __LINE__);
                rc = sdkcode::kDuplicate;
            } else {
                rc = theMediaManager.SendMsgToSvr(&entry.cmd);
                if (rc != sdkcode::kOk) {
                    // A send that fails removes its entry again, so it is not left waiting for an
                    // answer.
                    CheckCommandByTransNo(entry.cmd.nTransNo);
                }
            }
        }
        if (rc != sdkcode::kOk) {
            // The merged answer can never be complete: the search ends here, and
            // answers of what was sent find no entry and go no further.
            for (int32_t n : sent) {
                CheckCommandByTransNo(n);
            }
            {
                CMyGuard guard(m_SearchMutex);
                guard.Lock();
                m_Searches.erase(cmd->nTransNo);
            }
            EventError(*cmd, rc, timeBar ? 9 : 6);
            return rc;
        }
        // The number recorded is the one FixToSdk gave, so the unwinding above removes the right
        // entries.
        sent.push_back(entry.cmd.nTransNo);
    }
    return sdkcode::kOk;
}

// A file search is not split: its text is copied into the history, and the caller's command goes
// out as it is.
uint32_t CUiGroupIn3::StartSearchFile(videosdk_cmd_info* cmd) {
    CmdHistoryEntry entry;
    entry.nTime = static_cast<int64_t>(std::time(nullptr));
    entry.cmd = *cmd;
    // A null text is copied with length 0.
    entry.cmd.pText = pooltext::Copy(cmd->pText, cmd->pText ? std::strlen(cmd->pText) : 0, kSendOrigin,
                                     "CUiGroupIn3::StartSearchFile", __LINE__);
    if (!entry.cmd.pText) {
        return sdkcode::kNoMemory;
    }
    if (!StoreHistoryEntry(entry)) {
        pooltext::Free(entry.cmd.pText, kSendOrigin, "CUiGroupIn3::StartSearchFile", __LINE__);
        // A duplicate number is refused with event code 7, the same code a failed send reports.
        EventError(*cmd, sdkcode::kDuplicate, 7);
        return sdkcode::kDuplicate;
    }
    const uint32_t rc = theMediaManager.SendMsgToSvr(cmd);
    if (rc != sdkcode::kOk) {
        CheckCommandByTransNo(cmd->nTransNo);
        EventError(*cmd, rc, 7);
    }
    return rc;
}

// Handles the answer to one sub-request; *consumed is set to true before any check, so it stays
// true on every return.
uint32_t CUiGroupIn3::ProcessSearchAnswer(videosdk_cmd_info* event, bool* consumed) {
    *consumed = true;
    CmdHistoryEntry sub;
    std::string subText;
    const int32_t subNo = event->nTransNo;
    // Only a search's own sub-request is taken: a stray number must not end a stream.
    CmdHistoryEntry peek;
    // An answer with nCmd 6 belongs to a time-bar sub-request (0xF006); any other answer is
    // checked against the calendar request (0xF004).
    const int32_t request = event->nCmd == 6 ? 0xF006 : 0xF004;
    // Peeks first and takes second, so an entry whose command code does not match stays in the
    // history.
    if (!GetHistoryEntry(subNo, &peek, nullptr) || peek.cmd.nCmd != request ||
        !TakeHistoryEntry(subNo, &sub, &subText)) {
        return sdkcode::kNoTask;
    }
    platform::DebugPrintfA("remove command, transno=%d at CheckCommandByTransNo().\n", subNo);
    TheApp().FixToHost(event, m_nId);
    const bool timeBar = event->nCmd == 6;

    Json::Value subRequest;
    jsontext::Parse(subText.c_str(), &subRequest);
    const CRecordSearch::SubRequest which =
        timeBar ? CRecordSearch::ReadTimeBarSub(subRequest) : CRecordSearch::ReadCalendarSub(subRequest);
    Json::Value answer;
    // An answer that is not JSON is passed on as null rather than skipped, and CRecordSearch
    // decides what it adds.
    const bool isJson = jsontext::Parse(event->pText, &answer);

    std::string merged;
    // Read after FixToHost, and this is the number looked up in m_Searches and put on the merged
    // answer.
    int32_t searchNo = event->nTransNo;
    int64_t space = 0;
    {
        CMyGuard guard(m_SearchMutex);
        guard.Lock();
        auto it = m_Searches.find(searchNo);
        if (it == m_Searches.end()) {
            // The search ended (a sub-request could not be sent): a part of an
            // answer must not reach the host as if it were the whole.
            platform::DebugPrintfA("an answer for the ended search transno=%d is dropped.\n", searchNo);
            return sdkcode::kNoTask;
        }
        CRecordSearch& search = it->second;
        const int64_t now = TickSeconds();
        space = now - search.StartSeconds();
        const bool done = timeBar ? search.AddTimeBarAnswer(isJson ? &answer : nullptr, which)
                                  : search.AddCalendarAnswer(isJson ? &answer : nullptr, which);
        const std::wstring head =
            timeBar ? L"get about video search result at tick(ms) %d, space=%d, task=%d/%d, transno=%d.result="
                    : L"get about cald search result at tick(ms) %d, space=%d, task=%d/%d, transno=%d.result=";
        platform::DebugPrintfW(head.c_str(), static_cast<int>(now), static_cast<int>(space), search.Answered(),
                               search.Count(), searchNo);
        platform::DebugPrintfA("%s\n", event->pText ? event->pText : "");
        // Until every part has arrived the answer is only kept in the search, and nothing reaches
        // the host.
        if (!done) {
            return sdkcode::kOk;
        }
        // Merging and erasing happen under the same lock, so only one answer can complete a search
        // and send it.
        merged = jsontext::Write(search.Merged());
        m_Searches.erase(it);
    }
    platform::DebugPrintfW(L"end about video search at tick(ms) %d, space=%d, transno=%d.\n",
                           static_cast<int>(TickSeconds()), static_cast<int>(space), searchNo);
    // The merged text is copied into a pool block after the lock is released.
    pooltext::Block text("UiGroupIn3", "CUiGroupIn3::ProcessSearchAnswer");
    if (!text.Assign(merged, __LINE__)) {
        return sdkcode::kNoMemory;
    }
    videosdk_cmd_info out = *event;
    // The merged answer goes out under the search's number, with every other field taken from the
    // last answer.
    out.nTransNo = searchNo;
    out.pText = text.Get();
    out.nTextLen = text.Length();
    out.nReplyKind = 3;
    return PumpCmdMessage(&out, out.pText, 0, sdkevent::kDataServer);
}
