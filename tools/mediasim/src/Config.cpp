/*
 * Builds the mediasim Config from optional JSON files and the command line, then checks the result
 * as a whole. ParseCommandLine loads every --config file through LoadConfigFile first and applies
 * the switches afterwards, so switches override file values. Both paths write the same Config
 * fields through shared Parse and Apply helpers, which leave a field unchanged when its member is
 * absent. Rules keep their faults, source and stream as raw JSON, and ResolveProfile later
 * reapplies each matching rule over one session's copy of the defaults, using a counter shared
 * across sessions. Every parser returns false with a message in error and stops at the first
 * problem.
 */
#include "Config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "TalkCodec.h"

namespace mediasim {

namespace {

// Parses the whole string as a signed integer with strtoll base 0, so "0xF002" reads as 61442 and
// a leading 0 means octal ("010" is 8). Overflow (ERANGE) fails, and so does any trailing
// character, as in "12ms". strtoll accepts leading white space. Negative values pass, so callers
// check their own ranges. value is written only on success.
bool ParseInt(const std::string& text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    // errno is cleared because strtoll sets it only on error; a stale value left by an earlier
    // call would otherwise reject good input.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// Follows the same rules as ParseInt but uses strtod: the whole text must be consumed and
// out-of-range values fail. strtod also accepts forms such as "1e2" and "nan"; CheckStream later
// rejects NaN for the speed.
bool ParseDouble(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// "WIDTHxHEIGHT".
bool ParseSize(const std::string& text, int64_t& width, int64_t& height) {
    // Splits at the first 'x' only, so "352x288" gives 352 and 288. A hex width such as
    // "0x160x288" splits after its first 0 and fails, while "352x0x120" gives a height of 288
    // through base 0. Negative sizes pass here and are caught by CheckStream. width can already be
    // written when the height fails.
    const size_t x = text.find('x');
    return x != std::string::npos && ParseInt(text.substr(0, x), width) && ParseInt(text.substr(x + 1), height);
}

// Accepts a JSON integer or a string that holds one, which lets a config write message types as
// "0xF002". Strings go through ParseInt with its base rules. Other JSON types, such as a bool or
// an object, fail, and out is left untouched on failure.
bool JsonInt(const Json::Value& v, int64_t& out) {
    if (v.isInt64()) {
        out = v.asInt64();
        return true;
    }
    if (v.isUInt64() && v.asUInt64() <= uint64_t(INT64_MAX)) {
        out = int64_t(v.asUInt64());
        return true;
    }
    if (v.isString()) {
        return ParseInt(v.asString(), out);
    }
    return false;
}

// Message types span 0..UINT32_MAX, so "-1" and "4294967296" both fail. This is used for the
// member names of "answers" and for --answer, --silent and --media-answer.
bool ParseType(const std::string& text, uint32_t& type) {
    int64_t v = 0;
    if (!ParseInt(text, v) || v < 0 || v > int64_t(UINT32_MAX)) {
        return false;
    }
    type = uint32_t(v);
    return true;
}

// Parses the text with jsoncpp's CharReader, with comments not collected into the value. On
// failure the reader's messages replace error.
bool ParseJson(const std::string& text, Json::Value& value, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errs)) {
        error = errs;
        return false;
    }
    return true;
}

// Rejects anything that is not an object, null included, and any member whose name is not in
// known, so a misspelt key fails the load instead of being ignored. Only names are checked here;
// member types and values are left to the callers. where appears in the message, e.g. unknown
// member "dely_ms" in "faults".
bool CheckMembers(const Json::Value& object, const std::set<std::string>& known, const std::string& where,
                  std::string& error) {
    if (!object.isObject()) {
        error = where + " must be an object";
        return false;
    }
    for (const std::string& name : object.getMemberNames()) {
        if (known.count(name) == 0) {
            error = "unknown member \"" + name + "\" in " + where;
            return false;
        }
    }
    return true;
}

// An absent member leaves field at its current value, which is how defaults and earlier layers
// survive. A present member must pass JsonInt and be at least 0, and field is written only then.
bool NonNegative(const Json::Value& object, const char* name, int64_t& field, std::string& error) {
    if (!object.isMember(name)) {
        return true;
    }
    int64_t v = 0;
    if (!JsonInt(object[name], v) || v < 0) {
        error = std::string("\"") + name + "\" must be a non-negative integer";
        return false;
    }
    field = v;
    return true;
}

// A null answer means the type is never answered. Otherwise silent defaults to false, and type is
// overwritten only when given and within 0..UINT32_MAX. A "param" member replaces the whole param
// the caller preset, with no merge, so {"param":{"X":1}} drops a preset ERRORCODE.
bool ParseAnswer(const Json::Value& v, Answer& answer, std::string& error) {
    if (v.isNull()) {
        answer.silent = true;
        return true;
    }
    if (!CheckMembers(v, {"param", "type", "silent"}, "an answer", error)) {
        return false;
    }
    answer.silent = v.get("silent", false).asBool();
    if (v.isMember("type")) {
        if (!JsonInt(v["type"], answer.type) || answer.type < 0 || answer.type > int64_t(UINT32_MAX)) {
            error = "answer \"type\" must be a message type";
            return false;
        }
    }
    if (v.isMember("param")) {
        answer.param = v["param"];
    }
    return true;
}

bool ParseListen(const std::string& text, Config& config, std::string& error) {
    const size_t colon = text.rfind(':');
    int64_t port = -1;
    if (colon == std::string::npos || colon == 0 || !ParseInt(text.substr(colon + 1), port) || port < 0 ||
        port > 65535) {
        error = "--listen needs HOST:PORT (PORT 0 picks a free port), got \"" + text + "\"";
        return false;
    }
    config.listenHost = text.substr(0, colon);
    config.listenPort = int(port);
    return true;
}

// An integer member in lo..hi, when present.
bool IntInRange(const Json::Value& object, const char* name, int64_t lo, int64_t hi, int64_t& field,
                std::string& error) {
    if (!object.isMember(name)) {
        return true;
    }
    int64_t v = 0;
    // Both bounds are inclusive: with lo 1 and hi 32, 32 passes and 33 fails. The message quotes
    // the range from the arguments, so it stays correct if a constant changes.
    if (!JsonInt(object[name], v) || v < lo || v > hi) {
        error = std::string("\"") + name + "\" must be an integer in " + std::to_string(lo) + ".." +
                std::to_string(hi);
        return false;
    }
    field = v;
    return true;
}

// Reads one segment and checks it against the vehicles already parsed. vehicle, channel, start and
// end are required; type, location and alarm keep the Recording's defaults when absent. A segment
// may end exactly when it starts. Its vehicle must be listed and its channel may not exceed that
// vehicle's count, so channel 5 on a 4-channel vehicle fails.
bool ParseRecording(const Json::Value& v, const std::vector<LibraryVehicle>& vehicles, Recording& rec,
                    std::string& error) {
    if (!CheckMembers(v, {"vehicle", "channel", "type", "start", "end", "alarm", "location"}, "a segment", error)) {
        return false;
    }
    for (const char* required : {"vehicle", "channel", "start", "end"}) {
        if (!v.isMember(required)) {
            error = std::string("a segment needs \"") + required + "\"";
            return false;
        }
    }
    // The chain stops at the first failing range, so error names only the first bad member;
    // members checked before it are already written to rec.
    if (!IntInRange(v, "vehicle", 0, kMaxId, rec.vehicle, error) ||
        !IntInRange(v, "channel", 1, kMaxChannel, rec.channel, error) ||
        !IntInRange(v, "type", 0, kMaxRecordType, rec.type, error) ||
        !IntInRange(v, "start", kFirstRecordTime, kLastRecordTime, rec.start, error) ||
        !IntInRange(v, "end", kFirstRecordTime, kLastRecordTime, rec.end, error) ||
        !IntInRange(v, "location", 0, kMaxId, rec.location, error)) {
        return false;
    }
    if (v.isMember("alarm")) {
        if (!v["alarm"].isBool()) {
            error = "a segment's \"alarm\" must be true or false";
            return false;
        }
        rec.alarm = v["alarm"].asBool();
    }
    if (rec.end < rec.start) {
        error = "a segment ends (" + std::to_string(rec.end) + ") before it starts (" + std::to_string(rec.start) + ")";
        return false;
    }
    // A linear search over the vehicles in which the first matching id decides; ParseLibrary keeps
    // ids unique, so no second entry can disagree.
    for (const LibraryVehicle& vehicle : vehicles) {
        if (vehicle.id == rec.vehicle) {
            if (rec.channel > vehicle.channels) {
                error = "a segment of channel " + std::to_string(rec.channel) + " on vehicle " +
                        std::to_string(rec.vehicle) + ", which has " + std::to_string(vehicle.channels) +
                        " channels";
                return false;
            }
            return true;
        }
    }
    error = "a segment of vehicle " + std::to_string(rec.vehicle) + ", which is not in \"vehicles\"";
    return false;
}

// "library": false, or an object with "vehicles", "days" and "segments".
bool ParseLibrary(const Json::Value& v, LibraryConfig& library, std::string& error) {
    // Only the literal false disables the library. true, like any other non-object, fails in
    // CheckMembers, while an object enables the library even when it is empty.
    if (v.isBool() && !v.asBool()) {
        library.enabled = false;
        return true;
    }
    if (!CheckMembers(v, {"vehicles", "days", "segments"}, "the library", error)) {
        return false;
    }
    library.enabled = true;
    // Vehicles are read before segments whatever their order in the file, so ParseRecording can
    // look them up. When "vehicles" is absent, the vehicles already in library are kept and
    // segments are checked against those.
    if (v.isMember("vehicles")) {
        const Json::Value& list = v["vehicles"];
        if (!list.isArray()) {
            error = "\"vehicles\" must be an array";
            return false;
        }
        // A given list replaces the earlier vehicles entirely. An empty array leaves none, and
        // then every segment fails its vehicle lookup.
        library.vehicles.clear();
        for (const Json::Value& one : list) {
            if (!CheckMembers(one, {"id", "channels"}, "a vehicle", error)) {
                return false;
            }
            LibraryVehicle vehicle;
            if (!one.isMember("id")) {
                error = "a vehicle needs \"id\"";
                return false;
            }
            if (!IntInRange(one, "id", 0, kMaxId, vehicle.id, error) ||
                !IntInRange(one, "channels", 1, kMaxChannel, vehicle.channels, error)) {
                return false;
            }
            // A duplicate id is refused because ParseRecording stops at the first match, so a
            // second entry with another channel count would never be consulted.
            for (const LibraryVehicle& other : library.vehicles) {
                if (other.id == vehicle.id) {
                    error = "vehicle " + std::to_string(vehicle.id) + " is listed twice";
                    return false;
                }
            }
            library.vehicles.push_back(vehicle);
        }
    }
    if (v.isMember("days")) {
        const Json::Value& list = v["days"];
        // The array's size is bounded before any element is read.
        if (!list.isArray() || list.size() > Json::ArrayIndex(kMaxLibraryDays)) {
            error = "\"days\" must be an array of at most " + std::to_string(kMaxLibraryDays) + " times";
            return false;
        }
        // daysGiven records that the config set the days, even to an empty list, which the code
        // keeps apart from "days" being absent.
        library.daysGiven = true;
        library.days.clear();
        for (const Json::Value& one : list) {
            int64_t t = 0;
            if (!JsonInt(one, t) || t < kFirstRecordTime || t > kLastRecordTime) {
                error = "\"days\" holds a value that is not a time in " + std::to_string(kFirstRecordTime) + ".." +
                        std::to_string(kLastRecordTime);
                return false;
            }
            library.days.push_back(t);
        }
    }
    // Unlike vehicles and days, segments are cleared whenever a library object is given, so an
    // object without "segments" has none.
    library.segments.clear();
    if (v.isMember("segments")) {
        const Json::Value& list = v["segments"];
        if (!list.isArray()) {
            error = "\"segments\" must be an array";
            return false;
        }
        for (const Json::Value& one : list) {
            Recording rec;
            if (!ParseRecording(one, library.vehicles, rec, error)) {
                return false;
            }
            library.segments.push_back(rec);
        }
    }
    return true;
}

// "msb" or "lsb" for G.726, "wav" or "dvi" for IMA.
bool ParseVariant(const std::string& text, const char* plain, const char* other, bool& isOther) {
    // isOther is written only on a match: "lsb" sets it true and "msb" false, while any other text
    // leaves it as it was and fails.
    if (text == plain || text == other) {
        isOther = text == other;
        return true;
    }
    return false;
}

// Both members are optional. Each one given must be a string naming one of its two layouts, and an
// absent one keeps the current choice.
bool ParseTalkIn(const Json::Value& v, TalkIn& in, std::string& error) {
    if (!CheckMembers(v, {"g726", "ima"}, "\"talk_in\"", error)) {
        return false;
    }
    // The string test comes first, so a non-string value fails with this message before asString
    // is reached.
    if (v.isMember("g726") && !(v["g726"].isString() && ParseVariant(v["g726"].asString(), "msb", "lsb", in.g726Lsb))) {
        error = "\"talk_in\" \"g726\" is \"msb\" or \"lsb\"";
        return false;
    }
    if (v.isMember("ima") && !(v["ima"].isString() && ParseVariant(v["ima"].asString(), "wav", "dvi", in.imaDvi))) {
        error = "\"talk_in\" \"ima\" is \"wav\" or \"dvi\"";
        return false;
    }
    return true;
}

// Reads the whole file as bytes and applies it on top of config's current values, so fields the
// file does not name keep their defaults or what an earlier --config set. It fails at the first
// bad member. Fields applied before that point stay changed, and ParseCommandLine then returns
// false.
bool LoadConfigFile(const std::string& path, Config& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read config file " + path;
        return false;
    }
    std::ostringstream all;
    // rdbuf streams the whole file into the buffer in one step.
    all << in.rdbuf();
    Json::Value root;
    if (!ParseJson(all.str(), root, error)) {
        error = "config file " + path + " is not JSON: " + error;
        return false;
    }
    // Every top-level key is checked against this list first, so a new key must be added here as
    // well as handled below.
    if (!CheckMembers(root,
                      {"listen", "verbose", "stats", "key", "max_sessions", "max_message", "session_prefix",
                       "source", "stream", "frame_log", "faults", "answers", "media_answer_types", "rules",
                       "library", "talk_in", "talk_dir"},
                      "the config", error)) {
        return false;
    }
    if (root.isMember("listen") && !ParseListen(root["listen"].asString(), config, error)) {
        return false;
    }
    // get falls back to the current value, so an absent key changes nothing.
    config.verbose = root.get("verbose", config.verbose).asBool();
    config.statsFile = root.get("stats", config.statsFile).asString();
    config.key = root.get("key", config.key).asString();
    config.sessionIdPrefix = root.get("session_prefix", config.sessionIdPrefix).asString();
    config.frameLog = root.get("frame_log", config.frameLog).asString();
    config.talkDir = root.get("talk_dir", config.talkDir).asString();
    if (root.isMember("talk_in") && !ParseTalkIn(root["talk_in"], config.talkIn, error)) {
        return false;
    }
    if (!NonNegative(root, "max_sessions", config.maxSessions, error) ||
        !NonNegative(root, "max_message", config.maxMessage, error)) {
        return false;
    }
    if (root.isMember("source") && !ApplySource(root["source"], config.source, error)) {
        return false;
    }
    if (root.isMember("stream") && !ApplyStream(root["stream"], config.stream, error)) {
        return false;
    }
    if (root.isMember("faults") && !ApplyFaults(root["faults"], config.faults, error)) {
        return false;
    }
    // The error is prefixed because messages from ParseRecording and the vehicle checks do not say
    // that they come from the library.
    if (root.isMember("library") && !ParseLibrary(root["library"], config.library, error)) {
        error = "\"library\": " + error;
        return false;
    }
    if (root.isMember("answers")) {
        const Json::Value& answers = root["answers"];
        if (!answers.isObject()) {
            error = "\"answers\" must be an object of message types";
            return false;
        }
        // Each member name is a message type, written in decimal or, through ParseType, as
        // "0xF004". Answers merge by type into config.answers: a later file or an --answer for the
        // same type replaces the earlier entry, and other types stay.
        for (const std::string& name : answers.getMemberNames()) {
            uint32_t type = 0;
            if (!ParseType(name, type)) {
                error = "\"answers\" member \"" + name + "\" is not a message type";
                return false;
            }
            Answer answer;
            // The param is preset to {"ERRORCODE":0}, so an answer that sets only "type" or
            // "silent" still carries it; a "param" member replaces this whole object.
            answer.param = Json::Value(Json::objectValue);
            answer.param["ERRORCODE"] = 0;
            if (!ParseAnswer(answers[name], answer, error)) {
                return false;
            }
            config.answers[type] = answer;
        }
    }
    if (root.isMember("media_answer_types")) {
        const Json::Value& list = root["media_answer_types"];
        if (!list.isArray()) {
            error = "\"media_answer_types\" must be an array";
            return false;
        }
        // A given list replaces the earlier set instead of adding to it.
        config.mediaAnswerTypes.clear();
        for (const Json::Value& v : list) {
            int64_t t = 0;
            if (!JsonInt(v, t) || t < 0 || t > int64_t(UINT32_MAX)) {
                error = "\"media_answer_types\" holds a value that is not a message type";
                return false;
            }
            config.mediaAnswerTypes.insert(uint32_t(t));
        }
    }
    if (root.isMember("rules")) {
        const Json::Value& rules = root["rules"];
        if (!rules.isArray()) {
            error = "\"rules\" must be an array";
            return false;
        }
        // Rules are appended and never cleared, so rules from several --config files add up in
        // file order.
        for (const Json::Value& r : rules) {
            if (!CheckMembers(r, {"match", "faults", "source", "stream", "times"}, "a rule", error)) {
                return false;
            }
            Rule rule;
            // times 0 means no limit, because ResolveProfile counts only rules whose times is
            // above 0.
            if (!NonNegative(r, "times", rule.times, error)) {
                error = "a rule's " + error;
                return false;
            }
            // A missing "match" reads as null, and a rule without one matches every session.
            const Json::Value& m = r["match"];
            if (!m.isNull()) {
                if (!CheckMembers(m, {"kind", "index", "msgtype", "param"}, "a rule's \"match\"", error)) {
                    return false;
                }
                // An empty kind matches any kind. index and msgtype keep the Rule's defaults when
                // absent, and RuleMatches treats an index of 0 and a negative msgtype as matching
                // any value.
                rule.kind = m.get("kind", "").asString();
                if (!rule.kind.empty() && rule.kind != "media" && rule.kind != "command") {
                    error = "a rule's \"kind\" is \"media\" or \"command\"";
                    return false;
                }
                if ((m.isMember("index") && !JsonInt(m["index"], rule.index)) ||
                    (m.isMember("msgtype") && !JsonInt(m["msgtype"], rule.msgType))) {
                    error = "a rule's \"index\" and \"msgtype\" are integers";
                    return false;
                }
                rule.param = m.get("param", Json::Value());
                if (!rule.param.isNull() && !rule.param.isObject()) {
                    error = "a rule's \"param\" must be an object";
                    return false;
                }
            }
            // Checked now so that a typo fails at start, not at the session.
            Faults f;
            Source s;
            StreamConfig st;
            if ((r.isMember("faults") && !ApplyFaults(r["faults"], f, error)) ||
                (r.isMember("source") && !ApplySource(r["source"], s, error)) ||
                (r.isMember("stream") && !ApplyStream(r["stream"], st, error))) {
                return false;
            }
            // Only the raw JSON is stored, and ResolveProfile applies it over each session's copy
            // of the defaults. The check above used default-constructed Faults, Source and
            // StreamConfig, and ParseCommandLine checks the same JSON again over the final
            // defaults.
            rule.faults = r.get("faults", Json::Value());
            rule.source = r.get("source", Json::Value());
            rule.stream = r.get("stream", Json::Value());
            config.rules.push_back(rule);
        }
    }
    return true;
}

// Every criterion the rule sets must hold, and an unset one matches anything. For param, each
// member of the rule's object must exist in the message's param with an equal value, and extra
// members are ignored. So {"DATATYPE":2} matches {"DATATYPE":2,"VEHICLEID":1} but not
// {"DATATYPE":"2"}, because a string never equals a number.
bool RuleMatches(const Rule& rule, const std::string& kind, int64_t index, int64_t msgType,
                 const Json::Value& param) {
    if (!rule.kind.empty() && rule.kind != kind) {
        return false;
    }
    if (rule.index != 0 && rule.index != index) {
        return false;
    }
    if (rule.msgType >= 0 && rule.msgType != msgType) {
        return false;
    }
    // A rule param that is not an object (null) places no condition, and the message's param may
    // then be anything.
    if (rule.param.isObject()) {
        if (!param.isObject()) {
            return false;
        }
        for (const std::string& name : rule.param.getMemberNames()) {
            if (!param.isMember(name) || !(param[name] == rule.param[name])) {
                return false;
            }
        }
    }
    return true;
}

bool CheckStreamFaults(const Faults& faults, std::string& error) {
    // Both lengths are checked even when the faults that use them are off, so 0 is refused for
    // them in every case. The bounds keep each garbage block and each split piece between 1 byte
    // and the stated maximum.
    if (faults.streamGarbageBytes < 1 || faults.streamGarbageBytes > 65536) {
        error = "stream garbage bytes must lie in 1..65536";
        return false;
    }
    if (faults.splitMax < 1 || faults.splitMax > 1024 * 1024) {
        error = "split max must lie in 1..1048576";
        return false;
    }
    return true;
}

// "" leaves the format unset (the defaults apply), "none" turns streams off.
bool ParseFormat(const std::string& text, std::string& format) {
    if (text.empty() || text == kNoStreamFormat || text == "stdsc" || text == "stdsp" || text == "s20150608" ||
        text == "smf20150608") {
        // format is written only for a known name; an unknown one leaves it as it was.
        format = text;
        return true;
    }
    return false;
}

}  // namespace

// Applies the members of a faults object onto faults, leaving absent ones as they were. The &&
// chain stops at the first bad member, so the members before it are already applied when it
// returns false. The final CheckStreamFaults runs on the merged values, so a rule that sets no
// split_max still fails if the value it inherits is out of range.
bool ApplyFaults(const Json::Value& object, Faults& faults, std::string& error) {
    if (!CheckMembers(object,
                      {"refuse", "delay_ms", "garbage", "zero_head", "big_packet", "fault_packets",
                       "close_after_bytes", "close_after_ms", "stall_after_bytes", "stall_after_ms",
                       "reorder_every", "drop_every", "duplicate_every", "stream_garbage_every",
                       "stream_garbage_bytes", "split_every", "split_max", "seed"},
                      "\"faults\"", error)) {
        return false;
    }
    if (object.isMember("refuse")) {
        int64_t v = 0;
        // refuse must fit 0..UINT32_MAX. A value of 0 is accepted like any other.
        if (!JsonInt(object["refuse"], v) || v < 0 || v > int64_t(UINT32_MAX)) {
            error = "\"refuse\" must be an error code";
            return false;
        }
        faults.refuse = v;
    }
    // zero_head must be a real JSON bool; 1 or "true" fail.
    if (object.isMember("zero_head")) {
        if (!object["zero_head"].isBool()) {
            error = "\"zero_head\" must be true or false";
            return false;
        }
        faults.zeroHead = object["zero_head"].asBool();
    }
    return NonNegative(object, "delay_ms", faults.delayMs, error) &&
           NonNegative(object, "garbage", faults.garbage, error) &&
           NonNegative(object, "big_packet", faults.bigPacket, error) &&
           NonNegative(object, "fault_packets", faults.faultPackets, error) &&
           NonNegative(object, "close_after_bytes", faults.closeAfterBytes, error) &&
           NonNegative(object, "close_after_ms", faults.closeAfterMs, error) &&
           NonNegative(object, "stall_after_bytes", faults.stallAfterBytes, error) &&
           NonNegative(object, "stall_after_ms", faults.stallAfterMs, error) &&
           NonNegative(object, "reorder_every", faults.reorderEvery, error) &&
           NonNegative(object, "drop_every", faults.dropEvery, error) &&
           NonNegative(object, "duplicate_every", faults.duplicateEvery, error) &&
           NonNegative(object, "stream_garbage_every", faults.streamGarbageEvery, error) &&
           NonNegative(object, "stream_garbage_bytes", faults.streamGarbageBytes, error) &&
           NonNegative(object, "split_every", faults.splitEvery, error) &&
           NonNegative(object, "split_max", faults.splitMax, error) &&
           NonNegative(object, "seed", faults.seed, error) && CheckStreamFaults(faults, error);
}

// Applies a source object onto source. chunk is range-checked after the merge, so the limit
// applies to an inherited value as well as a given one. rate may be any non-negative integer.
bool ApplySource(const Json::Value& object, Source& source, std::string& error) {
    if (!CheckMembers(object, {"file", "chunk", "rate", "loop"}, "\"source\"", error)) {
        return false;
    }
    if (object.isMember("file")) {
        source.file = object["file"].asString();
    }
    if (object.isMember("loop")) {
        source.loop = object["loop"].asBool();
    }
    if (!NonNegative(object, "chunk", source.chunk, error) || !NonNegative(object, "rate", source.rate, error)) {
        return false;
    }
    if (source.chunk < 1 || source.chunk > 1024 * 1024) {
        error = "\"chunk\" must lie in 1..1048576";
        return false;
    }
    return true;
}

// Applies a stream object onto stream, leaving absent members unchanged. Only types and signs are
// checked here; ranges and cross-member rules are in CheckStream, which callers run on the merged
// result.
bool ApplyStream(const Json::Value& object, StreamConfig& stream, std::string& error) {
    if (!CheckMembers(object,
                      {"format", "channels", "payload", "dateptsbyteorder", "h264", "size", "fps", "gop",
                       "pattern_frames", "frames", "speed", "lead_ms", "start_time", "pts_origin", "first_seq",
                       "first_frame", "audio", "talk_audio"},
                      "\"stream\"", error)) {
        return false;
    }
    if (object.isMember("format") && !ParseFormat(object["format"].asString(), stream.format)) {
        error = "\"format\" is one of \"stdsc\", \"stdsp\", \"s20150608\", \"smf20150608\", \"none\"";
        return false;
    }
    if (object.isMember("h264")) {
        stream.h264 = object["h264"].asString();
    }
    // size must be a string that supplies both width and height; a parse that fails on the height
    // may already have written the width.
    if (object.isMember("size") &&
        !(object["size"].isString() && ParseSize(object["size"].asString(), stream.width, stream.height))) {
        error = "\"size\" must be a text WIDTHxHEIGHT";
        return false;
    }
    if (object.isMember("speed")) {
        // isNumeric accepts integers as well as reals, so 2 and 0.5 both pass.
        if (!object["speed"].isNumeric()) {
            error = "\"speed\" must be a number";
            return false;
        }
        stream.speed = object["speed"].asDouble();
    }
    if (!NonNegative(object, "channels", stream.channels, error) ||
        !NonNegative(object, "payload", stream.payload, error) ||
        !NonNegative(object, "dateptsbyteorder", stream.datePtsByteOrder, error) ||
        !NonNegative(object, "fps", stream.fps, error) || !NonNegative(object, "gop", stream.gop, error) ||
        !NonNegative(object, "pattern_frames", stream.patternFrames, error) ||
        !NonNegative(object, "frames", stream.frames, error) ||
        !NonNegative(object, "lead_ms", stream.leadMs, error) ||
        !NonNegative(object, "start_time", stream.startTime, error) ||
        !NonNegative(object, "pts_origin", stream.ptsOrigin, error) ||
        !NonNegative(object, "first_seq", stream.firstSeq, error) ||
        !NonNegative(object, "first_frame", stream.firstFrame, error)) {
        return false;
    }
    if (object.isMember("talk_audio")) {
        const Json::Value& t = object["talk_audio"];
        if (!CheckMembers(t, {"codec", "tone_hz", "peak", "file"}, "\"talk_audio\"", error)) {
            return false;
        }
        if (t.isMember("codec")) {
            // A given talk codec must be a string that FindTalkCodec knows. The error lists the
            // names that TalkCodecNames returns.
            if (!t["codec"].isString() || FindTalkCodec(t["codec"].asString()) == nullptr) {
                error = "\"talk_audio\" \"codec\" is one of " + TalkCodecNames();
                return false;
            }
            stream.talkAudio.codec = t["codec"].asString();
        }
        if (t.isMember("file")) {
            stream.talkAudio.file = t["file"].asString();
        }
        if (!NonNegative(t, "tone_hz", stream.talkAudio.toneHz, error) ||
            !NonNegative(t, "peak", stream.talkAudio.peak, error)) {
            return false;
        }
    }
    // audio stays the last block because a null "audio" resets stream.audio to its defaults and
    // returns at once. Any code placed after it would be skipped in that case.
    if (object.isMember("audio")) {
        const Json::Value& a = object["audio"];
        if (a.isNull()) {
            stream.audio = AudioSource();
            return true;
        }
        if (!CheckMembers(a, {"file", "frame_bytes", "codec", "per_second"}, "\"audio\"", error)) {
            return false;
        }
        if (a.isMember("file")) {
            stream.audio.file = a["file"].asString();
        }
        if (!NonNegative(a, "frame_bytes", stream.audio.frameBytes, error) ||
            !NonNegative(a, "codec", stream.audio.codec, error) ||
            !NonNegative(a, "per_second", stream.audio.perSecond, error)) {
            return false;
        }
    }
    return true;
}

bool CheckStream(const StreamConfig& stream, std::string& error) {
    // Each range is inclusive, and the error quotes the value, e.g. "stream fps must lie in
    // 1..120, got 0".
    auto range = [&](int64_t v, int64_t lo, int64_t hi, const char* what) {
        if (v < lo || v > hi) {
            error = std::string("stream ") + what + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi) +
                    ", got " + std::to_string(v);
            return false;
        }
        return true;
    };
    // The channel rule runs before the ranges, so channels 2 with format stdsc reports the format,
    // not the range.
    if (stream.format != "smf20150608" && stream.channels != 1) {
        error = "stream channels other than 1 need the format smf20150608";
        return false;
    }
    if (!range(stream.channels, 1, 32, "channels") || !range(stream.payload, 1, 65535, "payload") ||
        !range(stream.datePtsByteOrder, 0, 1, "dateptsbyteorder") || !range(stream.width, 16, 4096, "width") ||
        !range(stream.height, 16, 4096, "height") || !range(stream.fps, 1, 120, "fps") ||
        !range(stream.gop, 1, 1000, "gop") || !range(stream.patternFrames, 1, 10000, "pattern frames") ||
        !range(stream.frames, 0, 100000000, "frames") || !range(stream.leadMs, 0, 60000, "lead ms") ||
        !range(stream.firstSeq, 0, 65535, "first seq") ||
        !range(stream.firstFrame, 0, 65535, "first frame")) {
        return false;
    }
    // With this check, 352x288 passes and 353x288 fails.
    if (stream.width % 2 != 0 || stream.height % 2 != 0) {
        error = "stream width and height must be even";
        return false;
    }
    // -1 passes untouched. Any other value must lie in 0..1000, and a NaN given to --speed fails
    // both comparisons.
    if (stream.speed != -1 && !(stream.speed >= 0 && stream.speed <= 1000)) {
        error = "stream speed must lie in 0..1000 (0: unpaced)";
        return false;
    }
    // The dated formats carry two-digit years.
    const time_t t = time_t(stream.startTime);
    tm local{};
    // tm_year counts from 1900, so 100..198 is 2000..2098. The year is taken in local time, so a
    // start time within hours of New Year may pass or fail depending on the time zone.
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 100 || local.tm_year > 198) {
        error = "stream start time must fall in the years 2000..2098 (local time)";
        return false;
    }
    // Tones below the half of the 8 kHz sample rate; a peak within 16 bits.
    if (!range(stream.talkAudio.toneHz, 1, 3999, "talk tone") || !range(stream.talkAudio.peak, 1, 32767, "talk peak")) {
        return false;
    }
    // This also covers a codec name that came from the defaults, which no parser checked.
    if (FindTalkCodec(stream.talkAudio.codec) == nullptr) {
        error = "talk codec \"" + stream.talkAudio.codec + "\" is none of " + TalkCodecNames();
        return false;
    }
    // The audio numbers are checked only when an audio file is set, so their defaults need not be
    // in range while audio is off.
    if (!stream.audio.file.empty()) {
        if (!range(stream.audio.frameBytes, 1, 65536, "audio frame bytes") ||
            !range(stream.audio.codec, 0, 127, "audio codec") ||
            !range(stream.audio.perSecond, 1, 1000, "audio frames per second")) {
            return false;
        }
    }
    return true;
}

void ResolveProfile(const Config& config, const std::string& kind, int64_t index, int64_t msgType,
                    const Json::Value& param, std::vector<bool>& taken, Faults& faults, Source& source,
                    StreamConfig& stream) {
    // Builds one session's faults, source and stream as copies of the config defaults, with each
    // matching rule applied in list order, so a later rule overrides an earlier one member by
    // member. taken belongs to the session and marks the rules it has already counted. resize only
    // adds false entries, so a later call by the same session keeps them and does not count those
    // rules again.
    faults = config.faults;
    source = config.source;
    stream = config.stream;
    taken.resize(config.rules.size(), false);
    std::string ignored;
    for (size_t i = 0; i < config.rules.size(); ++i) {
        const Rule& rule = config.rules[i];
        if (!RuleMatches(rule, kind, index, msgType, param)) {
            continue;
        }
        // With times 2, the first two sessions to match get 0 and 1 from the counter and take the
        // rule; a third gets 2 and skips it. The counter still grows on each refused attempt.
        if (!taken[i]) {
            // The count is shared by all sessions; a session that finds it
            // used up does not take the rule.
            if (rule.times > 0 && rule.taken->fetch_add(1) >= rule.times) {
                continue;
            }
            taken[i] = true;
        }
        if (rule.faults.isObject()) {
            // Errors are dropped here because each rule's JSON already passed ApplyFaults,
            // ApplySource and ApplyStream at load, and again over the final defaults in
            // ParseCommandLine.
            ApplyFaults(rule.faults, faults, ignored);
        }
        if (rule.source.isObject()) {
            ApplySource(rule.source, source, ignored);
        }
        if (rule.stream.isObject()) {
            ApplyStream(rule.stream, stream, ignored);
        }
    }
}

bool ParseCommandLine(int argc, char** argv, Config& config, bool& showHelp, std::string& error) {
    // Makes two passes over argv. The first handles only --help, which returns at once with
    // showHelp set, and --config, loading each file in order. The second pass applies every
    // switch, so a later switch wins over an earlier one and all switches win over files. After
    // both passes the result is checked as a whole, then each rule's stream and faults are checked
    // merged over the final defaults.
    showHelp = false;
    // The config file first, so that switches on the command line win.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            showHelp = true;
            return true;
        }
        if (a == "--config") {
            if (i + 1 >= argc) {
                error = "--config needs a file";
                return false;
            }
            if (!LoadConfigFile(argv[i + 1], config, error)) {
                return false;
            }
            // Skips the file name, so a file named like a switch is not read as one.
            ++i;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // value consumes the next argument by advancing the shared i, so the loop resumes after
        // it; a switch given last with no value fails.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto number = [&](int64_t& out) {
            std::string text;
            if (!value(text)) {
                return false;
            }
            // number rejects negative values. Upper bounds are left to the checks after the loop,
            // except for --chunk below.
            if (!ParseInt(text, out) || out < 0) {
                error = a + " needs a non-negative integer, got \"" + text + "\"";
                return false;
            }
            return true;
        };
        std::string text;
        if (a == "--config") {
            // The file was loaded in the first pass; only its name is skipped here.
            ++i;
        } else if (a == "--listen") {
            if (!value(text) || !ParseListen(text, config, error)) {
                return false;
            }
        } else if (a == "-v" || a == "--verbose") {
            config.verbose = true;
        } else if (a == "--stats") {
            if (!value(config.statsFile)) {
                return false;
            }
        } else if (a == "--key") {
            if (!value(config.key)) {
                return false;
            }
        } else if (a == "--max-sessions") {
            if (!number(config.maxSessions)) {
                return false;
            }
        } else if (a == "--max-message") {
            if (!number(config.maxMessage)) {
                return false;
            }
        } else if (a == "--session-prefix") {
            if (!value(config.sessionIdPrefix)) {
                return false;
            }
        } else if (a == "--source") {
            if (!value(config.source.file)) {
                return false;
            }
        } else if (a == "--chunk") {
            if (!number(config.source.chunk)) {
                return false;
            }
            // --chunk is bounded at once with the same limits that ApplySource uses.
            if (config.source.chunk < 1 || config.source.chunk > 1024 * 1024) {
                error = "--chunk must lie in 1..1048576";
                return false;
            }
        } else if (a == "--rate") {
            if (!number(config.source.rate)) {
                return false;
            }
        } else if (a == "--loop") {
            config.source.loop = true;
        } else if (a == "--no-loop") {
            config.source.loop = false;
        } else if (a == "--frame-log") {
            if (!value(config.frameLog)) {
                return false;
            }
        } else if (a == "--write-stream") {
            if (!value(config.writeStream)) {
                return false;
            }
            // An empty name is refused because an empty writeStream means no stream file, and the
            // listen check below would then ask for --listen.
            if (config.writeStream.empty()) {
                error = "--write-stream needs a file";
                return false;
            }
        } else if (a == "--no-library") {
            config.library.enabled = false;
        } else if (a == "--stream-format") {
            if (!value(text)) {
                return false;
            }
            // An empty text is accepted and leaves the format unset.
            if (!ParseFormat(text, config.stream.format)) {
                error = "--stream-format is stdsc, stdsp, s20150608, smf20150608 or none, got \"" + text + "\"";
                return false;
            }
        } else if (a == "--channels") {
            if (!number(config.stream.channels)) {
                return false;
            }
        } else if (a == "--payload") {
            if (!number(config.stream.payload)) {
                return false;
            }
        } else if (a == "--dateptsbyteorder") {
            if (!number(config.stream.datePtsByteOrder)) {
                return false;
            }
        } else if (a == "--h264") {
            if (!value(config.stream.h264)) {
                return false;
            }
        } else if (a == "--size") {
            if (!value(text)) {
                return false;
            }
            if (!ParseSize(text, config.stream.width, config.stream.height)) {
                error = "--size needs WIDTHxHEIGHT, got \"" + text + "\"";
                return false;
            }
        } else if (a == "--fps") {
            if (!number(config.stream.fps)) {
                return false;
            }
        } else if (a == "--gop") {
            if (!number(config.stream.gop)) {
                return false;
            }
        } else if (a == "--pattern-frames") {
            if (!number(config.stream.patternFrames)) {
                return false;
            }
        } else if (a == "--frames") {
            if (!number(config.stream.frames)) {
                return false;
            }
        } else if (a == "--speed") {
            if (!value(text)) {
                return false;
            }
            if (!ParseDouble(text, config.stream.speed)) {
                error = "--speed needs a number, got \"" + text + "\"";
                return false;
            }
        } else if (a == "--lead-ms") {
            if (!number(config.stream.leadMs)) {
                return false;
            }
        } else if (a == "--start-time") {
            if (!number(config.stream.startTime)) {
                return false;
            }
        } else if (a == "--pts-origin") {
            if (!number(config.stream.ptsOrigin)) {
                return false;
            }
        } else if (a == "--first-seq") {
            if (!number(config.stream.firstSeq)) {
                return false;
            }
        } else if (a == "--first-frame") {
            if (!number(config.stream.firstFrame)) {
                return false;
            }
        } else if (a == "--audio") {
            if (!value(config.stream.audio.file)) {
                return false;
            }
        } else if (a == "--audio-frame-bytes") {
            if (!number(config.stream.audio.frameBytes)) {
                return false;
            }
        } else if (a == "--audio-codec") {
            if (!number(config.stream.audio.codec)) {
                return false;
            }
        } else if (a == "--audio-per-second") {
            if (!number(config.stream.audio.perSecond)) {
                return false;
            }
        } else if (a == "--talk-codec") {
            if (!value(config.stream.talkAudio.codec)) {
                return false;
            }
            if (FindTalkCodec(config.stream.talkAudio.codec) == nullptr) {
                error = "--talk-codec is one of " + TalkCodecNames() + ", got \"" + config.stream.talkAudio.codec +
                        "\"";
                return false;
            }
        } else if (a == "--talk-tone") {
            if (!number(config.stream.talkAudio.toneHz)) {
                return false;
            }
        } else if (a == "--talk-peak") {
            if (!number(config.stream.talkAudio.peak)) {
                return false;
            }
        } else if (a == "--talk-file") {
            if (!value(config.stream.talkAudio.file)) {
                return false;
            }
        } else if (a == "--talk-dir") {
            if (!value(config.talkDir)) {
                return false;
            }
        } else if (a == "--talk-g726" || a == "--talk-ima") {
            if (!value(text)) {
                return false;
            }
            const bool g726 = a == "--talk-g726";
            if (!(g726 ? ParseVariant(text, "msb", "lsb", config.talkIn.g726Lsb)
                       : ParseVariant(text, "wav", "dvi", config.talkIn.imaDvi))) {
                error = a + (g726 ? " is msb or lsb" : " is wav or dvi") + ", got \"" + text + "\"";
                return false;
            }
        } else if (a == "--reorder-every") {
            if (!number(config.faults.reorderEvery)) {
                return false;
            }
        } else if (a == "--drop-every") {
            if (!number(config.faults.dropEvery)) {
                return false;
            }
        } else if (a == "--duplicate-every") {
            if (!number(config.faults.duplicateEvery)) {
                return false;
            }
        } else if (a == "--stream-garbage-every") {
            if (!number(config.faults.streamGarbageEvery)) {
                return false;
            }
        } else if (a == "--stream-garbage-bytes") {
            if (!number(config.faults.streamGarbageBytes)) {
                return false;
            }
        } else if (a == "--split-every") {
            if (!number(config.faults.splitEvery)) {
                return false;
            }
        } else if (a == "--split-max") {
            if (!number(config.faults.splitMax)) {
                return false;
            }
        } else if (a == "--seed") {
            if (!number(config.faults.seed)) {
                return false;
            }
        } else if (a == "--answer" || a == "--silent") {
            if (!value(text)) {
                return false;
            }
            // The type is the text before the first '='. With no '=', substr takes the whole text,
            // which is what --silent TYPE needs, so "--silent 5=x" fails ParseType.
            const size_t eq = text.find('=');
            uint32_t type = 0;
            if (!ParseType(text.substr(0, eq), type)) {
                error = a + " needs a message type, got \"" + text + "\"";
                return false;
            }
            // Unlike an answer from the config file, this one gets no preset {"ERRORCODE":0}:
            // --answer sets exactly the JSON given, and --silent leaves param at the Answer
            // default. Either one replaces an earlier answer for the same type.
            Answer answer;
            if (a == "--silent") {
                answer.silent = true;
            } else {
                if (eq == std::string::npos) {
                    error = "--answer needs TYPE=JSON";
                    return false;
                }
                std::string perr;
                if (!ParseJson(text.substr(eq + 1), answer.param, perr)) {
                    error = "--answer " + text + ": not JSON: " + perr;
                    return false;
                }
            }
            config.answers[type] = answer;
        } else if (a == "--media-answer") {
            uint32_t type = 0;
            if (!value(text) || !ParseType(text, type)) {
                error = "--media-answer needs a message type";
                return false;
            }
            // Adds to the set, which may already hold types from a config file's list.
            config.mediaAnswerTypes.insert(type);
        } else if (a == "--refuse") {
            if (!number(config.faults.refuse)) {
                return false;
            }
        } else if (a == "--delay-ms") {
            if (!number(config.faults.delayMs)) {
                return false;
            }
        } else if (a == "--garbage") {
            if (!number(config.faults.garbage)) {
                return false;
            }
        } else if (a == "--zero-head") {
            config.faults.zeroHead = true;
        } else if (a == "--big-packet") {
            if (!number(config.faults.bigPacket)) {
                return false;
            }
        } else if (a == "--fault-packets") {
            if (!number(config.faults.faultPackets)) {
                return false;
            }
        } else if (a == "--close-after-bytes") {
            if (!number(config.faults.closeAfterBytes)) {
                return false;
            }
        } else if (a == "--close-after-ms") {
            if (!number(config.faults.closeAfterMs)) {
                return false;
            }
        } else if (a == "--stall-after-bytes") {
            if (!number(config.faults.stallAfterBytes)) {
                return false;
            }
        } else if (a == "--stall-after-ms") {
            if (!number(config.faults.stallAfterMs)) {
                return false;
            }
        } else {
            error = "unknown argument \"" + a + "\" (see --help)";
            return false;
        }
    }
    // Writing a stream file is all that run does; it listens nowhere.
    if (config.listenPort < 0 && config.writeStream.empty()) {
        error = "--listen HOST:PORT (or --write-stream FILE) is required";
        return false;
    }
    if (!config.key.empty() && config.key.size() != 32) {
        error = "the key must have exactly 32 characters";
        return false;
    }
    if (config.maxSessions < 1) {
        error = "max sessions must be at least 1";
        return false;
    }
    if (config.maxMessage < 16) {
        error = "max message must be at least 16";
        return false;
    }
    // These run only after all switches, so a range error from a value such as --fps or
    // --split-max surfaces here and names the setting rather than the switch.
    if (!CheckStreamFaults(config.faults, error) || !CheckStream(config.stream, error)) {
        return false;
    }
    // A rule's stream members over the defaults must make a valid stream too.
    for (const Rule& rule : config.rules) {
        if (rule.stream.isObject()) {
            // Each rule is checked over the final defaults, which switches may have changed after
            // the file's own check. For example, a rule with "channels": 4 passes only if the
            // merged format is smf20150608.
            StreamConfig merged = config.stream;
            if (!ApplyStream(rule.stream, merged, error) || !CheckStream(merged, error)) {
                error = "a rule's \"stream\": " + error;
                return false;
            }
        }
        if (rule.faults.isObject()) {
            // ApplyFaults ends with CheckStreamFaults, so this also checks the merged garbage and
            // split lengths.
            Faults merged = config.faults;
            if (!ApplyFaults(rule.faults, merged, error)) {
                error = "a rule's \"faults\": " + error;
                return false;
            }
        }
    }
    return true;
}

// Returns a pointer to a raw string literal, which has static storage, so the caller frees
// nothing.
const char* HelpText() {
    return R"(usage: mediasim --listen HOST:PORT [--config FILE] [options]
       mediasim --write-stream FILE [--config FILE] [options]

A media server for tests: accepts command sessions and media sessions on one
port, checks every message it receives, answers registers and commands, and
streams device packets (or a raw file) to each registered media session.

  --listen HOST:PORT     address to listen on; PORT 0 picks a free port. The
                         first line on stdout is "listening HOST:PORT".
  --config FILE          JSON config (see README.md); switches below override it
  -v, --verbose          one line on stdout per session event and message
  --stats FILE           JSON summary of all sessions, written on exit
  --key KEY              32-character cipher key (default: the cipher's own)
  --max-sessions N       sessions at a time (default 64); more are closed at once
  --max-message N        largest payload accepted from a client (default 4194304)
  --session-prefix TEXT  SESSIONID given at register: TEXT + session number
                         (default "sim-")

Stream source (sent after a successful register):
  --source FILE          raw bytes to stream; none: no stream
  --chunk N              bytes per write (default 4096)
  --rate BPS             bytes per second (default 0: as fast as possible)
  --loop | --no-loop     start again at the end (default) or stop

Device stream (sent after a successful register instead of the raw source;
register 0xF002: live, endless, paced; 0xF007: recorded, then end packets):
  --stream-format FMT    stdsc, stdsp, s20150608, smf20150608, or none (no
                         device stream at all). Unset: a live register without
                         --source gets the test pattern in s20150608, and a
                         playback from the library s20150608
  --channels K           smf20150608: streams 0..K-1 interleaved (default 1)
  --payload N            largest packet payload in bytes (default 950)
  --dateptsbyteorder N   1: stdsc/stdsp time stamps big-endian (default 0)
  --h264 FILE            H.264 Annex B file, cut into access units; without
                         it a test pattern encoded with libx264:
  --size WxH             pattern size (default 352x288; 704x576, 1280x720,
                         1920x1080 as devices send)
  --fps N                frames per second (default 25)
  --gop N                pattern: a key frame every N frames (default 25)
  --pattern-frames N     pattern: frames encoded, then repeated (default 100)
  --frames N             recorded: video frames per stream (default 0: the
                         whole file or one pattern run); above 0 also for
                         registers that name a vehicle of the library
  --speed X              pacing factor (1 real time, 0 unpaced; default 1
                         live, 0 recorded)
  --lead-ms MS           playback from the library runs MS ms of wall time
                         ahead of its pace, keeping the client's buffer
                         filled (default 1000; 0: exactly on time)
  --start-time SECONDS   frame time of the first frame (default 1717200000)
  --pts-origin MS        time stamp of the first frame (default start time
                         x 1000); time stamp = origin + frame's ms offset
  --first-seq N          first packet sequence number (default 0)
  --first-frame N        first frame number (default 0)
  --audio FILE           encoded audio frames, interleaved by time (type 3):
  --audio-frame-bytes N  bytes per audio frame
  --audio-codec N        codec type number in the headers (0..127)
  --audio-per-second N   audio frames per second (default 25)
  --frame-log FILE       one JSON line per device frame sent (see README.md)
  --write-stream FILE    write to FILE the device stream a 0xF007 register of
                         the fixed recorded stream gets (frames, then the end
                         packets; format s20150608 when unset), with the
                         stream faults but none of the connection's; print
                         "wrote FILE ..." and exit 0 without listening

Audio sessions: a live register (0xF002) with "DATATYPE" 2 (talk), 3 (listen)
or 4 (voice broadcast) gets the device's audio alone, type-3 frames of 40 ms,
25 a second; talk packets (0xF009) are checked and decoded:
  --talk-codec NAME      the device's audio codec, and the one it takes in
                         talk packets: alaw (default), mulaw, g726, g726le,
                         ima, imadvi
  --talk-tone HZ         its sound: a tone (default 1000 Hz)
  --talk-peak N          the tone's peak of 32767 (default 8000)
  --talk-file FILE       its sound: an 8 kHz mono 16-bit WAV file, looped
  --talk-dir DIR         a WAV file per session of the talk it heard,
                         DIR/talk-session-N.wav (default: none)
  --talk-g726 msb|lsb    codec 8 in talk packets: G.726 codes packed from the
                         most (default) or the least significant bit
  --talk-ima wav|dvi     codec 26 in talk packets: IMA blocks in the WAV
                         (default) or the DVI4 layout

Recording library (see README.md; "library" in the config): vehicles 1..4
with 4 channels and a day of recordings on the day of the start time, unless
the config says otherwise. Searches 0xF004 (calendar, answer type 4), 0xF005
(files, type 5) and 0xF006 (time bar, type 6) are answered from it, unless an
--answer or --silent names their type; a 0xF007 register naming a vehicle
(integer "VEHICLEID") plays back or downloads its recordings, and 0xF008 on
that media session controls the running playback.
  --no-library           no library: searches get the default answer, 0xF007
                         registers the fixed recorded stream

Answers:
  --answer TYPE=JSON     "PARAM" of the answer to command TYPE (default for every
                         type: {"ERRORCODE":0}); the answer's head carries the
                         request's TRANSNO and SESSIONID
  --silent TYPE          never answer command TYPE
  --media-answer TYPE    also answer TYPE on media sessions (default: only 0xF00B)
  Keep-alives (0xF001) and talk packets (0xF009) are counted, never answered.

Fault switches (every session; config rules can set them per session). An
answer packet is the register answer or a command answer:
  --refuse CODE          answer the register with ERRORCODE CODE, send no stream
  --delay-ms MS          send every answer MS milliseconds late (e.g. 7000)
  --garbage N            N bytes of garbage (never "QLIX") before an answer packet
  --zero-head            a 16-byte head with length 0 before an answer packet
  --big-packet SIZE      pad the answer's PARAM (member "PADDING") so that its
                         payload is SIZE bytes (rounded up to a multiple of 16)
  --fault-packets N      the three switches above apply to the first N answer
                         packets only (default 0: all)
  --close-after-bytes N  close the connection once N bytes were sent
  --close-after-ms MS    close the connection MS milliseconds after the accept
  --stall-after-bytes N  stop sending after N bytes; the socket stays open
  --stall-after-ms MS    stop sending MS milliseconds after the accept

Device stream faults: each touches every P-th frame of a stream it can apply
to (the P-th, 2P-th, ...; 0: off), applied in this order:
  --reorder-every P      send packets 1 and 2 swapped (frames of >= 4 packets)
  --drop-every P         do not send packet 1 (frames of >= 3 packets)
  --duplicate-every P    send packet 1 twice in a row (frames of >= 3 packets)
  --stream-garbage-every P  garbage before the frame's last packet
  --stream-garbage-bytes N  its length (default 16; bytes 0xA0..0xAF, never
                         part of a header of any format)
  --split-every P        write the frame's bytes in pieces of random length,
                         1 ms apart, with TCP_NODELAY
  --split-max N          longest piece (default 1000)
  --seed N               seed of the piece lengths (default 1)

A message that breaks the protocol (bad magic, bad length, checksum, cipher,
text not ending in exactly one line feed, not JSON, bad head, wrong "REGKEY",
"SAVETO" in a register) is logged as "session N error ..." (stdout with -v,
and stderr) and closes that session only. SIGTERM or SIGINT stops the server.
)";
}

}  // namespace mediasim
