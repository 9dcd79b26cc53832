// What the recorded-video tests read: the host's events, the simulator's
// frame log and the AVI files as ffprobe sees them.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "Picture.h"
#include "testsupport/DevicePackets.h"

namespace hosttest {

// 2024-06-01 00:00:00 UTC, the day the simulator's recordings are of.
constexpr int64_t kDay = 1717200000;

inline Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    r->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// The IntDataNotify events of one code up to now: their args.
inline std::vector<Json::Value> EventsOf(HostProcess& host, int64_t code) {
    std::vector<Json::Value> out;
    for (const Json::Value& v : host.Values()) {
        if (v["event"] == "IntDataNotify" && v["args"][0].asInt64() == code) {
            out.push_back(v["args"]);
        }
    }
    return out;
}

// The "TIME" of every PLAYSTATE event with state 2 up to now.
inline std::vector<int64_t> PlayTimes(HostProcess& host) {
    std::vector<int64_t> out;
    for (const Json::Value& args : EventsOf(host, 0x10000B)) {
        const Json::Value state = ParseJson(args[5].asString())["PLAYSTATE"];
        if (state["STATE"].asInt() == 2 && !state.isMember("PLAYSPEED")) {
            out.push_back(state["TIME"].asInt64());
        }
    }
    return out;
}

inline int64_t LastPlayTime(HostProcess& host) {
    const std::vector<int64_t> times = PlayTimes(host);
    return times.empty() ? 0 : times.back();
}

// A JSON text for a "TIMEBAR": one segment per channel from start to end.
inline std::string TimeBar(const std::vector<int>& channels, int64_t start, int64_t end) {
    Json::Value bar(Json::objectValue);
    Json::Value& list = bar["TIMESEGLIST"];
    list = Json::Value(Json::arrayValue);
    for (int c : channels) {
        Json::Value s(Json::objectValue);
        s["CHANNEL"] = c;
        s["STARTTIME"] = Json::Int64(start);
        s["ENDTIME"] = Json::Int64(end);
        list.append(s);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, bar);
}

// One video frame of the simulator's frame log.
struct LoggedFrame {
    int type = 0;
    uint64_t pts = 0;
    int64_t time = 0;
    int64_t size = 0;
};

// The video frames one session sent, in order, from the frame log.
inline std::vector<LoggedFrame> VideoOf(const std::vector<Json::Value>& log, int64_t session) {
    std::vector<LoggedFrame> out;
    for (const Json::Value& v : log) {
        if (v["session"].asInt64() == session && v["type"].asInt() <= 2) {
            out.push_back({v["type"].asInt(), v["pts"].asUInt64(), v["time"].asInt64(), v["size"].asInt64()});
        }
    }
    return out;
}

// The session number of a simulator line "session N ...".
inline int64_t SessionOf(const std::string& line) {
    const size_t at = line.find("session ");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 8);
}

// The sizes of the video packets of an AVI file, in file order, as ffprobe
// reads them; empty when it cannot read the file.
inline std::vector<int64_t> AviVideoPacketSizes(const std::string& path) {
    const std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                       path + "' 2>&1");
    std::vector<int64_t> sizes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
            return {};
        }
        sizes.push_back(std::atoll(line.c_str()));
    }
    return sizes;
}

// Distinct colours in a region of a screenshot: a moving test pattern has many.
inline size_t ColoursIn(const Picture& pic, int x0, int y0, int x1, int y1) {
    std::vector<uint32_t> seen;
    for (int y = y0; y < y1 && y < pic.height; y += 4) {
        for (int x = x0; x < x1 && x < pic.width; x += 4) {
            seen.push_back(pic.at(x, y));
        }
    }
    std::sort(seen.begin(), seen.end());
    return size_t(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// Pixels that differ between two pictures in a region.
inline int ChangedIn(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1 && y < a.height && y < b.height; ++y) {
        for (int x = x0; x < x1 && x < a.width && x < b.width; ++x) {
            n += a.at(x, y) != b.at(x, y) ? 1 : 0;
        }
    }
    return n;
}

}  // namespace hosttest
