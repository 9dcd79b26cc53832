// The simulator as the clients see it: started as a child process, spoken to
// over loopback with packets built by the project's wire format library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/DevicePackets.h"
#include "testsupport/MediaSimClient.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using mediasimtest::Client;
using mediasimtest::Sim;
using testsupport::Clock;
using testsupport::MsSince;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Register parameters shared by most tests; the simulator logs and records them, and tests read
// them back from the stats.
constexpr const char* kRegParam = R"({"CHANNEL":1,"DATATYPE":0,"REGKEY":"~korbelin~","VEHICLEID":"V1"})";


// Builds an enciphered packet with the wire library; an empty param sends no payload text. A build
// error fails the current test but the packet is still returned.
Bytes Packet(uint32_t type, int32_t transNo, const std::string& param, const std::string& sessionId = "") {
    Bytes packet;
    EXPECT_EQ(MediaBuildPacket(type, sessionId, transNo, param.empty() ? nullptr : param.c_str(),
                               int(param.size()), packet),
              0u);
    return packet;
}

// Defaults to a live register (kMediaMsgRealTime, logged as 61442).
Bytes Register(const std::string& param = kRegParam, uint32_t type = kMediaMsgRealTime) {
    return Packet(type, 0, param);
}

// Byte 12 lies in the head's checksum field; callers pass a changed value to get a packet whose
// checksum disagrees.
Bytes WithChecksum(Bytes p, uint32_t sum) {
    p[12] = uint8_t(sum);
    return p;
}

// Frames any text as given, so tests can send text that breaks the compact-form rules; the buffer
// is the 16-byte head plus the padded payload.
Bytes TextPacket(const std::string& text, uint32_t type) {
    Bytes out(size_t(16 + MediaPaddedLength(int(text.size()))));
    EXPECT_GT(MediaFramePacket(text, type, out.data(), int(out.size())), 0);
    return out;
}

// Deterministic bytes, (31*i + 7) mod 256: 7, 38, 69, ..., so any shift or loss in the stream
// shows up in a byte compare.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char((i * 31 + 7) & 0xFF);
    }
    return s;
}

// Parse errors are ignored; a missing or broken file yields a null value, whose members read as
// empty, so the assertions fail instead of crashing.
Json::Value ReadJsonFile(const std::string& path) {
    std::ifstream in(path);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

class MediaSim : public ::testing::Test {
protected:
    // Each test gets its own temporary folder for sources, configs and stats.
    testsupport::TempDir dir_{"mediasim"};
};

TEST_F(MediaSim, RegisterIsAnsweredThenTheSourceIsStreamedOnce) {
    const std::string stream = Pattern(10000);
    const std::string source = dir_.write("stream.bin", stream);
    const std::string stats = dir_.file("stats.json");
    // A 1000-byte chunk with no looping: 10000 bytes come as ten chunks and then the stream ends.
    Sim sim({"-v", "--source", source, "--chunk", "1000", "--no-loop", "--stats", stats});
    const int port = sim.Port();
    ASSERT_GT(port, 0);

    Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(Register()));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));
    EXPECT_EQ(head.type, kMediaMsgRealTime);
    EXPECT_EQ(answer["HEAD"]["MSGTYPE"].asUInt(), kMediaMsgRealTime);
    EXPECT_EQ(answer["HEAD"]["SESSIONID"].asString(), "sim-1");
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 0);
    EXPECT_EQ(answer["HEAD"]["VERSION"].asInt(), 4096);
    EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);

    const Bytes got = c.Recv(stream.size());
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == Bytes(stream.begin(), stream.end()));
    // Without looping the stream ends there, and the session stays open.
    ASSERT_TRUE(sim.WaitLine({"session 1 stream end bytes=10000"}));
    // Nothing more arrives within 300 ms, yet the connection stays open.
    EXPECT_TRUE(c.Recv(1, milliseconds(300)).empty());
    EXPECT_FALSE(c.closed());

    // 61442 is 0xF002, the live register type sent by Register().
    ASSERT_TRUE(sim.WaitLine({"session 1 register type=61442 errorcode=0 sessionid=sim-1", "\"VEHICLEID\":\"V1\""}));
    EXPECT_EQ(sim.Stop(), 0);
    const Json::Value s = ReadJsonFile(stats);
    ASSERT_EQ(s["sessions"].size(), 1u);
    EXPECT_EQ(s["sessions"][0]["kind"].asString(), "media");
    EXPECT_EQ(s["sessions"][0]["register"]["param"]["CHANNEL"].asInt(), 1);
    EXPECT_EQ(s["sessions"][0]["register"]["param"]["REGKEY"].asString(), "~korbelin~");
    // The stats record the register param and the exact byte count streamed.
    EXPECT_EQ(s["sessions"][0]["stream_bytes"].asInt(), 10000);
}

TEST_F(MediaSim, LoopingSourceRepeatsAtTheConfiguredRate) {
    const std::string stream = Pattern(1000);
    const std::string source = dir_.write("stream.bin", stream);
    // 4000 bytes at 8000 bytes per second take about half a second.
    Sim sim({"--source", source, "--chunk", "500", "--rate", "8000"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(Register()));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));
    const auto start = Clock::now();
    // Four passes over the 1000-byte source show that it loops.
    const Bytes got = c.Recv(4000);
    const int64_t ms = MsSince(start);
    ASSERT_EQ(got.size(), 4000u);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], uint8_t(stream[i % stream.size()])) << "at " << i;
    }
    // At 8000 bytes a second the 4000 bytes take about 500 ms; asking for 300 ms leaves room for
    // an initial burst.
    EXPECT_GE(ms, 300);
}

TEST_F(MediaSim, RefusedRegisterCarriesTheCodeAndNoStream) {
    const std::string source = dir_.write("stream.bin", Pattern(5000));
    // 65537 checks that a refusal code above 16 bits comes back whole.
    for (const int64_t code : {1LL, 65537LL}) {
        SCOPED_TRACE(code);
        Sim sim({"-v", "--source", source, "--refuse", std::to_string(code)});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(Register()));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt64(), code);
        // A refused register gets its answer and no stream bytes.
        EXPECT_TRUE(c.Recv(1, milliseconds(500)).empty());
        EXPECT_TRUE(sim.WaitLine({"register type=61442 errorcode=" + std::to_string(code)}));
    }
}

TEST_F(MediaSim, LateAnswerComesAfterTheDelay) {
    // Beyond the clients' 6-second wait for a register answer.
    Sim sim({"--delay-ms", "6500"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send(Register()));
    // Not even one byte arrives in the first 6000 ms.
    EXPECT_TRUE(c.Recv(1, milliseconds(6000)).empty());
    MediaCmdHead head{};
    Json::Value answer;
    // The 10-second wait covers the 6500 ms delay.
    ASSERT_TRUE(c.RecvMessage(head, answer, milliseconds(10000)));
    EXPECT_GE(MsSince(start), 6500);
    EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);
}

TEST_F(MediaSim, CommandAnswersEchoTransNoAndFollowTheConfig) {
    const std::string config = dir_.write("sim.json", R"({
        "answers": {
            "0xF004": {"param": {"ERRORCODE": 0, "DAYS": [1, 5]}},
            "61446": {"type": 6, "param": {"ERRORCODE": 0, "BAR": "x"}},
            "61448": null
        }
    })");
    const std::string stats = dir_.file("stats.json");
    Sim sim({"-v", "--config", config, "--stats", stats});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    // 0xF000 is not configured in "answers"; the expectations below show it still gets an answer
    // with ERRORCODE 0.
    ASSERT_TRUE(c.Send(Packet(0xF000, 11, R"({"USER":"op"})")));
    ASSERT_TRUE(c.Send(Packet(0xF008, 12, R"({"CTRLFLAG":1})")));
    ASSERT_TRUE(c.Send(Packet(0xF004, 13, R"({"VEHICLEID":"V1"})")));
    ASSERT_TRUE(c.Send(Packet(0xF006, 14, R"({"VEHICLEID":"V1"})")));
    // A keepalive is counted, not answered.
    ASSERT_TRUE(c.Send(Packet(kMediaMsgKeepAlive, 0, "")));

    struct Expect {
        uint32_t type;
        int transNo;
        const char* member;
    };
    // 0xF008 is configured silent, so the answers are those of 11, 13 and 14 in order.
    for (const Expect& e : {Expect{0xF000, 11, nullptr}, Expect{0xF004, 13, "DAYS"}, Expect{6, 14, "BAR"}}) {
        SCOPED_TRACE(e.transNo);
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(head.type, e.type);
        EXPECT_EQ(answer["HEAD"]["MSGTYPE"].asUInt(), e.type);
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), e.transNo);
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);
        if (e.member != nullptr) {
            EXPECT_TRUE(answer["PARAM"].isMember(e.member));
        }
    }
    // No answer follows for the silent 0xF008 or for the keepalive.
    EXPECT_TRUE(c.Recv(1, milliseconds(300)).empty());
    ASSERT_TRUE(sim.WaitLine({"session 1 keepalive count=1"}));
    EXPECT_EQ(sim.Stop(), 0);

    const Json::Value s = ReadJsonFile(stats)["sessions"][0];
    EXPECT_EQ(s["kind"].asString(), "command");
    EXPECT_EQ(s["keepalives"].asInt(), 1);
    // The commands list holds the silent 0xF008 too, in arrival order, but not the keepalive.
    ASSERT_EQ(s["commands"].size(), 4u);
    const int transNos[] = {11, 12, 13, 14};
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        EXPECT_EQ(s["commands"][i]["transno"].asInt(), transNos[i]);
    }
    EXPECT_EQ(s["commands"][1]["param"]["CTRLFLAG"].asInt(), 1);
    EXPECT_EQ(s["errors"].size(), 0u);
}

TEST_F(MediaSim, MediaSessionCountsKeepAlivesAndTalkAndAnswersOnlyF00B) {
    // No stream, so that the answers are the only bytes the session reads.
    Sim sim({"-v", "--stream-format", "none"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(Register()));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));
    const std::string sid = answer["HEAD"]["SESSIONID"].asString();
    for (int i = 0; i < 3; ++i) {
        // Keepalives on a media session carry the SESSIONID its register answer gave.
        ASSERT_TRUE(c.Send(Packet(kMediaMsgKeepAlive, 0, "", sid)));
    }
    // A playback control inside a stream is recorded, not answered.
    ASSERT_TRUE(c.Send(Packet(0xF008, 5, R"({"CTRLFLAG":5})", sid)));
    EXPECT_TRUE(sim.WaitLine({"session 1 keepalive count=3"}));
    EXPECT_TRUE(sim.WaitLine({"session 1 command type=61448 transno=5 sessionid=" + sid}));
    EXPECT_TRUE(c.Recv(1, milliseconds(300)).empty());

    // Talk audio: a raw frame, not enciphered, only its checksum is checked.
    Bytes talk(16 + 330);
    // The payload is filled with (i*13) mod 256 from byte 16 onward.
    for (size_t i = 16; i < talk.size(); ++i) {
        talk[i] = uint8_t(i * 13);
    }
    // The head is built by hand: 330 is no multiple of 16, which only unenciphered talk audio may
    // carry.
    const MediaCmdHead th{{'Q', 'L', 'I', 'X'}, 330, kMediaMsgTalkAudio, MediaChecksum(talk.data() + 16, 330)};
    MediaPackHead(th, talk.data());
    ASSERT_TRUE(c.Send(talk));
    ASSERT_TRUE(c.Send(talk));
    // Both frames are counted, each 330 bytes.
    EXPECT_TRUE(sim.WaitLine({"session 1 talk bytes=330 count=2"}));

    // 0xF00B expects a command packet on the media session itself.
    ASSERT_TRUE(c.Send(Packet(kMediaMsgCmdFirst, 6, R"({"X":1})", sid)));
    ASSERT_TRUE(c.RecvMessage(head, answer));
    EXPECT_EQ(head.type, kMediaMsgCmdFirst);
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 6);
    // The answer echoes the transno and the session id.
    EXPECT_EQ(answer["HEAD"]["SESSIONID"].asString(), sid);

    // Members out of order are reported, and the session goes on.
    ASSERT_TRUE(c.Send(TextPacket("{\"HEAD\":{\"VERSION\":4096,\"MSGTYPE\":61441,\"SESSIONID\":\"sim-1\",\"TRANSNO\":0}}\n",
                                  kMediaMsgKeepAlive)));
    // The simulator warns about a message whose HEAD members are not in the sorted compact order
    // but still counts it as the fourth keepalive.
    EXPECT_TRUE(sim.WaitLine({"session 1 warning", "compact sorted form"}));
    EXPECT_TRUE(sim.WaitLine({"session 1 keepalive count=4"}));
    EXPECT_FALSE(c.closed());
}

TEST_F(MediaSim, ManySessionsStreamAtOnceAndSigintStopsThem) {
    const std::string stream = Pattern(50000);
    const std::string source = dir_.write("stream.bin", stream);
    const std::string stats = dir_.file("stats.json");
    Sim sim({"--source", source, "--chunk", "8192", "--stats", stats});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    // Twenty clients register before any reads, so all sessions run at once.
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->Send(Register()));
    }
    std::vector<std::string> ids;
    for (auto& c : clients) {
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c->RecvMessage(head, answer));
        ids.push_back(answer["HEAD"]["SESSIONID"].asString());
        // Each client reads two copies of the 50000-byte source, which shows the looping; only the
        // first copy is compared.
        const Bytes got = c->Recv(stream.size() * 2);  // the source loops
        ASSERT_EQ(got.size(), stream.size() * 2);
        EXPECT_TRUE(Bytes(got.begin(), got.begin() + std::ptrdiff_t(stream.size())) == Bytes(stream.begin(), stream.end()));
    }
    std::sort(ids.begin(), ids.end());
    // On sorted ids, unique returns end() only when no id repeats.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());  // one SESSIONID each

    // SIGINT must end the simulator with status 0 and give every session the close reason "server
    // stopping".
    EXPECT_EQ(sim.Stop(SIGINT), 0);
    const Json::Value s = ReadJsonFile(stats);
    ASSERT_EQ(s["sessions"].size(), Json::ArrayIndex(kClients));
    for (const Json::Value& one : s["sessions"]) {
        EXPECT_EQ(one["close_reason"].asString(), "server stopping");
    }
    for (auto& c : clients) {
        // Each client then reads until the simulator closes it, taking at most 16 MiB.
        c->RecvUntilClose(1 << 24);
        EXPECT_TRUE(c->closed());
    }
}

// Garbage, zero-length heads and oversized packets before the answers.
TEST_F(MediaSim, PacketFaultsComeBeforeTheAnswer) {
    {
        SCOPED_TRACE("garbage on the first answer only");
        // Garbage comes before the first answer only; the second answer, to transno 8, arrives
        // without it.
        Sim sim({"--garbage", "16", "--fault-packets", "1"});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(Packet(0xF004, 7, R"({"A":1})")));
        const Bytes garbage = c.Recv(16);
        ASSERT_EQ(garbage.size(), 16u);
        // The garbage must not contain the magic, so a client cannot take it for a head.
        EXPECT_EQ(std::search(garbage.begin(), garbage.end(), kMediaMagic, kMediaMagic + 4), garbage.end());
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 7);
        ASSERT_TRUE(c.Send(Packet(0xF004, 8, R"({"A":1})")));
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 8);
    }
    {
        SCOPED_TRACE("zero-length head");
        Sim sim({"--zero-head"});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        // A 16-byte head with the magic and a zero length comes before the real answer.
        ASSERT_TRUE(c.Send(Packet(0xF004, 9, "")));
        const Bytes h = c.Recv(16);
        ASSERT_EQ(h.size(), 16u);
        EXPECT_TRUE(MediaHasMagic(h.data()));
        EXPECT_EQ(MediaParseHead(h.data()).length, 0);
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 9);
    }
    // Each size becomes the answer's exact payload length.
    for (const int size : {200000, 300000}) {
        SCOPED_TRACE(size);
        // The plain answer of 0xF004, not the library's.
        Sim sim({"--no-library", "--big-packet", std::to_string(size)});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(Packet(0xF004, 10, "")));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(head.length, size);
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 10);
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);
        // A PADDING member makes up almost all of the requested size.
        EXPECT_GT(answer["PARAM"]["PADDING"].asString().size(), size_t(size - 200));
    }
}

TEST_F(MediaSim, CloseAfterBytesCutsTheStreamExactly) {
    const std::string source = dir_.write("stream.bin", Pattern(100000));
    Sim sim({"--source", source, "--close-after-bytes", "5000"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(Register()));
    const Bytes all = c.RecvUntilClose(100000);
    EXPECT_TRUE(c.closed());
    // The 5000 bytes include the register answer, so the stream part is 5000 minus 16 minus the
    // answer's length.
    ASSERT_EQ(all.size(), 5000u);  // register answer and stream together
    const MediaCmdHead head = MediaParseHead(all.data());
    const size_t stream = all.size() - 16 - size_t(head.length);
    const std::string expect = Pattern(stream);
    EXPECT_TRUE(Bytes(all.begin() + 16 + head.length, all.end()) == Bytes(expect.begin(), expect.end()));
}

TEST_F(MediaSim, CloseAfterMsClosesAnIdleConnection) {
    // No register is sent, so the connection closes on the timer alone.
    Sim sim({"--close-after-ms", "500"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const auto start = Clock::now();
    Client c(port);
    c.RecvUntilClose(0);
    EXPECT_TRUE(c.closed());
    // 400 rather than 500 leaves a margin for timing.
    EXPECT_GE(MsSince(start), 400);
}

TEST_F(MediaSim, StallKeepsTheSocketOpenWithoutData) {
    const std::string source = dir_.write("stream.bin", Pattern(100000));
    for (const std::vector<std::string>& stall :
         {std::vector<std::string>{"--stall-after-bytes", "3000"}, std::vector<std::string>{"--stall-after-ms", "300"}}) {
        SCOPED_TRACE(stall[0]);
        std::vector<std::string> args{"-v", "--source", source, "--rate", "20000"};
        args.insert(args.end(), stall.begin(), stall.end());
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(Register()));
        ASSERT_TRUE(sim.WaitLine({"session 1 stall"}));
        // Whatever was under way drains; after that nothing comes, and the socket stays open.
        c.Recv(100000, milliseconds(300));
        EXPECT_TRUE(c.Recv(1, milliseconds(1000)).empty());
        EXPECT_FALSE(c.closed());
        // "sim-1" is the id of the first session; the stalled session still reads and counts
        // keepalives.
        ASSERT_TRUE(c.Send(Packet(kMediaMsgKeepAlive, 0, "", "sim-1")));
        EXPECT_TRUE(sim.WaitLine({"session 1 keepalive count=1"}));
        // Only the byte-triggered stall logs its threshold and the bytes sent at that point.
        if (stall[0] == "--stall-after-bytes") {
            EXPECT_TRUE(sim.WaitLine({"session 1 stall after 3000 bytes sent=3000"}));
        }
    }
}

TEST_F(MediaSim, RulesPickFaultsPerSession) {
    const std::string config = dir_.write("sim.json", R"({
        "rules": [
            {"match": {"kind": "media", "param": {"CHANNEL": 2}}, "faults": {"refuse": 3}},
            {"match": {"index": 3}, "faults": {"garbage": 5}}
        ]
    })");
    Sim sim({"--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    for (const int channel : {1, 2}) {
        Client c(port);
        // Only CHANNEL differs between the two registers; channel 2 matches the first rule and is
        // refused with code 3.
        ASSERT_TRUE(c.Send(Register(R"({"CHANNEL":)" + std::to_string(channel) + R"(,"REGKEY":"~korbelin~"})")));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), channel == 1 ? 0 : 3);
    }
    // The third connection matches the index rule, so 5 garbage bytes come before its answer to
    // 0xF004.
    Client third(port);
    ASSERT_TRUE(third.Send(Packet(0xF004, 1, "")));
    EXPECT_EQ(third.Recv(5).size(), 5u);
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(third.RecvMessage(head, answer));
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 1);
}

// Each bad message closes its own session; the server goes on serving.
TEST_F(MediaSim, BadClientInputClosesOnlyThatSession) {
    const Bytes good = Packet(0xF004, 1, "");
    Bytes badMagic = good;
    badMagic[0] = 'X';
    Bytes negative = good;
    // Byte 7 is the top byte of the length field, so 0xFF there makes the length negative.
    negative[4] = 0xF0;
    negative[7] = 0xFF;
    Bytes odd = good;
    // 17 is not a multiple of 16, the cipher's block size.
    odd[4] = 17;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    };
    // Each case pairs a bad message with the text its session logs before closing.
    const std::vector<Case> cases = {
        {"bad magic", badMagic, "bad magic"},
        {"negative length", negative, "bad length"},
        {"length not a multiple of 16", odd, "not a multiple of 16"},
        {"checksum", WithChecksum(good, good[12] ^ 0x5A), "checksum"},
        {"two line feeds", TextPacket("{\"HEAD\":{\"MSGTYPE\":61444,\"SESSIONID\":\"\",\"TRANSNO\":1,\"VERSION\":4096}}\n\n", 0xF004),
         "exactly one line feed"},
        {"no line feed", TextPacket("{\"HEAD\":{\"MSGTYPE\":61444,\"SESSIONID\":\"\",\"TRANSNO\":1,\"VERSION\":4096}}", 0xF004),
         "exactly one line feed"},
        {"not JSON", TextPacket("{\"HEAD\":{\"MSGTYPE\":61444,\n", 0xF004), "not JSON"},
        {"type differs", TextPacket("{\"HEAD\":{\"MSGTYPE\":61445,\"SESSIONID\":\"\",\"TRANSNO\":1,\"VERSION\":4096}}\n", 0xF004),
         "differs from head type"},
        {"wrong REGKEY", Register(R"({"CHANNEL":1,"REGKEY":"korbelin"})"), "REGKEY"},
        {"SAVETO in register", Register(R"({"REGKEY":"~korbelin~","SAVETO":"/tmp/a.avi"})"), "SAVETO"},
    };
    Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    int index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++index;
        Client c(port);
        ASSERT_TRUE(c.Send(k.bytes));
        // A bad message gets no answer at all, only the close.
        EXPECT_TRUE(c.RecvUntilClose(0).empty());
        EXPECT_TRUE(c.closed());
        // Each case opens one connection, so case k is session k.
        EXPECT_TRUE(sim.WaitLine({"session " + std::to_string(index) + " error", k.logged}));
    }
    Client ok(port);
    ASSERT_TRUE(ok.Send(good));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(ok.RecvMessage(head, answer));
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 1);
}

// Damaged copies of good packets: whatever the damage, the server survives
// and still serves a good client afterwards.
TEST_F(MediaSim, DamagedPacketsNeverStopTheServer) {
    // Starts with the default settings only.
    Sim sim({});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    // A fixed seed makes every run damage the packets the same way.
    std::mt19937 random(20261211);
    const std::vector<Bytes> goods = {Register(), Packet(0xF004, 3, R"({"A":"b"})"), Packet(kMediaMsgKeepAlive, 0, "")};
    for (int round = 0; round < 60; ++round) {
        Bytes p = goods[size_t(round) % goods.size()];
        const int flips = 1 + int(random() % 4);
        for (int f = 0; f < flips; ++f) {
            // Flips 1 to 4 random bits anywhere in the packet, the head included.
            p[random() % p.size()] ^= uint8_t(1u << (random() % 8));
        }
        if (round % 5 == 0) {
            // Every fifth round also cuts the packet short, so the simulator sees a partial
            // message and then the peer's close.
            p.resize(random() % p.size());  // cut short, then the peer closes
        }
        Client c(port);
        ASSERT_TRUE(c.connected()) << "round " << round;
        c.Send(p);
        // Any answer is read and thrown away; the 50 ms wait keeps the 60 rounds quick.
        c.Recv(1 << 20, milliseconds(50));
    }
    Client ok(port);
    ASSERT_TRUE(ok.Send(Packet(0xF004, 99, "")));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(ok.RecvMessage(head, answer));
    // The simulator must still answer a good client after all the damage and then exit with status
    // 0.
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 99);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(MediaSim, AnotherKeyIsACipherError) {
    // The key differs from the one the client packets use, so deciphering the register fails.
    Sim sim({"-v", "--key", "0123456789abcdef0123456789abcdef"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(Register()));
    c.RecvUntilClose(0);
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(sim.WaitLine({"session 1 error cipher"}));
}

TEST_F(MediaSim, SessionsBeyondTheMaximumAreClosed) {
    Sim sim({"-v", "--max-sessions", "1"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client first(port);
    ASSERT_TRUE(first.Send(Packet(0xF004, 1, "")));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(first.RecvMessage(head, answer));
    Client second(port);
    // The second connection is closed by the accept loop and never reaches a session.
    second.RecvUntilClose(0);
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(sim.WaitLine({"session 2 refused"}));
    // The first is still served.
    ASSERT_TRUE(first.Send(Packet(0xF004, 2, "")));
    ASSERT_TRUE(first.RecvMessage(head, answer));
    EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 2);
}

TEST_F(MediaSim, AClientThatNeverReadsIsClosedNotBuffered) {
    // 100 answers of 1 MiB each are more than the simulator keeps for one client.
    Sim sim({"-v", "--big-packet", "1048576"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    // The sends stop early if the simulator has already closed the connection.
    for (int i = 0; i < 100; ++i) {
        if (!c.Send(Packet(0xF004, i, ""))) {
            break;  // the simulator may already have closed
        }
    }
    // Building 100 MiB of enciphered answers takes a while on a slow machine.
    EXPECT_TRUE(sim.WaitLine({"session 1 error more than", "wait for the client to read"}, milliseconds(30000)));
    EXPECT_TRUE(sim.WaitLine({"session 1 closed reason=protocol error"}));
}

TEST(MediaSimCommandLine, HelpNamesEverySwitchAndBadArgumentsFail) {
    auto run = [](const std::string& args, std::string& out) {
        return mediasimtest::RunCommand(std::string(MEDIASIM_PATH) + " " + args, out);
    };
    std::string help;
    EXPECT_EQ(run("--help", help), 0);
    // Every listed switch must appear in the help text.
    for (const char* s : {"--listen", "--config", "--verbose", "--stats", "--key", "--max-sessions", "--source",
                          "--chunk", "--rate", "--loop", "--answer", "--silent", "--media-answer", "--refuse",
                          "--delay-ms", "--garbage", "--zero-head", "--big-packet", "--fault-packets",
                          "--close-after-bytes", "--close-after-ms", "--stall-after-bytes", "--stall-after-ms"}) {
        EXPECT_NE(help.find(s), std::string::npos) << s;
    }
    testsupport::TempDir dir("mediasim");
    // "falts" is an unknown member; the next two files have a bad kind and a fault of the wrong
    // type, and the last one is not JSON.
    const std::string typo = dir.write("typo.json", R"({"falts": {"refuse": 1}})");
    const std::string kind = dir.write("kind.json", R"({"rules": [{"match": {"kind": "cmd"}}]})");
    const std::string fault = dir.write("fault.json", R"({"rules": [{"faults": {"garbage": "many"}}]})");
    const std::string notJson = dir.write("bad.json", "{");
    const std::vector<std::string> bads = {
        "", "--listen 127.0.0.1", "--listen 127.0.0.1:0 --garbage -1", "--listen 127.0.0.1:0 --frobnicate",
        "--listen 127.0.0.1:0 --config /nonexistent.json", "--listen 127.0.0.1:0 --answer 61444={bad",
        "--listen 127.0.0.1:0 --key short", "--listen 127.0.0.1:0 --source /nonexistent.bin",
        "--listen 127.0.0.1:0 --config " + typo, "--listen 127.0.0.1:0 --config " + kind,
        "--listen 127.0.0.1:0 --config " + fault, "--listen 127.0.0.1:0 --config " + notJson};
    // Each bad command line must exit with status 2, print a "mediasim: " line and never reach
    // "listening".
    for (const std::string& bad : bads) {
        std::string out;
        EXPECT_EQ(run(bad, out), 2) << bad;
        EXPECT_NE(out.find("mediasim: "), std::string::npos) << bad;
        EXPECT_EQ(out.find("listening"), std::string::npos) << bad;
    }
}

}  // namespace
