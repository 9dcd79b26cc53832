/*
 * Reads the parameters of a playback or download request: vehicle, channel selection, time window
 * and segment list. It then turns each wanted segment into the pieces of recording the library
 * covers. Read first checks the parameters, then whether the vehicle is known, then whether
 * anything was found, and reports the first failure with its code. From later trims the stored
 * pieces to start at a given time.
 */
#include "PlaybackRequest.h"

#include <algorithm>

#include "ParamReader.h"

namespace mediasim {

namespace {

// "VIDEOTYPE" of a download; any other value is a playback.
constexpr int64_t kVideoTypeDownload = 2;
// More segments than a client asks for at once; a register with more is refused.
constexpr Json::ArrayIndex kMaxAsked = 4096;

}  // namespace

// Checks only that VEHICLEID is there and is an integer.
bool PlaybackRequest::NamesVehicle(const Json::Value& param) {
    return param.isObject() && param.isMember("VEHICLEID") && param["VEHICLEID"].isInt64();
}

bool PlaybackRequest::Read(const Json::Value& param, const Library& library, int64_t& code, std::string& problem) {
    ParamReader r(param);
    // Defaults: without MULPLAY a single channel; a missing STARTTIME or ENDTIME leaves the window
    // open at 0 or INT64_MAX.
    int64_t mul = 0;
    int64_t channel = 0;
    int64_t start = 0;
    int64_t end = INT64_MAX;
    // Reading goes on after a failure, but only the first problem is kept.
    r.Int("VEHICLEID", INT64_MIN, INT64_MAX, vehicle_, true);
    r.Int("MULPLAY", 0, 1, mul);
    multi_ = mul == 1;
    // One channel number, or with MULPLAY a mask of channels (bit 0 = channel 1).
    r.Int("CHANNEL", 1, multi_ ? kAllChannelBits : kMaxChannel, channel, true);
    r.Int("STARTTIME", 0, INT64_MAX, start);
    r.Int("ENDTIME", 0, INT64_MAX, end);
    // Compared only when every read succeeded, since a failed read leaves a default in place.
    if (r.ok() && end < start) {
        r.Fail("\"ENDTIME\" " + std::to_string(end) + " lies before \"STARTTIME\" " + std::to_string(start));
    }
    // Read even when other members are bad; a missing or non-integer VIDEOTYPE means playback.
    download_ = param.isObject() && param["VIDEOTYPE"].isInt64() && param["VIDEOTYPE"].asInt64() == kVideoTypeDownload;

    struct Asked {
        int64_t channel;
        int64_t start;
        int64_t end;
    };
    std::vector<Asked> asked;
    if (r.ok()) {
        const Json::Value& list = param["TIMESEGLIST"];
        if (!list.isArray()) {
            r.Fail("\"TIMESEGLIST\" is missing or not an array");
        } else if (list.size() > kMaxAsked) {
            r.Fail("\"TIMESEGLIST\" holds " + std::to_string(list.size()) + " segments, more than " +
                   std::to_string(kMaxAsked));
        }
        // The loop stops after the first bad element, because r no longer reports ok.
        for (Json::ArrayIndex i = 0; r.ok() && list.isArray() && i < list.size(); ++i) {
            ParamReader e(list[i]);
            // Each element gets its own reader, so its problem is reported with its index.
            Asked a{0, 0, 0};
            if (!list[i].isObject()) {
                e.Fail("not an object");
            }
            e.Int("CHANNEL", 1, kMaxChannel, a.channel, true);
            e.Int("STARTTIME", 0, INT64_MAX, a.start, true);
            e.Int("ENDTIME", 0, INT64_MAX, a.end, true);
            if (e.ok() && a.end < a.start) {
                e.Fail("\"ENDTIME\" lies before \"STARTTIME\"");
            }
            if (!e.ok()) {
                r.Fail("\"TIMESEGLIST\" element " + std::to_string(i) + ": " + e.problem());
            }
            asked.push_back(a);
        }
    }
    if (!r.ok()) {
        code = kErrorBadParameter;
        problem = r.problem();
        return false;
    }
    if (!library.HasVehicle(vehicle_)) {
        code = kErrorNoVehicle;
        problem = "vehicle " + std::to_string(vehicle_) + " is not in the library";
        return false;
    }
    // MULPLAY with CHANNEL 5 (bits 0 and 2) wants segments of channels 1 and 3; a channel 2
    // segment is skipped.
    for (const Asked& a : asked) {
        const bool wanted = multi_ ? (channel & (int64_t(1) << (a.channel - 1))) != 0 : a.channel == channel;
        if (!wanted) {
            continue;
        }
        std::vector<int64_t> runStarts;
        const std::vector<Span> spans =
            library.Covered(vehicle_, a.channel, std::max(start, a.start), std::min(end, a.end), &runStarts);
        for (size_t i = 0; i < spans.size(); ++i) {
            pieces_.push_back({a.channel, spans[i].start, spans[i].end, runStarts[i]});
            channels_.push_back(a.channel);
        }
    }
    // channels_ ends up sorted without duplicates, while pieces_ keeps segment order.
    std::sort(channels_.begin(), channels_.end());
    channels_.erase(std::unique(channels_.begin(), channels_.end()), channels_.end());
    // Segments that cover no recording add nothing; if none adds anything, the request is refused.
    if (pieces_.empty()) {
        code = kErrorNoRecording;
        problem = "vehicle " + std::to_string(vehicle_) + " has no recording in the range asked for";
        return false;
    }
    return true;
}

// Pieces that end before t are dropped and a piece spanning t starts at t: 100..200 at t 150
// becomes 150..200, and at t 250 it is gone.
std::vector<PlayPiece> PlaybackRequest::From(int64_t t) const {
    std::vector<PlayPiece> out;
    for (PlayPiece p : pieces_) {
        if (p.to < t) {
            continue;
        }
        p.from = std::max(p.from, t);
        out.push_back(p);
    }
    return out;
}

}  // namespace mediasim
