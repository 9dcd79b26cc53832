/*
 * Runs one accepted TCP connection: a single-threaded poll loop reads framed messages, checks each
 * head, checksum, cipher and JSON shape, and handles the message, writing out answers and stream
 * data under the configured fault settings. The first message decides the session's kind: a
 * register (one carrying REGKEY) makes it a media session that later carries a stream, and
 * anything else makes it a command session that is answered request by request. Answers go through
 * a timed queue (scheduled_) into the output buffer (out_); a register answer, once it enters
 * out_, starts the file, device, voice or library stream behind it. All sessions share the
 * Reporter, whose methods take its lock, and Finish always runs at the end to close the socket and
 * hand in the session's summary.
 */
#include "Session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>

#include "DeviceStream.h"
#include "LibraryStream.h"
#include "PlaybackRequest.h"
#include "SearchService.h"
#include "TalkCodec.h"
#include "TalkReceiver.h"
#include "VoiceStream.h"
#include "Wire.h"

namespace mediasim {

// The lock keeps lines from concurrent sessions from interleaving, and the flush makes each line
// visible at once.
void Reporter::Line(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Progress lines are printed only in verbose mode.
void Reporter::Event(const std::string& text) {
    if (verbose_) {
        Line(text);
    }
}

// Writes directly instead of calling Line, which would lock lock_ again while it is held;
// std::mutex is not recursive. The stderr copy is written in every mode.
void Reporter::Error(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (verbose_) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    std::fprintf(stderr, "mediasim: %s\n", text.c_str());
    std::fflush(stderr);
}

void Reporter::AddSummary(const Json::Value& summary) {
    std::lock_guard<std::mutex> guard(lock_);
    summaries_.append(summary);
}

// Returns a copy taken under the lock, so the caller can use it while sessions keep adding.
Json::Value Reporter::Summaries() {
    std::lock_guard<std::mutex> guard(lock_);
    return summaries_;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound on one poll wait, so the stop flag and the time-based fault settings are looked at
// least this often.
constexpr int kPollCapMs = 100;
// Size of the stack buffer one recv fills in ReadAvailable and TakeLastInput.
constexpr size_t kReadSize = 65536;
// Limit on answer bytes not yet sent, whether in out_ or still in scheduled_; Schedule enforces
// it.
constexpr size_t kMaxQueued = 64u << 20;
// Device stream frames are cut while less than this waits to be sent.
constexpr size_t kStreamHighWater = 256u << 10;
// Between the pieces of a split frame, so that they leave as separate segments.
constexpr auto kSplitPause = milliseconds(1);
// The register key every client adds to its register message.
constexpr const char* kRegKey = "~korbelin~";

// CompactText ends its text with a line feed; only that one is removed so the value fits on a log
// line.
std::string OneLine(const Json::Value& v) {
    std::string text = CompactText(v);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Reads four bytes; ProcessOne calls it only after at least kHeadSize bytes are present.
std::string Hex4(const uint8_t* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    return buf;
}

class SessionRunner {
public:
    SessionRunner(int fd, int64_t index, std::string peer, const Config& config, const Library* library,
                  Reporter& reporter, FrameLog* frameLog, const std::atomic<bool>& stop)
        : fd_(fd),
          index_(index),
          peer_(std::move(peer)),
          cfg_(config),
          library_(library),
          rep_(reporter),
          frameLog_(frameLog),
          stop_(stop) {
        // A first profile with no kind and type -1, taken before any message arrives; Handle
        // resolves it again once the first message shows the kind.
        ResolveProfile(cfg_, "", index_, -1, Json::Value(), taken_, faults_, source_, stream_);
    }

    void Run();

private:
    // An answer held until at. When startsStream is set the stream starts the moment these bytes
    // are appended to out_, so the register answer always precedes the stream.
    struct Scheduled {
        Clock::time_point at;
        Bytes bytes;
        bool startsStream = false;
        std::string what;
    };

    std::string Tag() const { return "session " + std::to_string(index_) + " "; }
    int64_t SinceAcceptMs(Clock::time_point now) const {
        return std::chrono::duration_cast<milliseconds>(now - accepted_).count();
    }
    // Bytes appended to out_ but not yet sent; the feeders use it as back-pressure.
    size_t OutPending() const { return out_.size() - outOff_; }

    // Only the first reason is kept; Run leaves its loop at the next check of closing_.
    void Close(const std::string& reason) {
        if (!closing_) {
            closing_ = true;
            closeReason_ = reason;
        }
    }
    // Every violation is recorded for the summary, reported as an error, and ends the session.
    void Violation(const std::string& what) {
        errors_.append(what);
        rep_.Error(Tag() + "error " + what);
        Close("protocol error");
    }
    void Warning(const std::string& what) {
        warnings_.append(what);
        rep_.Event(Tag() + "warning " + what);
    }
    // Takes effect once: a stalled session no longer writes or feeds its stream but keeps reading
    // until it closes.
    void Stall(const std::string& why) {
        if (!stalled_) {
            stalled_ = true;
            rep_.Event(Tag() + "stall " + why + " sent=" + std::to_string(sent_));
        }
    }

    void ReadAvailable();
    void ProcessInput();
    void TakeLastInput();
    bool ProcessOne(const uint8_t* data, size_t avail, size_t& used);
    void Handle(uint32_t type, const Json::Value& msg);
    void Register(uint32_t type, const Json::Value& msg);
    // A register of a playback or download from the library: the stream is
    // made ready; the ERRORCODE of the answer.
    int64_t PreparePlayback(const Json::Value& param);
    void Command(uint32_t type, const Json::Value& msg);
    void PlayControl(const Json::Value& param);
    void Talk(const uint8_t* payload, size_t size, const std::string& headProblem);
    TalkReceiver& Talker();
    void Schedule(uint32_t type, Json::Value msg, bool startsStream, const std::string& what);
    void StartStream(Clock::time_point now);
    void FeedChunk(Clock::time_point now);
    void FeedDevice(Clock::time_point now);
    bool WritePaused(Clock::time_point now) const { return now < pauseUntil_; }
    void WriteOut();
    void Finish();

    int fd_;
    int64_t index_;
    std::string peer_;
    const Config& cfg_;
    const Library* library_;
    Reporter& rep_;
    FrameLog* frameLog_;
    const std::atomic<bool>& stop_;

    std::vector<bool> taken_;  // the rules this session took
    Faults faults_;
    Source source_;
    StreamConfig stream_;
    uint32_t registerType_ = 0;
    std::string kind_;  // "", "media" or "command"
    Clock::time_point accepted_ = Clock::now();

    // Received bytes not yet consumed; an incomplete message stays here until the rest arrives.
    Bytes in_;
    Bytes out_;
    size_t outOff_ = 0;
    int64_t outStart_ = 0;            // stream position of out_[0]
    std::deque<int64_t> cuts_;        // stream positions where a write must end
    Clock::time_point pauseUntil_;    // no write before this
    int64_t writes_ = 0;
    std::deque<Scheduled> scheduled_;
    size_t queued_ = 0;  // bytes in scheduled_

    bool closing_ = false;
    std::string closeReason_;
    std::string peerGone_;  // the peer closed or the receive failed: close after its last input
    bool stalled_ = false;

    bool streaming_ = false;
    std::ifstream file_;
    // When the next chunk of the source file is due, which paces the file stream to source_.rate.
    Clock::time_point nextChunk_;
    int64_t streamBytes_ = 0;
    std::unique_ptr<FrameStream> device_;
    std::unique_ptr<LibraryStream> playbackReady_;  // made at the register, started after its answer
    LibraryStream* playback_ = nullptr;             // device_, when it is a playback from the library
    bool deviceEndReported_ = false;
    bool deviceFailureReported_ = false;
    std::unique_ptr<TalkReceiver> talk_;  // made at the first talk packet

    std::string sessionId_;
    int64_t sent_ = 0;
    int64_t received_ = 0;
    int64_t messages_ = 0;
    int64_t keepAlives_ = 0;
    int64_t answerPackets_ = 0;
    Json::Value register_;
    Json::Value commands_{Json::arrayValue};
    Json::Value errors_{Json::arrayValue};
    Json::Value warnings_{Json::arrayValue};
};

void SessionRunner::Run() {
    // Non-blocking is needed because ReadAvailable and WriteOut call recv and send until they
    // would block. If it fails the loop is skipped, but Finish still closes the socket.
    const int flags = fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        rep_.Error(Tag() + "error cannot make the socket non-blocking: " + std::strerror(errno));
        Close("socket setup failed");
    }
    rep_.Event(Tag() + "open peer=" + peer_);

    // Each round checks the stop flag and the time-based fault settings, moves due answers into
    // out_, feeds the stream, waits in poll, then reads and handles input and writes.
    while (!closing_) {
        if (stop_.load()) {
            Close("server stopping");
            break;
        }
        Clock::time_point now = Clock::now();
        // Both time-based settings count from accepted_, which is set when the runner is
        // constructed.
        if (faults_.closeAfterMs > 0 && SinceAcceptMs(now) >= faults_.closeAfterMs) {
            Close("close-after-ms");
            break;
        }
        if (faults_.stallAfterMs > 0 && SinceAcceptMs(now) >= faults_.stallAfterMs) {
            Stall("after " + std::to_string(faults_.stallAfterMs) + " ms");
        }
        // Answers enter out_ before this round feeds any stream, so a register answer is followed
        // by the first stream bytes only after StartStream has run.
        while (!scheduled_.empty() && scheduled_.front().at <= now) {
            Scheduled& s = scheduled_.front();
            out_.insert(out_.end(), s.bytes.begin(), s.bytes.end());
            queued_ -= s.bytes.size();
            rep_.Event(Tag() + s.what + " bytes=" + std::to_string(s.bytes.size()));
            if (s.startsStream) {
                StartStream(now);
            }
            scheduled_.pop_front();
        }
        // The file source is refilled only while less than one chunk waits, so a slow reader
        // throttles reading from the file.
        const bool wantChunk = streaming_ && !stalled_ && OutPending() < size_t(source_.chunk);
        if (wantChunk && now >= nextChunk_) {
            FeedChunk(now);
        }
        // The device is asked for frames only when they are due and less than kStreamHighWater
        // waits to be sent.
        if (device_ && !stalled_ && OutPending() < kStreamHighWater && now >= device_->NextDue()) {
            FeedDevice(now);
        }

        // Sleep until the next thing to do, at most kPollCapMs so that a stop is seen.
        Clock::time_point wake = now + milliseconds(kPollCapMs);
        if (!scheduled_.empty()) {
            wake = std::min(wake, scheduled_.front().at);
        }
        if (streaming_ && !stalled_ && OutPending() < size_t(source_.chunk)) {
            wake = std::min(wake, nextChunk_);
        }
        if (device_ && !stalled_ && OutPending() < kStreamHighWater) {
            wake = std::min(wake, device_->NextDue());
        }
        if (OutPending() > 0 && WritePaused(now)) {
            wake = std::min(wake, pauseUntil_);
        }
        if (faults_.closeAfterMs > 0) {
            wake = std::min(wake, accepted_ + milliseconds(faults_.closeAfterMs));
        }
        if (faults_.stallAfterMs > 0 && !stalled_) {
            wake = std::min(wake, accepted_ + milliseconds(faults_.stallAfterMs));
        }
        // A wake time already past gives a negative value, which the clamp turns into 0, so poll
        // returns at once.
        int timeout = int(std::chrono::duration_cast<milliseconds>(wake - now).count());
        timeout = std::clamp(timeout, 0, kPollCapMs);

        pollfd p{};
        p.fd = fd_;
        p.events = POLLIN;
        // POLLOUT is asked for only when there is something that may be written; an idle writable
        // socket would otherwise wake poll at once on every round.
        if (OutPending() > 0 && !stalled_ && !WritePaused(now)) {
            p.events |= POLLOUT;
        }
        const int rc = poll(&p, 1, timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            rep_.Error(Tag() + "error poll failed: " + std::strerror(errno));
            Close("poll failed");
            break;
        }
        // A timeout: the next round does the timed work.
        if (rc == 0) {
            continue;
        }
        // Hang-up and error also go to ReadAvailable, where recv returns 0 or fails and sets
        // peerGone_.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ReadAvailable();
            // What came before the close (a stop message, say) is handled first.
            if (!closing_) {
                ProcessInput();
            }
            if (!peerGone_.empty()) {
                Close(peerGone_);
            }
        }
        if (!closing_ && (p.revents & POLLOUT)) {
            WriteOut();
        }
    }
    // Runs on every way out of the loop, including a failed setup or poll.
    Finish();
}

// At most 16 reads of 64 KiB, about 1 MiB, per call. Read returning 0 or a real error is only
// noted in peerGone_, so Run can first handle what was already received. EAGAIN just ends the
// round.
void SessionRunner::ReadAvailable() {
    uint8_t buf[kReadSize];
    // Bounded: other work of this session gets its turn between rounds.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            received_ += n;
            continue;
        }
        if (n == 0) {
            peerGone_ = "peer closed";
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peerGone_ = std::string("receive failed: ") + std::strerror(errno);
        }
        return;
    }
}

// A client that sends its last message (a stop) and closes while the stream
// still comes resets the connection; what it sent before is still readable
// and is handled before the session closes.
void SessionRunner::TakeLastInput() {
    // Called from WriteOut after a failed send; MSG_DONTWAIT keeps it from blocking, and it stops
    // at the first read that returns nothing.
    uint8_t buf[kReadSize];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        in_.insert(in_.end(), buf, buf + n);
        received_ += n;
    }
    ProcessInput();
}

// Consumed messages are erased in one step at the end rather than one by one; an incomplete tail
// stays in in_ for the next read.
void SessionRunner::ProcessInput() {
    size_t off = 0;
    while (!closing_) {
        size_t used = 0;
        if (!ProcessOne(in_.data() + off, in_.size() - off, used)) {
            break;
        }
        off += used;
    }
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(std::min(off, in_.size())));
}

// One message from the front of the data; false when it is incomplete or bad.
bool SessionRunner::ProcessOne(const uint8_t* data, size_t avail, size_t& used) {
    // Incomplete data is not an error: false with used 0 leaves it in place until more arrives.
    if (avail < size_t(kHeadSize)) {
        return false;
    }
    const Head h = ParseHead(data);
    if (!h.magicOk) {
        Violation("bad magic [" + Hex4(data) + "], expected \"QLIX\"");
        return false;
    }
    // The length is checked from the head alone, before waiting for the body, so a huge length
    // cannot make in_ grow without bound.
    if (h.length <= 0 || int64_t(h.length) > cfg_.maxMessage) {
        Violation("bad length " + std::to_string(h.length) + " in head of type " + std::to_string(h.type) +
                  " (allowed 1.." + std::to_string(cfg_.maxMessage) + ")");
        return false;
    }
    if (h.type != kTypeTalk && h.length % 16 != 0) {
        Violation("length " + std::to_string(h.length) + " of type " + std::to_string(h.type) +
                  " is not a multiple of 16");
        return false;
    }
    // The head is valid but the body has not fully arrived; wait for more.
    if (avail < size_t(kHeadSize) + size_t(h.length)) {
        return false;
    }
    const uint8_t* payload = data + kHeadSize;
    // The checksum is the XOR of the payload bytes and is computed for talk packets too, where a
    // mismatch is only passed on as a problem.
    const uint8_t sum = XorSum(payload, size_t(h.length));
    if (h.type == kTypeTalk) {
        // Talk audio is a raw device frame, not enciphered; a bad one is
        // counted and the session goes on, as the client's audio must not end it.
        used = size_t(kHeadSize) + size_t(h.length);
        ++messages_;
        Talk(payload, size_t(h.length),
             h.checksum == sum ? std::string()
                               : "checksum " + std::to_string(h.checksum) + " in head, payload gives " +
                                     std::to_string(sum));
        return true;
    }
    if (h.checksum != sum) {
        Violation("checksum " + std::to_string(h.checksum) + " in head of type " + std::to_string(h.type) +
                  ", payload gives " + std::to_string(sum));
        return false;
    }
    used = size_t(kHeadSize) + size_t(h.length);
    ++messages_;
    std::string text;
    std::string error;
    if (!DecipherText(payload, h.length, text, error)) {
        Violation("cipher: " + error + " (type " + std::to_string(h.type) + ")");
        return false;
    }
    // A prefix test: rfind from position 0 only matches at the start.
    if (text.rfind("{\"HEAD\":", 0) != 0) {
        Violation("cipher: payload of type " + std::to_string(h.type) +
                  " does not decipher to a message (wrong key?)");
        return false;
    }
    const size_t n = text.size();
    // The text must end in one line feed: "...}\n" passes, while "...}\r\n", "...}\n\n" and texts
    // shorter than two characters are refused.
    if (n < 2 || text[n - 1] != '\n' || text[n - 2] == '\n' || text[n - 2] == '\r') {
        Violation("text of type " + std::to_string(h.type) + " does not end in exactly one line feed");
        return false;
    }
    Json::CharReaderBuilder builder;
    // Strict mode rejects comments, trailing data and other lenient input that jsoncpp would
    // otherwise accept.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value msg;
    std::string errs;
    if (!reader->parse(text.data(), text.data() + n, &msg, &errs)) {
        Violation("text of type " + std::to_string(h.type) + " is not JSON: " + errs);
        return false;
    }
    const Json::Value& head = msg["HEAD"];
    if (!head.isObject() || !head["MSGTYPE"].isIntegral() || !head["TRANSNO"].isIntegral() ||
        !head["SESSIONID"].isString() || !head["VERSION"].isIntegral()) {
        Violation("\"HEAD\" of type " + std::to_string(h.type) +
                  " lacks integer MSGTYPE, TRANSNO, VERSION or string SESSIONID");
        return false;
    }
    if (head["MSGTYPE"].asLargestInt() != int64_t(h.type)) {
        Violation("MSGTYPE " + std::to_string(head["MSGTYPE"].asLargestInt()) + " differs from head type " +
                  std::to_string(h.type));
        return false;
    }
    if (head["VERSION"].asLargestInt() != kVersion) {
        Violation("VERSION " + std::to_string(head["VERSION"].asLargestInt()) + ", expected 4096");
        return false;
    }
    // Two members when PARAM is present, otherwise one, so HEAD and PARAM are the only members
    // allowed.
    if (msg.getMemberNames().size() != (msg.isMember("PARAM") ? 2u : 1u)) {
        Violation("message of type " + std::to_string(h.type) + " has members besides HEAD and PARAM");
        return false;
    }
    // Text that differs from the re-serialized form is only warned about; the message is still
    // handled.
    if (CompactText(msg) != text) {
        Warning("text of type " + std::to_string(h.type) + " is not in the compact sorted form");
    }
    Handle(h.type, msg);
    // Stops ProcessInput after a handler has closed the session, so later messages in the buffer
    // are not handled.
    return !closing_;
}

// The first message decides the kind and is not processed again. A first register goes only to
// Register, while a first non-register message is handled as a command. Later on a command
// session, a message with REGKEY is treated as an ordinary command.
void SessionRunner::Handle(uint32_t type, const Json::Value& msg) {
    const Json::Value& param = msg["PARAM"];
    const bool isRegister = param.isObject() && param.isMember("REGKEY");
    if (kind_.empty()) {
        if (isRegister) {
            kind_ = "media";
            ResolveProfile(cfg_, kind_, index_, type, param, taken_, faults_, source_, stream_);
            Register(type, msg);
            return;
        }
        kind_ = "command";
        ResolveProfile(cfg_, kind_, index_, type, param, taken_, faults_, source_, stream_);
        rep_.Event(Tag() + "kind command");
    } else if (isRegister && kind_ == "media") {
        Violation("a second register on a media session");
        return;
    }
    // Keep-alives are counted but neither recorded as commands nor answered.
    if (type == kTypeKeepAlive) {
        ++keepAlives_;
        if (msg.isMember("PARAM")) {
            Warning("keep-alive with a PARAM");
        }
        rep_.Event(Tag() + "keepalive count=" + std::to_string(keepAlives_));
        return;
    }
    Command(type, msg);
}

// Made on first use; Finish also calls it, so a session without talk packets still gets a receiver
// whose statistics go into the summary.
TalkReceiver& SessionRunner::Talker() {
    if (!talk_) {
        // The codec of the session's own audio is the one it takes.
        const TalkCodec* expected = FindTalkCodec(stream_.talkAudio.codec);
        talk_ = std::make_unique<TalkReceiver>(cfg_.talkIn, cfg_.talkDir, index_,
                                               expected != nullptr ? *expected : *FindTalkCodec("alaw"));
    }
    return *talk_;
}

void SessionRunner::Talk(const uint8_t* payload, size_t size, const std::string& headProblem) {
    std::vector<std::string> warnings;
    const std::string what = Talker().Take(payload, size, headProblem, warnings);
    for (const std::string& w : warnings) {
        Warning(w);
    }
    rep_.Event(Tag() + "talk bytes=" + std::to_string(size) + " count=" + std::to_string(talk_->packets()) + " " +
               what);
}

// Checks the key, the absence of SAVETO, and TRANSNO 0 with an empty SESSIONID, in that order; the
// first that fails ends the session without an answer.
void SessionRunner::Register(uint32_t type, const Json::Value& msg) {
    const Json::Value& head = msg["HEAD"];
    const Json::Value& param = msg["PARAM"];
    if (!param["REGKEY"].isString() || param["REGKEY"].asString() != kRegKey) {
        Violation("register with REGKEY " + OneLine(param["REGKEY"]) + ", expected \"" + kRegKey + "\"");
        return;
    }
    if (param.isMember("SAVETO")) {
        Violation("register carries SAVETO");
        return;
    }
    if (head["TRANSNO"].asLargestInt() != 0 || !head["SESSIONID"].asString().empty()) {
        Violation("register with TRANSNO " + std::to_string(head["TRANSNO"].asLargestInt()) + " and SESSIONID " +
                  OneLine(head["SESSIONID"]) + ", expected 0 and \"\"");
        return;
    }
    // The session id is the configured prefix followed by the session index, so it is unique among
    // this server's sessions.
    sessionId_ = cfg_.sessionIdPrefix + std::to_string(index_);
    registerType_ = type;
    // A nonzero refuse setting is answered as the errorcode, and the library is then not
    // consulted.
    int64_t code = faults_.refuse;
    // The library serves a register naming a vehicle, unless the config asks
    // for the fixed recorded stream (frames) or no stream at all.
    if (code == 0 && type == kTypeRemoteFile && library_ != nullptr && stream_.format != kNoStreamFormat &&
        stream_.frames == 0 && PlaybackRequest::NamesVehicle(param)) {
        code = PreparePlayback(param);
    }
    register_ = Json::Value(Json::objectValue);
    register_["type"] = Json::UInt64(type);
    register_["param"] = param;
    register_["errorcode"] = Json::Int64(code);
    register_["sessionid"] = sessionId_;
    rep_.Event(Tag() + "register type=" + std::to_string(type) + " errorcode=" + std::to_string(code) +
               " sessionid=" + sessionId_ + " param=" + OneLine(param));

    Json::Value answer;
    answer["HEAD"]["MSGTYPE"] = Json::UInt64(type);
    answer["HEAD"]["SESSIONID"] = sessionId_;
    answer["HEAD"]["TRANSNO"] = 0;
    answer["HEAD"]["VERSION"] = kVersion;
    answer["PARAM"]["ERRORCODE"] = Json::Int64(code);
    // Only an accepted register (code 0) starts a stream, and only once its answer has entered
    // out_.
    Schedule(type, answer, code == 0,
             "answer register type=" + std::to_string(type) + " errorcode=" + std::to_string(code));
}

// A refusal found while reading the request returns the code Read chose. A stream that cannot be
// made gives kErrorNoContent. On success the stream waits in playbackReady_ until StartStream
// takes it.
int64_t SessionRunner::PreparePlayback(const Json::Value& param) {
    PlaybackRequest request;
    int64_t code = 0;
    std::string problem;
    if (!request.Read(param, *library_, code, problem)) {
        Warning("register refused with errorcode " + std::to_string(code) + ": " + problem);
        return code;
    }
    std::string error;
    playbackReady_ = LibraryStream::Create(request, stream_, faults_, index_, frameLog_, error);
    if (!playbackReady_) {
        rep_.Error(Tag() + "error cannot make the playback: " + error);
        return kErrorNoContent;
    }
    return 0;
}

// Called only when playback_ is set; a control the playback rejects is a warning, not a violation.
void SessionRunner::PlayControl(const Json::Value& param) {
    std::string text;
    if (playback_->Control(param, Clock::now(), text)) {
        rep_.Event(Tag() + "control " + text);
    } else {
        Warning(text);
    }
}

// Every command is recorded for the summary before its answer is decided, including those that get
// no answer.
void SessionRunner::Command(uint32_t type, const Json::Value& msg) {
    const Json::Value& head = msg["HEAD"];
    const int64_t transNo = head["TRANSNO"].asLargestInt();
    Json::Value record(Json::objectValue);
    record["type"] = Json::UInt64(type);
    record["transno"] = Json::Int64(transNo);
    record["sessionid"] = head["SESSIONID"];
    record["param"] = msg["PARAM"];
    commands_.append(record);
    rep_.Event(Tag() + "command type=" + std::to_string(type) + " transno=" + std::to_string(transNo) +
               " sessionid=" + head["SESSIONID"].asString() + " param=" + OneLine(msg["PARAM"]));

    // Play control acts on a library playback. The answer, if any, follows the same rules as any
    // other command.
    if (kind_ == "media" && type == kTypePlayControl && playback_ != nullptr) {
        PlayControl(msg["PARAM"]);
    }
    if (kind_ == "media" && cfg_.mediaAnswerTypes.count(type) == 0) {
        return;  // inside a stream an answer would corrupt it
    }
    // The answer is chosen in this order: a configured answer for the type, then a library search,
    // then ERRORCODE 0 under the request's own type.
    Answer answer;
    answer.param["ERRORCODE"] = 0;
    const auto it = cfg_.answers.find(type);
    if (it != cfg_.answers.end()) {
        answer = it->second;
    } else if (library_ != nullptr && SearchService::Handles(type)) {
        // The service holds only references, so one is made per request.
        const SearchAnswer found = SearchService(*library_, stream_).Answer(type, msg["PARAM"]);
        if (!found.problem.empty()) {
            Warning("search type=" + std::to_string(type) + " transno=" + std::to_string(transNo) + " errorcode=" +
                    std::to_string(found.param["ERRORCODE"].asInt64()) + ": " + found.problem);
        }
        answer.type = found.type;
        answer.param = found.param;
    }
    if (answer.silent) {
        return;
    }
    // A negative answer type means the answer reuses the request's type.
    const uint32_t answerType = answer.type >= 0 ? uint32_t(answer.type) : type;
    Json::Value out;
    out["HEAD"]["MSGTYPE"] = Json::UInt64(answerType);
    out["HEAD"]["SESSIONID"] = head["SESSIONID"];
    out["HEAD"]["TRANSNO"] = Json::Int64(transNo);
    out["HEAD"]["VERSION"] = kVersion;
    if (!answer.param.isNull()) {
        out["PARAM"] = answer.param;
    }
    Schedule(answerType, out, false,
             "answer type=" + std::to_string(answerType) + " transno=" + std::to_string(transNo));
}

// An answer counts as faulty when faultPackets is 0 (every answer) or while fewer answers than
// faultPackets were made; with faultPackets 2 only the first two are. Garbage, then a zero head,
// are placed ahead of the real packet.
void SessionRunner::Schedule(uint32_t type, Json::Value msg, bool startsStream, const std::string& what) {
    const bool faulty = faults_.faultPackets == 0 || answerPackets_ < faults_.faultPackets;
    ++answerPackets_;
    Bytes bytes;
    if (faulty && faults_.garbage > 0) {
        // Never contains "QLIX": every byte lies in 0xA0..0xAF.
        for (int64_t i = 0; i < faults_.garbage; ++i) {
            bytes.push_back(uint8_t(0xA0 + (i % 16)));
        }
    }
    if (faulty && faults_.zeroHead) {
        AppendHead(bytes, 0, type, 0);
    }
    if (faulty && faults_.bigPacket > 0) {
        // Rounded up to a multiple of 16 and capped at 256 MiB; bigPacket 1000 gives 1008.
        const int64_t size = std::min<int64_t>((faults_.bigPacket + 15) / 16 * 16, 256LL * 1024 * 1024);
        if (msg["PARAM"].isNull()) {
            msg["PARAM"] = Json::Value(Json::objectValue);
        }
        if (msg["PARAM"].isObject()) {
            // An empty PADDING is set first so that base counts the member's name and quotes; only
            // its value then grows.
            msg["PARAM"]["PADDING"] = "";
            const int64_t base = int64_t(CompactText(msg).size());
            // A text of size - 1 bytes enciphers to exactly size bytes.
            if (base <= size - 1) {
                msg["PARAM"]["PADDING"] = std::string(size_t(size - 1 - base), 'x');
            } else {
                Warning("big packet of " + std::to_string(size) + " bytes is smaller than the answer itself");
            }
        } else {
            Warning("big packet needs an object PARAM");
        }
    }
    Bytes packet;
    if (!BuildPacket(type, msg, packet)) {
        rep_.Error(Tag() + "error cannot encipher an answer");
        Close("cipher failed");
        return;
    }
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    queued_ += bytes.size();
    // The limit is raised by the big packet size so that a deliberately large answer does not by
    // itself count as an unread backlog.
    if (OutPending() + queued_ > kMaxQueued + size_t(std::max<int64_t>(faults_.bigPacket, 0))) {
        // A client that sends requests but never reads its answers.
        Violation("more than " + std::to_string(kMaxQueued) + " bytes of answers wait for the client to read");
        return;
    }
    // Every answer is due delayMs after it was made.
    scheduled_.push_back({Clock::now() + milliseconds(faults_.delayMs), std::move(bytes), startsStream, what});
}

// Chooses one stream in this order: a prepared library playback, a voice stream, a device stream
// for a usable format, and otherwise the source file. When none applies, the session goes on
// without a stream.
void SessionRunner::StartStream(Clock::time_point now) {
    const bool recorded = registerType_ == kTypeRemoteFile;
    StreamConfig stream = stream_;
    // With neither a format nor a source file a live register still gets its
    // stream: the test pattern, or the device's audio.
    if (stream.format.empty() && source_.file.empty() && !recorded) {
        stream.format = kDefaultStreamFormat;
    }
    if (playbackReady_ || (!stream.format.empty() && stream.format != kNoStreamFormat)) {
        std::string error;
        const Json::Value& param = register_["param"];
        if (playbackReady_) {
            playback_ = playbackReady_.get();
            device_ = std::move(playbackReady_);
        } else if (VoiceStream::Serves(registerType_, param)) {
            // The voice stream takes DATATYPE from the register's parameters.
            device_ = VoiceStream::Create(stream, faults_, param["DATATYPE"].asInt64(), index_, frameLog_, error);
        } else {
            device_ = DeviceStream::Create(stream, faults_, recorded, index_, frameLog_, error);
        }
        // A stream that cannot be made is reported, but the session stays open.
        if (!device_) {
            rep_.Error(Tag() + "error cannot start the device stream: " + error);
            return;
        }
        if (faults_.splitEvery > 0) {
            // Each piece of a split frame leaves in its own segment.
            const int one = 1;
            // Disables Nagle's algorithm so that small pieces are not combined into one segment.
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        device_->Start(Clock::now());
        rep_.Event(Tag() + "stream start " + device_->Describe());
        return;
    }
    if (source_.file.empty()) {
        return;
    }
    file_.open(source_.file, std::ios::binary);
    if (!file_) {
        rep_.Error(Tag() + "error cannot open source " + source_.file);
        return;
    }
    streaming_ = true;
    nextChunk_ = now;
    rep_.Event(Tag() + "stream start file=" + source_.file);
}

void SessionRunner::FeedChunk(Clock::time_point now) {
    // Reads up to one chunk; got may be smaller at the end of the file.
    Bytes chunk(size_t(source_.chunk));
    file_.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
    std::streamsize got = file_.gcount();
    // The file is rewound only after something was streamed, so an empty file ends the stream
    // instead of looping forever. clear() resets the end-of-file state, without which seekg would
    // fail.
    if (got <= 0 && source_.loop && streamBytes_ > 0) {
        file_.clear();
        file_.seekg(0);
        file_.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        got = file_.gcount();
    }
    if (got <= 0) {
        streaming_ = false;
        rep_.Event(Tag() + "stream end bytes=" + std::to_string(streamBytes_));
        return;
    }
    out_.insert(out_.end(), chunk.begin(), chunk.begin() + got);
    streamBytes_ += got;
    if (source_.rate > 0) {
        // The time this chunk takes at the configured rate: 65536 bytes at 131072 bytes per second
        // is half a second.
        const auto interval = std::chrono::nanoseconds(int64_t(got) * 1000000000LL / source_.rate);
        // Keep the average rate, but do not burst after a slow reader.
        nextChunk_ += interval;
        // When the schedule is more than one interval behind, it restarts from now, so the missed
        // time is not sent as a burst.
        if (nextChunk_ + interval < now) {
            nextChunk_ = now;
        }
    } else {
        // With no rate the file goes as fast as out_ drains, limited only by the one-chunk check
        // in Run.
        nextChunk_ = now;
    }
}

void SessionRunner::FeedDevice(Clock::time_point now) {
    const size_t before = out_.size();
    // The budget is positive because Run calls this only while less than kStreamHighWater is
    // pending. The device appends to out_ and records in cuts_ the absolute positions, counted
    // from outStart_, where a write must end.
    device_->Produce(now, kStreamHighWater - OutPending(), out_, outStart_, cuts_);
    streamBytes_ += int64_t(out_.size() - before);
    // A failure and the end are each reported once, however often the device is polled afterwards.
    if (!deviceFailureReported_ && !device_->failure().empty()) {
        deviceFailureReported_ = true;
        rep_.Error(Tag() + "error the device stream stopped: " + device_->failure());
    }
    if (device_->Finished() && !deviceEndReported_) {
        deviceEndReported_ = true;
        rep_.Event(Tag() + "stream end frames=" + std::to_string(device_->frames()) +
                   " packets=" + std::to_string(device_->packets()) + " bytes=" + std::to_string(streamBytes_));
    }
}

void SessionRunner::WriteOut() {
    while (OutPending() > 0 && !stalled_ && !closing_) {
        size_t allow = OutPending();
        if (faults_.closeAfterBytes > 0) {
            // Writes are clipped so that sent_ lands exactly on a byte threshold: with
            // closeAfterBytes 1000 and 900 sent, at most 100 bytes go.
            allow = std::min<size_t>(allow, size_t(std::max<int64_t>(0, faults_.closeAfterBytes - sent_)));
        }
        if (faults_.stallAfterBytes > 0) {
            allow = std::min<size_t>(allow, size_t(std::max<int64_t>(0, faults_.stallAfterBytes - sent_)));
        }
        const int64_t at = outStart_ + int64_t(outOff_);
        // Cuts at or behind the current position are spent; the next cut caps this write, so each
        // piece of a split frame is written by its own send.
        while (!cuts_.empty() && cuts_.front() <= at) {
            cuts_.pop_front();
        }
        if (!cuts_.empty()) {
            allow = std::min<size_t>(allow, size_t(cuts_.front() - at));
        }
        if (allow > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
            // that would end the process.
            const ssize_t n = send(fd_, out_.data() + outOff_, allow, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    const std::string why = std::string("send failed: ") + std::strerror(errno);
                    // The peer's last messages, such as a stop, are read and handled first, so a
                    // protocol reason they cause takes precedence over the send error.
                    TakeLastInput();
                    if (!closing_) {
                        Close(why);
                    }
                }
                break;
            }
            outOff_ += size_t(n);
            sent_ += n;
            ++writes_;
            // The pause begins only when the write reached the cut exactly; a short write leaves
            // the rest of the piece for the next send.
            if (!cuts_.empty() && cuts_.front() == at + n) {
                cuts_.pop_front();
                pauseUntil_ = Clock::now() + kSplitPause;
            }
        }
        if (faults_.closeAfterBytes > 0 && sent_ >= faults_.closeAfterBytes) {
            Close("close-after-bytes");
            break;
        }
        if (faults_.stallAfterBytes > 0 && sent_ >= faults_.stallAfterBytes) {
            Stall("after " + std::to_string(sent_) + " bytes");
            break;
        }
        if (WritePaused(Clock::now())) {
            break;
        }
    }
    // out_ is trimmed only when everything was sent or more than 1 MiB has gone, to avoid moving
    // the buffer after every write; outStart_ grows by the same amount so that cut positions stay
    // valid.
    if (outOff_ > 0 && (outOff_ == out_.size() || outOff_ > (1u << 20))) {
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(outOff_));
        outStart_ += int64_t(outOff_);
        outOff_ = 0;
    }
}

void SessionRunner::Finish() {
    // FIN first, so the peer reads everything that was sent; unread input
    // would otherwise turn the close into a reset.
    shutdown(fd_, SHUT_WR);
    uint8_t buf[4096];
    // Drains at most 64 reads of 4 KiB without blocking, so unread input does not hold up the
    // close.
    for (int i = 0; i < 64 && recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd_);
    rep_.Event(Tag() + "closed reason=" + closeReason_ + " sent=" + std::to_string(sent_) +
               " received=" + std::to_string(received_) + " keepalives=" + std::to_string(keepAlives_));

    Json::Value s(Json::objectValue);
    s["index"] = Json::Int64(index_);
    s["peer"] = peer_;
    s["kind"] = kind_.empty() ? "unknown" : kind_;
    s["register"] = register_;
    s["commands"] = commands_;
    s["keepalives"] = Json::Int64(keepAlives_);
    // Adds the talk receiver's statistics to the summary, creating the receiver if no talk packet
    // arrived.
    Talker().AddStats(s);
    s["messages"] = Json::Int64(messages_);
    s["bytes_received"] = Json::Int64(received_);
    s["bytes_sent"] = Json::Int64(sent_);
    s["stream_bytes"] = Json::Int64(streamBytes_);
    s["stream_frames"] = Json::Int64(device_ ? device_->frames() : 0);
    s["stream_packets"] = Json::Int64(device_ ? device_->packets() : 0);
    s["writes"] = Json::Int64(writes_);
    s["errors"] = errors_;
    s["warnings"] = warnings_;
    s["close_reason"] = closeReason_;
    rep_.AddSummary(s);
}

}  // namespace

// Blocks for the whole session; the runner closes fd in Finish, so the caller must not use or
// close it afterwards.
void RunSession(int fd, int64_t index, const std::string& peer, const Config& config, const Library* library,
                Reporter& reporter, FrameLog* frameLog, const std::atomic<bool>& stop) {
    SessionRunner runner(fd, index, peer, config, library, reporter, frameLog, stop);
    runner.Run();
}

}  // namespace mediasim
