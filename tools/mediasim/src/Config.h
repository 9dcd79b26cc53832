// What the simulator is told to do: the listen address, the raw stream source,
// the device stream, the answers per message type and the fault switches, from
// the command line and the JSON config file.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
    // Device stream faults: each touches every P-th frame of a stream that it
    // can apply to (the P-th, 2P-th, ...); 0 is off.
    int64_t reorderEvery = 0;      // packets 1 and 2 swapped (frames of 4 or more packets)
    int64_t dropEvery = 0;         // packet 1 not sent (frames of 3 or more packets)
    int64_t duplicateEvery = 0;    // packet 1 sent twice (frames of 3 or more packets)
    int64_t streamGarbageEvery = 0;  // garbage before the frame's last packet (every frame)
    int64_t streamGarbageBytes = 16;
    int64_t splitEvery = 0;        // the frame's bytes in writes of random length (every frame)
    int64_t splitMax = 1000;       // longest such write
    int64_t seed = 1;              // split lengths
};

struct Source {
    std::string file;              // raw stream bytes; empty: no stream
    int64_t chunk = 4096;          // bytes per write
    int64_t rate = 0;              // bytes per second; 0: as fast as the socket takes them
    bool loop = true;              // start again at the end, else stop
};

// Encoded audio frames of a fixed size, cut from a file.
struct AudioSource {
    std::string file;              // empty: no audio
    int64_t frameBytes = 0;
    int64_t codec = 0;             // codec type number in the packet headers
    int64_t perSecond = 25;
};

// The device's own audio on talk, listen and broadcast sessions (a live
// register with "DATATYPE" 2, 3 or 4), and the codec it expects in talk
// packets from the client.
struct TalkAudio {
    std::string codec = "alaw";    // alaw, mulaw, g726, g726le, ima, imadvi
    int64_t toneHz = 1000;
    int64_t peak = 8000;           // of 32767: -12.2 dB below full scale
    std::string file;              // 8 kHz mono 16-bit WAV, looped; empty: the tone
};

// How the codes of talk packets are read where a codec byte stands for two
// variants: 8 (G.726, codes packed from the most or the least significant
// bit) and 26 (IMA ADPCM in the WAV or the DVI4 block layout).
struct TalkIn {
    bool g726Lsb = false;
    bool imaDvi = false;
};

// The device stream sent to a registered media session: 0xF002 live,
// 0xF007 recorded. "none" turns every device stream off; left empty, a live
// register without a source file gets the test pattern in s20150608, and a
// playback from the library s20150608.
// The format of a device stream when none is configured.
inline constexpr const char* kDefaultStreamFormat = "s20150608";
// The format that turns every device stream off.
inline constexpr const char* kNoStreamFormat = "none";

struct StreamConfig {
    std::string format;            // "stdsc", "stdsp", "s20150608", "smf20150608", "none" or "" (unset)
    int64_t channels = 1;          // stream numbers 0..channels-1 (smf20150608 only)
    int64_t payload = 950;         // largest payload of one packet
    int64_t datePtsByteOrder = 0;  // 1: big-endian time stamps in stdsc/stdsp
    std::string h264;              // Annex B file; empty: the encoded test pattern
    int64_t width = 352;
    int64_t height = 288;
    int64_t fps = 25;
    int64_t gop = 25;              // test pattern: a key frame every gop frames
    int64_t patternFrames = 100;   // test pattern: frames encoded, then repeated
    int64_t frames = 0;            // recorded: video frames per stream; 0: the whole file or pattern
    double speed = -1;             // pacing factor; 0: unpaced; -1: 1 live, 0 recorded
    // Playback from the library runs this far (wall time) ahead of its pace,
    // as a server that keeps its client's buffer filled.
    int64_t leadMs = 1000;
    int64_t startTime = 1717200000;  // frame time of the first frame, seconds since 1970
    int64_t ptsOrigin = -1;        // time stamp of the first frame in ms; -1: startTime * 1000
    int64_t firstSeq = 0;          // first packet sequence number of each stream
    int64_t firstFrame = 0;        // first frame number of each stream
    AudioSource audio;
    TalkAudio talkAudio;
};

// Limits of the recording library, shared by the config and the requests.
inline constexpr int64_t kMaxChannel = 32;         // channels 1..32, bit c-1 of a channel mask
inline constexpr int64_t kAllChannelBits = (int64_t(1) << kMaxChannel) - 1;
inline constexpr int64_t kMaxRecordType = 5;       // record types 0..5
inline constexpr int64_t kDaySeconds = 86400;
// The dated formats carry two-digit local years: 2000-01-02 .. 2098-12-30 UTC
// stays inside 2000..2098 in every time zone.
inline constexpr int64_t kFirstRecordTime = 946771200;
inline constexpr int64_t kLastRecordTime = 4070822399;
inline constexpr int64_t kMaxLibraryDays = 366;
inline constexpr int64_t kMaxId = 2147483647;      // vehicle ids and locations: 0..2^31-1

// One recorded segment of one channel.
struct Recording {
    int64_t vehicle = 0;
    int64_t channel = 1;           // 1..32
    int64_t type = 0;              // record type 0..5
    int64_t start = 0;             // seconds since 1970
    int64_t end = 0;               // inclusive
    bool alarm = false;            // found by the calendar's alarm mode
    int64_t location = 1;
};

struct LibraryVehicle {
    int64_t id = 0;
    int64_t channels = 4;          // 1..32
};

// What the recorder holds: every listed day gets the standard day of
// recordings on every channel of every vehicle, and the segments are added.
struct LibraryConfig {
    bool enabled = true;
    std::vector<LibraryVehicle> vehicles{{1, 4}, {2, 4}, {3, 4}, {4, 4}};
    bool daysGiven = false;        // else: the day of stream start_time, unless segments are given
    std::vector<int64_t> days;     // any second of each day (UTC)
    std::vector<Recording> segments;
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
    Json::Value stream;            // stream members, as in "stream"
    int64_t times = 0;             // applies to the first N sessions it matches; 0: all
    // Sessions that took the rule so far, shared by every session's thread.
    std::shared_ptr<std::atomic<int64_t>> taken = std::make_shared<std::atomic<int64_t>>(0);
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
    StreamConfig stream;
    std::string frameLog;          // one JSON line per device frame sent; empty: none
    std::string writeStream;       // write a download's device stream here and exit; empty: serve
    TalkIn talkIn;
    std::string talkDir;           // a WAV file per session of the talk it heard; empty: none
    LibraryConfig library;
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
bool ApplyStream(const Json::Value& object, StreamConfig& stream, std::string& error);
// The members' values fit together (format known, sizes in range, ...).
bool CheckStream(const StreamConfig& stream, std::string& error);

// Defaults, then every matching rule in order. taken (one flag per rule,
// kept by the session) marks the rules the session has taken; a rule with
// "times" is taken only while its count lasts, once per session.
void ResolveProfile(const Config& config, const std::string& kind, int64_t index, int64_t msgType,
                    const Json::Value& param, std::vector<bool>& taken, Faults& faults, Source& source,
                    StreamConfig& stream);

const char* HelpText();

}  // namespace mediasim
