/*
 * Answers the three record searches from the library's recordings of one vehicle. Answer looks up
 * the request type in a fixed table that gives the answer type and a handler, reads VEHICLEID,
 * runs the handler, and merges the object the handler returns into the answer's PARAM with
 * ERRORCODE 0. A parameter problem takes precedence over an unknown vehicle. The file search also
 * estimates file sizes from the configured content's byte rate, which it computes at most once per
 * request and only when a file matches.
 */
#include "SearchService.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "ParamReader.h"
#include "VideoClip.h"
#include "Wire.h"

namespace mediasim {

namespace {

// Mask with one bit per record type, bits 0 through kMaxRecordType; with kMaxRecordType 2 it would
// be 0b111 = 7. The file search reads RECORDTYPE as such a mask, while the other searches take a
// single type.
constexpr int64_t kAllRecordTypes = (int64_t(1) << (kMaxRecordType + 1)) - 1;
// Calendar searches name a year; the library's days lie in these.
constexpr int64_t kFirstYear = 1970;
// YEAR is accepted only in this range, so MonthStart is given only years that timegm handles.
constexpr int64_t kLastYear = 2099;
// When the content cannot be had: about 512 kbit/s.
constexpr int64_t kFallbackBytesPerSecond = 64000;

// "YYYYMMDD" of the UTC day of t.
std::string DateText(int64_t t) {
    // gmtime_r gives the calendar day in UTC, whatever the process's time zone, and it does not
    // touch shared static state.
    const time_t tt = time_t(t);
    tm u{};
    gmtime_r(&tt, &u);
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
    return text;
}

// "hhmmss" of the UTC time of day of t.
std::string ClockText(int64_t t) {
    // Seconds since the day start that DayOf gives; for t = that start + 3725 the text is
    // "010205".
    const int64_t s = t - DayOf(t);
    char text[48];
    std::snprintf(text, sizeof text, "%02d%02d%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
    return text;
}

// Midnight UTC on the first of the month. Calendar never passes month 13: for December it asks for
// January of the next year.
int64_t MonthStart(int64_t year, int64_t month) {
    tm u{};
    u.tm_year = int(year - 1900);
    u.tm_mon = int(month - 1);
    u.tm_mday = 1;
    return int64_t(timegm(&u));
}

// STARTTIME and ENDTIME: the range asked for, each end optional.
bool ReadRange(ParamReader& r, Span& range) {
    // When an end is absent the range stays open on that side; equal ends are allowed, which makes
    // a one-second range.
    range = {0, INT64_MAX};
    r.Int("STARTTIME", 0, INT64_MAX, range.start);
    r.Int("ENDTIME", 0, INT64_MAX, range.end);
    if (r.ok() && range.end < range.start) {
        r.Fail("\"ENDTIME\" " + std::to_string(range.end) + " lies before \"STARTTIME\" " +
               std::to_string(range.start));
    }
    return r.ok();
}

}  // namespace

const SearchService::Kind* SearchService::FindKind(uint32_t type) {
    // The table lives for the whole program, so the returned pointer stays valid; a type not in it
    // gives nullptr.
    static const Kind kKinds[] = {
        {kTypeCalendarSearch, 4, &SearchService::Calendar},
        {kTypeFileSearch, 5, &SearchService::Files},
        {kTypeTimeBarSearch, 6, &SearchService::TimeBar},
    };
    for (const Kind& k : kKinds) {
        if (k.request == type) {
            return &k;
        }
    }
    return nullptr;
}

bool SearchService::Handles(uint32_t type) { return FindKind(type) != nullptr; }

// For an unknown type the answer keeps type 0, a null PARAM and an empty problem.
SearchAnswer SearchService::Answer(uint32_t type, const Json::Value& param) const {
    SearchAnswer out;
    const Kind* kind = FindKind(type);
    if (kind == nullptr) {
        return out;
    }
    out.type = kind->answer;
    out.param = Json::Value(Json::objectValue);
    ParamReader r(param);
    int64_t vehicle = -1;
    // A VEHICLEID that was read is echoed in every answer, including refusals.
    const bool haveVehicle = r.Int("VEHICLEID", INT64_MIN, INT64_MAX, vehicle, true);
    if (haveVehicle) {
        out.param["VEHICLEID"] = Json::Int64(vehicle);
    }
    Json::Value list;
    if (r.ok()) {
        // Calls the member handler through the table's pointer; it runs only when VEHICLEID was
        // read without a problem.
        list = (this->*(kind->handler))(param, vehicle, out.problem);
    } else {
        out.problem = r.problem();
    }
    // A bad parameter is answered with kErrorBadParameter before the vehicle is checked, so a bad
    // request about an unknown vehicle still gets that code.
    if (!out.problem.empty()) {
        out.param["ERRORCODE"] = Json::Int64(kErrorBadParameter);
        return out;
    }
    if (!library_.HasVehicle(vehicle)) {
        out.problem = "vehicle " + std::to_string(vehicle) + " is not in the library";
        out.param["ERRORCODE"] = Json::Int64(kErrorNoVehicle);
        return out;
    }
    out.param["ERRORCODE"] = 0;
    // The handler returns an object with its list as the single member, for example CALENDARS, and
    // that member is copied beside ERRORCODE and VEHICLEID.
    for (const std::string& name : list.getMemberNames()) {
        out.param[name] = list[name];
    }
    return out;
}

// One element per UTC day with a matching recording: "RESULT" is the mask of
// the channels that have one.
Json::Value SearchService::Calendar(const Json::Value& param, int64_t vehicle, std::string& problem) const {
    ParamReader r(param);
    int64_t type = 0;
    int64_t mode = 0;
    int64_t year = 0;
    int64_t month = 0;
    int64_t channels = 0;
    r.Int("RECORDTYPE", 0, kMaxRecordType, type, true);
    r.Int("SEARCHMODE", 0, 1, mode);
    const bool haveYear = r.Int("YEAR", kFirstYear, kLastYear, year);
    const bool haveMonth = r.Int("MONTH", 1, 12, month);
    r.Int("CHANNEL", 0, kAllChannelBits, channels);
    // A MONTH given without a YEAR is refused rather than ignored.
    if (r.ok() && haveMonth && !haveYear) {
        r.Fail("\"MONTH\" without \"YEAR\"");
    }
    if (!r.ok()) {
        problem = r.problem();
        return Json::Value();
    }
    // CHANNEL 0 or absent means all channels.
    if (channels == 0) {
        channels = kAllChannelBits;
    }
    Span days{INT64_MIN, INT64_MAX};
    if (haveYear) {
        // The day window covers the month or the whole year; for MONTH 12 its end is one second
        // before January 1 of the next year, and without YEAR every day counts.
        days.start = haveMonth ? MonthStart(year, month) : MonthStart(year, 1);
        days.end = (haveMonth ? (month == 12 ? MonthStart(year + 1, 1) : MonthStart(year, month + 1))
                              : MonthStart(year + 1, 1)) -
                   1;
    }
    // SEARCHMODE 1 narrows type 0 to alarm recordings; for other types it has no effect.
    const bool alarmOnly = type == 0 && mode == 1;
    std::map<int64_t, int64_t> masks;  // day -> channel bits
    for (const Recording& rec : library_.Recordings(vehicle)) {
        // Channel n is bit n-1, so channel 3 is 0b100 = 4.
        const int64_t bit = int64_t(1) << (rec.channel - 1);
        if (rec.type != type || (alarmOnly && !rec.alarm) || (channels & bit) == 0) {
            continue;
        }
        // Each day from the day of the start while that day starts at or before the end: a
        // recording that runs past midnight marks both days.
        for (int64_t day = DayOf(rec.start); day <= rec.end; day += kDaySeconds) {
            if (day >= days.start && day <= days.end) {
                masks[day] |= bit;
            }
        }
    }
    Json::Value out;
    out["CALENDARS"] = Json::Value(Json::arrayValue);
    // The map keeps the days ascending, so CALENDARS is in date order.
    for (const auto& [day, mask] : masks) {
        Json::Value e;
        e["DATE"] = DateText(day);
        e["RESULT"] = Json::Int64(mask);
        out["CALENDARS"].append(e);
    }
    return out;
}

// The matching segments clipped to the range, by channel, then start.
Json::Value SearchService::TimeBar(const Json::Value& param, int64_t vehicle, std::string& problem) const {
    ParamReader r(param);
    int64_t type = 0;
    int64_t channel = 0;
    Span range;
    r.Int("RECORDTYPE", 0, kMaxRecordType, type, true);
    r.Int("CHANNEL", 0, kMaxChannel, channel);
    if (!ReadRange(r, range)) {
        problem = r.problem();
        return Json::Value();
    }
    Json::Value out;
    out["TIMESEGLIST"] = Json::Value(Json::arrayValue);
    for (const Recording& rec : library_.Recordings(vehicle)) {
        // A segment is kept when it overlaps the range at all; CHANNEL 0 means every channel.
        if (rec.type != type || (channel != 0 && rec.channel != channel) || rec.end < range.start ||
            rec.start > range.end) {
            continue;
        }
        Json::Value e;
        e["CHANNEL"] = Json::Int64(rec.channel);
        // Only the reported times are clipped to the range; LOCATION is passed as recorded.
        e["STARTTIME"] = Json::Int64(std::max(rec.start, range.start));
        e["ENDTIME"] = Json::Int64(std::min(rec.end, range.end));
        e["LOCATION"] = Json::Int64(rec.location);
        out["TIMESEGLIST"].append(e);
    }
    return out;
}

// One file per matching segment, whole, under a name made of its vehicle,
// day, channel, type and times.
Json::Value SearchService::Files(const Json::Value& param, int64_t vehicle, std::string& problem) const {
    ParamReader r(param);
    int64_t channel = 0;
    int64_t types = 0;
    Span range;
    r.Int("CHANNEL", 0, kMaxChannel, channel);
    r.Int("RECORDTYPE", 0, kAllRecordTypes, types);
    if (!ReadRange(r, range)) {
        problem = r.problem();
        return Json::Value();
    }
    if (types == 0) {
        types = kAllRecordTypes;
    }
    Json::Value out;
    out["FILELIST"] = Json::Value(Json::arrayValue);
    int64_t perSecond = -1;
    for (const Recording& rec : library_.Recordings(vehicle)) {
        // Record type t is bit 1 << t of the mask, so type 0 is bit 1 and type 2 is bit 4.
        if ((types & (int64_t(1) << rec.type)) == 0 || (channel != 0 && rec.channel != channel) ||
            rec.end < range.start || rec.start > range.end) {
            continue;
        }
        // The clip is loaded only when a file first matches, and once per search.
        if (perSecond < 0) {
            perSecond = BytesPerSecond();
        }
        char name[128];
        // For example vehicle 7, channel 2, type 1 gives
        // "/record/7/<YYYYMMDD>/ch02_t1_<hhmmss>-<hhmmss>.264"; the date is the start's UTC day.
        std::snprintf(name, sizeof name, "/record/%lld/%s/ch%02lld_t%lld_%s-%s.264", static_cast<long long>(vehicle),
                      DateText(rec.start).c_str(), static_cast<long long>(rec.channel),
                      static_cast<long long>(rec.type), ClockText(rec.start).c_str(), ClockText(rec.end).c_str());
        Json::Value e;
        e["FILENAME"] = name;
        e["CHANNEL"] = Json::Int64(rec.channel);
        e["RECORDTYPE"] = Json::Int64(rec.type);
        e["STARTTIME"] = Json::Int64(rec.start);
        e["ENDTIME"] = Json::Int64(rec.end);
        // The end second is included: a segment from 10 to 19 counts 10 seconds, which at the
        // fallback rate is 640000 bytes.
        e["FILESIZE"] = Json::Int64((rec.end - rec.start + 1) * perSecond);
        out["FILELIST"].append(e);
    }
    return out;
}

// The content's average rate: the video clip of channel 1 at its frame rate,
// and the audio frames.
int64_t SearchService::BytesPerSecond() const {
    std::string error;
    const std::shared_ptr<const VideoClip> clip = GetVideoClip(stream_, 0, error);
    if (!clip || clip->frames.empty()) {
        return kFallbackBytesPerSecond;
    }
    int64_t bytes = 0;
    for (const VideoFrame& f : clip->frames) {
        bytes += int64_t(f.data.size());
    }
    // Mean frame size times the frame rate; 250 frames of 2500000 bytes in all at fps 25 give
    // 250000 bytes per second.
    int64_t rate = bytes * stream_.fps / int64_t(clip->frames.size());
    if (!stream_.audio.file.empty()) {
        rate += stream_.audio.frameBytes * stream_.audio.perSecond;
    }
    return rate;
}

}  // namespace mediasim
