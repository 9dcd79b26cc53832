// What the simulator is told to do: the listen address, the stream source,
// the answers per message type and the fault switches, from the command line
// and the JSON config file.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mediasim {

// Faults of one session. 0 / false means off.
struct Faults {
    int64_t refuse = 0;            // register answered with this ERRORCODE
    int64_t delayMs = 0;           // every answer leaves this late
    int64_t garbage = 0;           // bytes of garbage before an answer packet
    bool zeroHead = false;         // a head with length 0 before an answer packet
    int64_t bigPacket = 0;         // answer payload padded to this many bytes
    int64_t faultPackets = 0;      // garbage/zero head/big packet on the first N answers (0: all)
    int64_t closeAfterBytes = 0;   // close once this many bytes were sent
    int64_t closeAfterMs = 0;      // close this long after the accept
    int64_t stallAfterBytes = 0;   // stop sending (socket stays open) after this many bytes
    int64_t stallAfterMs = 0;      // stop sending this long after the accept
};

struct Source {
    std::string file;              // raw stream bytes; empty: no stream
    int64_t chunk = 4096;          // bytes per write
    int64_t rate = 0;              // bytes per second; 0: as fast as the socket takes them
    bool loop = true;              // start again at the end, else stop
};

struct Answer {
    bool silent = false;           // no answer at all
    int64_t type = -1;             // message type of the answer; -1: that of the request
    Json::Value param;             // the answer's "PARAM"
};

// The faults and source of the sessions a rule matches. Each member that is
// set overrides the defaults.
struct Rule {
    std::string kind;              // "media", "command" or "" (both)
    int64_t index = 0;             // n-th accepted session (1-based), 0: any
    int64_t msgType = -1;          // type of the first message, -1: any
    Json::Value param;             // members that the register (or first) "PARAM" must hold
    Json::Value faults;            // fault members, as in "faults"
    Json::Value source;            // source members, as in "source"
};

struct Config {
    std::string listenHost = "127.0.0.1";
    int listenPort = -1;
    bool verbose = false;
    std::string statsFile;
    std::string key;               // 32-character cipher key; empty: the library's default
    int64_t maxSessions = 64;
    int64_t maxMessage = 4 * 1024 * 1024;
    std::string sessionIdPrefix = "sim-";
    Faults faults;
    Source source;
    std::map<uint32_t, Answer> answers;
    std::set<uint32_t> mediaAnswerTypes{0xF00B};
    std::vector<Rule> rules;
};

// Parses the command line (config file first, then the switches over it).
// Returns false with a message in error; sets showHelp for --help.
bool ParseCommandLine(int argc, char** argv, Config& config, bool& showHelp, std::string& error);

// Applies fault members of a JSON object ("refuse", "delay_ms", ...) over faults.
bool ApplyFaults(const Json::Value& object, Faults& faults, std::string& error);
bool ApplySource(const Json::Value& object, Source& source, std::string& error);

// Defaults, then every matching rule in order.
void ResolveProfile(const Config& config, const std::string& kind, int64_t index, int64_t msgType,
                    const Json::Value& param, Faults& faults, Source& source);

const char* HelpText();

}  // namespace mediasim
