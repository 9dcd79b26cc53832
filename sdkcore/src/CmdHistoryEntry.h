// One running live, talk or remote-file request of a group, or one unanswered
// search request, kept in the group's command history under its SDK number.
#pragma once

#include <cstdint>

#include "sdkrecords.h"

class CMediaDataHandler;

struct CmdHistoryEntry {
    static constexpr int kMaxWindows = 16;

    int64_t nTime = 0;               // seconds since 1970: made or last retried
    videosdk_cmd_info cmd{};         // the request; its text is a pool block the entry owns
    uint32_t nReserved = 0;
    uint8_t bInProgress = 0;         // a media login for the entry is running
    uint8_t bSaveToFile = 0;         // a download; also sets the retry limit
    CMediaDataHandler* pHandler = nullptr;
    int32_t nStreamId = -1;          // media connection of the stream, -1 when none
    int32_t nWindows[kMaxWindows] = {};  // the windows showing the stream, 0-terminated
    int16_t nResendDelay = -1;       // ms; 0 or below: no resend scheduled
    uint8_t nRetryCount = 0;
    uint8_t nNextTry = 0;            // restarts of a failed download
    uint32_t nFailTick = 0;          // tick of the last failed attempt
    uint32_t nScheduleTick = 0;
};
