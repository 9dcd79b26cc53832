// One running record search of a group: the search is split into sub-requests
// to the media server, and their answers are merged into the one answer the
// host receives.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <vector>

class CRecordSearch {
public:
    // Record type and, for a calendar, the search mode; for a time bar the channel (0: all).
    struct SubRequest {
        int32_t nType = 0;
        int32_t nModeOrChannel = 0;
    };

    // Sub-requests of a calendar search: each record type bit of "RECORDTYPE"
    // (0..5); type 0 once per "SEARCHMODE" bit (0, 1).
    static std::vector<SubRequest> SplitCalendar(const Json::Value& request);
    // Sub-requests of a time-bar search: each record type bit times each channel
    // bit of "CHANNEL" (1..16), or channel 0 when the mask is 0 or its low byte 0xFF.
    static std::vector<SubRequest> SplitTimeBar(const Json::Value& request);
    // The sub-request a sent text describes.
    static SubRequest ReadCalendarSub(const Json::Value& text);
    static SubRequest ReadTimeBarSub(const Json::Value& text);

    CRecordSearch() = default;
    CRecordSearch(int32_t count, int32_t transNo, int64_t startSeconds)
        : m_nCount(count), m_nTransNo(transNo), m_nStartSeconds(startSeconds) {}

    // Counts one answer (null: not JSON) and merges it; true once every sub-request answered.
    bool AddCalendarAnswer(const Json::Value* answer, SubRequest sub);
    bool AddTimeBarAnswer(const Json::Value* answer, SubRequest sub);

    int32_t Count() const { return m_nCount; }
    int32_t Answered() const { return m_nAnswered; }
    int32_t TransNo() const { return m_nTransNo; }
    int64_t StartSeconds() const { return m_nStartSeconds; }
    const Json::Value& Merged() const { return m_Merged; }

private:
    int32_t m_nCount = 0;
    int32_t m_nAnswered = 0;
    int32_t m_nTransNo = 0;
    int64_t m_nStartSeconds = 0;
    Json::Value m_Merged{Json::objectValue};
};
