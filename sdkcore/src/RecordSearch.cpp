/*
 * Splits a calendar or time-bar record search into sub-requests and merges their answers into one
 * JSON object. SplitCalendar and SplitTimeBar expand the request's bit masks, and ReadCalendarSub
 * and ReadTimeBarSub recover the sub-request from a text that was sent. Each answer is passed with
 * its sub-request to AddCalendarAnswer or AddTimeBarAnswer, which count it, merge it into m_Merged
 * and return true once m_nCount answers have arrived. ERRORCODE comes from the first counted
 * answer, and any later successful answer sets it to 0.
 */
#include "RecordSearch.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "JsonText.h"

namespace {

constexpr int kRecordTypes = 6;
constexpr int kChannels = 16;

// n starts at 0 and the success of MemberInt32 is ignored, so a member that cannot be read gives
// 0.
int32_t IntOr0(const Json::Value& v, const char* key) {
    int32_t n = 0;
    jsontext::MemberInt32(v, key, &n);
    return n;
}

// "DATE" is a text of digits; an integer is taken as it is.
bool DateOf(const Json::Value& element, int32_t* date) {
    // A missing DATE fails, so that day is skipped by the merge.
    const Json::Value* d = jsontext::Member(element, "DATE");
    if (d == nullptr) {
        return false;
    }
    // strtol reads the leading digits: "123abc" gives 123, and a text with no digits gives 0.
    if (d->isString()) {
        *date = static_cast<int32_t>(std::strtol(d->asCString(), nullptr, 10));
        return true;
    }
    return jsontext::ToInt32(*d, date);
}

// Type 0 uses RESALARM for mode 1 and RESULT for mode 0, types 1 and 2 also use RESULT, and types
// 3 to 5 use RESULT3 to RESULT5. Sub-requests that share RESULT write the same member of a date,
// and the answer merged last holds it.
const char* CalendarKey(CRecordSearch::SubRequest sub, char* buffer, size_t size) {
    if (sub.nType == 0) {
        return sub.nModeOrChannel == 1 ? "RESALARM" : "RESULT";
    }
    if (sub.nType <= 2) {
        return "RESULT";
    }
    std::snprintf(buffer, size, "%s%d", "RESULT", sub.nType);
    return buffer;
}

}  // namespace

// Bits above 5 are ignored. Example: RECORDTYPE 5 (bits 0 and 2) with SEARCHMODE 3 gives {0,0},
// {0,1} and {2,0}. Type 0 with SEARCHMODE 0 gives no sub-request.
std::vector<CRecordSearch::SubRequest> CRecordSearch::SplitCalendar(const Json::Value& request) {
    const int32_t types = IntOr0(request, "RECORDTYPE");
    const int32_t modes = IntOr0(request, "SEARCHMODE");
    std::vector<SubRequest> subs;
    for (int t = 0; t < kRecordTypes; ++t) {
        if ((types & (1 << t)) == 0) {
            continue;
        }
        if (t == 0) {
            if (modes & 1) {
                subs.push_back({0, 0});
            }
            if (modes & 2) {
                subs.push_back({0, 1});
            }
        } else {
            subs.push_back({t, 0});
        }
    }
    return subs;
}

std::vector<CRecordSearch::SubRequest> CRecordSearch::SplitTimeBar(const Json::Value& request) {
    const int32_t types = IntOr0(request, "RECORDTYPE");
    const uint32_t channels = static_cast<uint32_t>(IntOr0(request, "CHANNEL"));
    // Example: CHANNEL 5 with RECORDTYPE 2 gives {1,1} and {1,3}, while CHANNEL 0x1FF has a full
    // low byte and gives the single {1,0}. Bits 16 and up never become channels.
    const bool all = channels == 0 || (channels & 0xFFu) == 0xFFu;
    std::vector<SubRequest> subs;
    for (int t = 0; t < kRecordTypes; ++t) {
        if ((types & (1 << t)) == 0) {
            continue;
        }
        if (all) {
            subs.push_back({t, 0});
            continue;
        }
        for (int k = 0; k < kChannels; ++k) {
            if (channels & (1u << k)) {
                subs.push_back({t, k + 1});
            }
        }
    }
    return subs;
}

CRecordSearch::SubRequest CRecordSearch::ReadCalendarSub(const Json::Value& text) {
    return SubRequest{IntOr0(text, "RECORDTYPE"), IntOr0(text, "SEARCHMODE")};
}

CRecordSearch::SubRequest CRecordSearch::ReadTimeBarSub(const Json::Value& text) {
    return SubRequest{IntOr0(text, "RECORDTYPE"), IntOr0(text, "CHANNEL")};
}

// Every call counts, even for a null or non-object answer, so failed sub-requests still bring the
// search to completion.
bool CRecordSearch::AddCalendarAnswer(const Json::Value* answer, SubRequest sub) {
    ++m_nAnswered;
    if (answer != nullptr && answer->isObject()) {
        if (m_nAnswered == 1) {
            if (const Json::Value* e = jsontext::Member(*answer, "ERRORCODE")) {
                m_Merged["ERRORCODE"] = *e;
            }
            if (const Json::Value* v = jsontext::Member(*answer, "VEHICLEID")) {
                m_Merged["VEHICLEID"] = *v;
            }
        }
        int32_t error = -1;
        if (jsontext::MemberInt32(*answer, "ERRORCODE", &error) && error == 0) {
            m_Merged["ERRORCODE"] = 0;
            const Json::Value* days = jsontext::Member(*answer, "CALENDARS");
            if (days != nullptr && days->isArray()) {
                Json::Value& merged = m_Merged["CALENDARS"];
                if (!merged.isArray()) {
                    merged = Json::Value(Json::arrayValue);
                }
                char keyBuffer[32];
                const char* key = CalendarKey(sub, keyBuffer, sizeof keyBuffer);
                // Days are merged by DATE. A day already in the merged array gets only this
                // sub-request's key, and a new date is appended; each day is matched by a linear
                // scan of the merged array.
                for (const Json::Value& day : *days) {
                    int32_t date = 0;
                    if (!day.isObject() || !DateOf(day, &date)) {
                        continue;
                    }
                    Json::Value* slot = nullptr;
                    for (Json::Value& m : merged) {
                        int32_t d = 0;
                        if (DateOf(m, &d) && d == date) {
                            slot = &m;
                            break;
                        }
                    }
                    if (slot == nullptr) {
                        slot = &merged.append(Json::Value(Json::objectValue));
                    }
                    (*slot)["DATE"] = date;
                    // A day without RESULT stores null under the key, so the key is still present
                    // for that date.
                    const Json::Value* result = jsontext::Member(day, "RESULT");
                    (*slot)[key] = result ? *result : Json::Value();
                }
            }
        }
    }
    return m_nAnswered >= m_nCount;
}

bool CRecordSearch::AddTimeBarAnswer(const Json::Value* answer, SubRequest sub) {
    ++m_nAnswered;
    if (answer != nullptr && answer->isObject()) {
        if (const Json::Value* v = jsontext::Member(*answer, "VEHICLEID")) {
            m_Merged["VEHICLEID"] = *v;
        }
        if (m_nAnswered == 1) {
            if (const Json::Value* e = jsontext::Member(*answer, "ERRORCODE")) {
                m_Merged["ERRORCODE"] = *e;
            }
        }
        int32_t error = -1;
        if (jsontext::MemberInt32(*answer, "ERRORCODE", &error) && error == 0) {
            m_Merged["ERRORCODE"] = 0;
            // Any successful answer creates TIMESEGLIST, even when it has no segments, so a merged
            // success always carries the array.
            Json::Value& merged = m_Merged["TIMESEGLIST"];
            if (!merged.isArray()) {
                merged = Json::Value(Json::arrayValue);
            }
            const Json::Value* segments = jsontext::Member(*answer, "TIMESEGLIST");
            if (segments != nullptr && segments->isArray()) {
                for (const Json::Value& s : *segments) {
                    Json::Value copy = s;
                    if (copy.isObject()) {
                        // Each segment is tagged with its sub-request's record type, replacing any
                        // DATATYPE the server sent. Non-object entries are appended untagged.
                        copy["DATATYPE"] = sub.nType;
                    }
                    merged.append(copy);
                }
            }
        }
    }
    return m_nAnswered >= m_nCount;
}
