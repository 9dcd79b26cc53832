// One media server session: the command buffer (resynchronisation, zero and
// negative lengths, growth, compaction), decoding of received messages into
// events, progress reports, and whole sessions against a loopback peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "networklib/MyProactor.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/Module.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

#include "SessionKit.h"

using namespace sessionkit;

namespace {

// ---------------------------------------------------------------- command buffer, no network

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Queue.Open(31457280);
        ASSERT_EQ(m_Client.Init(nullptr, &m_Queue, nullptr, 0), 0u);
        m_Client.SetCallback(&m_Callback);
    }
    void Feed(const std::string& bytes) {
        ASSERT_TRUE(m_Client.AppendReceived(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())));
        m_Client.ProcessReceived();
    }
    // Hands every queued packet to the session as a data thread would.
    int Drain() {
        int n = 0;
        while (m_Queue.MessageCount() > 0) {
            CMyMessageBlock* b = nullptr;
            if (m_Queue.DequeueHead(b) < 0) {
                break;
            }
            CMediaClient::DispatchQueuedPacket(b);
            ++n;
        }
        return n;
    }
    CMyMessageQueue m_Queue;
    CMediaClient m_Client;
    RecordingCallback m_Callback;
};

TEST_F(BufferTest, GarbageBeforePacketIsSkippedWithOneLine) {
    platform::DebugCapture capture;
    std::string garbage = "0123456789ABCDEF";
    Feed(garbage + Message(0x2001, 4, "{\"A\":1}"));
    EXPECT_EQ(Drain(), 1);
    auto events = m_Callback.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cmd, 0x2001);
    EXPECT_EQ(events[0].transNo, 4);
    EXPECT_EQ(events[0].text, "{\"A\":1}\n");
    int lines = 0;
    for (const auto& e : capture.entries()) {
        if (e.find("Not the protocol magic number") != std::string::npos) {
            ++lines;
            EXPECT_NE(e.find("errlen=16 "), std::string::npos) << e;
        }
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(m_Client.GetReadOffset(), 0);
    EXPECT_EQ(m_Client.GetWriteOffset(), 0);
}

// Bad heads are dropped 16 bytes at a time and the stream resynchronises; a
// whole packet behind a dropped head is delivered without waiting for more
// bytes.
TEST_F(BufferTest, ZeroNegativeAndHugeLengthsAreSkipped) {
    const int32_t lengths[] = {0, -1, -100000, INT32_MIN, 0x7FFFFFF0};
    for (int32_t len : lengths) {
        SCOPED_TRACE(len);
        platform::DebugCapture capture;
        Feed(Head(len, 0x2002) + Message(0x2002, 1, "{}"));
        EXPECT_TRUE(capture.contains("jump 16 bytes"));
        EXPECT_EQ(Drain(), 1);
        ASSERT_FALSE(m_Callback.Events().empty());
        EXPECT_EQ(m_Callback.Events().back().cmd, 0x2002);
        // Two bad heads in a row, then a packet split over two reads.
        std::string next = Message(0x2003, 2, "");
        Feed(Head(len, 1) + Head(len, 2) + next.substr(0, 20));
        EXPECT_EQ(Drain(), 0);
        Feed(next.substr(20));
        EXPECT_EQ(Drain(), 1);
        EXPECT_EQ(m_Callback.Events().back().cmd, 0x2003);
        EXPECT_EQ(m_Client.GetBufferCapacity(), 0x20000);
        EXPECT_EQ(m_Client.GetWriteOffset(), 0);
    }
    EXPECT_EQ(m_Callback.Count(), 10u);
}

TEST_F(BufferTest, LargePacketGrowsTheBuffer) {
    // A text that pads to exactly 200 000 bytes.
    std::string prefix = "{\"HEAD\":{\"MSGTYPE\":9,\"TRANSNO\":8},\"PARAM\":{\"X\":\"";
    std::string suffix = "\"}}\n";
    std::string text = prefix + std::string(199990 - prefix.size() - suffix.size(), 'z') + suffix;
    std::string packet = Packet(text, 9);
    ASSERT_EQ(packet.size(), 200016u);
    ASSERT_EQ(MediaParseHead(reinterpret_cast<const uint8_t*>(packet.data())).length, 200000);

    platform::DebugCapture capture;
    Feed(packet.substr(0, 131072));
    EXPECT_EQ(m_Client.GetBufferCapacity(), 200016 + 131136);
    EXPECT_TRUE(capture.contains("increased media cmd"));
    EXPECT_EQ(Drain(), 0);
    Feed(packet.substr(131072));
    EXPECT_EQ(Drain(), 1);
    auto events = m_Callback.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].transNo, 8);
    const size_t k = 199990 - prefix.size() - suffix.size();
    EXPECT_EQ(events[0].text, "{\"X\":\"" + std::string(k, 'z') + "\"}\n");
}

// Packets split at every position still arrive whole and in order.
TEST_F(BufferTest, SplitPacketsArriveWhole) {
    std::string stream;
    for (int i = 0; i < 5; ++i) {
        stream += Message(0x3000 + i, i, "{\"I\":" + std::to_string(i) + "}");
    }
    for (size_t cut = 1; cut < stream.size(); cut += 7) {
        Feed(stream.substr(0, cut));
        Feed(stream.substr(cut));
    }
    Drain();
    auto events = m_Callback.Events();
    size_t rounds = (stream.size() - 1 + 6) / 7;
    ASSERT_EQ(events.size(), rounds * 5);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].cmd, 0x3000 + static_cast<int>(i % 5));
    }
}

// Unread bytes move to the start once little room is left behind them.
TEST_F(BufferTest, CompactionKeepsAPartialPacket) {
    std::string one = Message(0x10, 1, "{\"P\":\"" + std::string(70000, 'p') + "\"}");
    std::string two = Message(0x11, 2, "{}");
    Feed(one + two.substr(0, 10));  // less than 64 KiB left behind the data
    EXPECT_EQ(m_Client.GetReadOffset(), 0);
    EXPECT_EQ(m_Client.GetWriteOffset(), 10);
    Feed(two.substr(10));
    EXPECT_EQ(Drain(), 2);
    EXPECT_EQ(m_Callback.Count(), 2u);
}

TEST_F(BufferTest, ReceivedMessageDecoding) {
    platform::DebugCapture capture;
    // The time bar without PARAM reaches the SDK core as null.
    Feed(Packet("{\"HEAD\":{\"MSGTYPE\":6,\"TRANSNO\":9}}\n", 6));
    // Not a message, not JSON, not even whole cipher blocks.
    Feed(Packet("{\"PARAM\":{}}\n", 7));
    Feed(Packet("{\"HEAD\":{\"MSGTYPE\":7,\n", 7));
    Feed(Head(20, 7) + std::string(20, 'x'));
    EXPECT_EQ(Drain(), 4);
    auto events = m_Callback.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cmd, 6);
    EXPECT_EQ(events[0].transNo, 9);
    EXPECT_EQ(events[0].text, "null\n");
    EXPECT_EQ(events[0].textLen, 5);
    EXPECT_EQ(events[0].serverId, 0);
    EXPECT_EQ(events[0].source, 1);
    EXPECT_EQ(events[0].replyKind, 3);
    EXPECT_TRUE(capture.contains("got the timebar from server:\n"));
    EXPECT_TRUE(capture.contains("{\"HEAD\":{\"MSGTYPE\":6,\"TRANSNO\":9}}\n"));
    EXPECT_TRUE(capture.contains("testonlyfor parse the json failed"));
}

TEST(MediaClientNoCallback, EventWithoutTargetIsRefused) {
    CMyMessageQueue q;
    q.Open(1 << 20);
    CMediaClient c;
    ASSERT_EQ(c.Init(nullptr, &q, nullptr, 0), 0u);
    std::string p = Message(5, 1, "{}");
    MediaCmdHead h = MediaParseHead(reinterpret_cast<const uint8_t*>(p.data()));
    EXPECT_EQ(CMediaClient::HandleMessage(&c, reinterpret_cast<const uint8_t*>(p.data()) + 16, h.type, h.length),
              0x80F00017u);
}

// ---------------------------------------------------------------- progress reports

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override { m_Client.SetCallback(&m_Callback); }
    MediaFrameRecord Frame(uint64_t stamp, int64_t time, uint8_t type = 0) {
        MediaFrameRecord f{};
        f.nTimeStamp = stamp;
        f.nFrameType = type;
        f.nFrameTime = time;
        return f;
    }
    std::vector<int> ReportedTimes() {
        std::vector<int> out;
        for (const auto& e : m_Callback.Events()) {
            if (e.cmd == 0x10000A) {
                Json::Value v;
                EXPECT_TRUE(MediaJsonParse(e.text.data(), e.text.size(), v));
                out.push_back(v["DOWNLOADSTATE"]["TIME"].asInt());
            }
        }
        return out;
    }
    CMediaClient m_Client;
    RecordingCallback m_Callback;
};

TEST_F(ProgressTest, ReportsSkipSmallSteps) {
    // After login the reference is -1: no gate.
    const int64_t times[] = {100, 101, 104, 110, 110, 109};
    uint64_t stamp = 5000;
    for (int64_t t : times) {
        m_Client.ReportProgress(Frame(stamp, t), true);
        stamp += 40;
    }
    EXPECT_EQ(ReportedTimes(), (std::vector<int>{100, 101, 110}));
    auto events = m_Callback.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].text, "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":2,\"TIME\":100}}\n");
    EXPECT_EQ(events[0].source, 3);
    EXPECT_EQ(events[0].serverId, 0);
}

TEST_F(ProgressTest, LocationLookup) {
    struct {
        int64_t t;
        int expect;
    } cases[] = {{25, 1}, {15, 0}, {10, 0}, {20, 0}, {35, 7}, {9, 1}};
    CMyMessageQueue q;
    videosdk_userinfo u = User(1);
    // A login parameter text with a segment list (the connect itself fails).
    std::string param = "{\"TIMESEGLIST\":[{\"STARTTIME\":10,\"ENDTIME\":20,\"LOCATION\":0},"
                        "{\"STARTTIME\":30,\"ENDTIME\":40,\"LOCATION\":7}]}";
    ASSERT_EQ(m_Client.Init(nullptr, &q, nullptr, 0), 0u);
    m_Client.Login(&u, nullptr, param.c_str(), nullptr);
    ASSERT_EQ(m_Client.GetTimeSegmentCount(), 2);
    for (auto c : cases) {
        m_Client.LocateFrameTime(c.t);
        EXPECT_EQ(m_Client.GetLocationFlag(), c.expect) << c.t;
    }
    m_Client.Login(&u, nullptr, "{\"TIMESEGLIST\":5}", nullptr);
    EXPECT_EQ(m_Client.GetTimeSegmentCount(), 0);
    m_Client.LocateFrameTime(25);
    EXPECT_EQ(m_Client.GetLocationFlag(), 0);
}

TEST_F(ProgressTest, FlowReportOnlyWithFlow) {
    m_Client.SendFlowReport(true);
    EXPECT_EQ(m_Callback.Count(), 0u);
}

// ---------------------------------------------------------------- sessions on loopback

// Without a stream assembler the received bytes reach the handler unparsed.
class RawHooks : public CMediaClientHooks {
public:
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override { return nullptr; }
};

TEST_F(SessionTest, MediaLoginRegistersAndStreams) {
    Peer peer;
    Json::Value reg;
    const char* param = "{\"DATATYPE\":1,\"SAVETO\":\"/x.avi\",\"VEHICLEID\":\"V\"}";
    RawHooks raw;
    CMediaClient::SetHooks(&raw);
    const uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "S-42"), param, &reg);
    CMediaClient::SetHooks(nullptr);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(reg["HEAD"]["MSGTYPE"].asInt(), 0xF002);
    EXPECT_EQ(reg["HEAD"]["SESSIONID"].asString(), "");
    EXPECT_EQ(reg["HEAD"]["TRANSNO"].asInt(), 0);
    EXPECT_EQ(reg["HEAD"]["VERSION"].asInt(), 4096);
    EXPECT_EQ(reg["PARAM"]["REGKEY"].asString(), "~korbelin~");
    EXPECT_FALSE(reg["PARAM"].isMember("SAVETO"));
    EXPECT_EQ(reg["PARAM"]["VEHICLEID"].asString(), "V");
    std::string text = reg["_TEXT"].asString();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_EQ(m_pClient->GetState(), Online);
    EXPECT_EQ(m_pClient->GetSessionId(), "S-42");
    EXPECT_EQ(m_pClient->GetDataType(), 1);

    // Raw stream bytes reach the handler unchanged and in order.
    std::string stream;
    for (int i = 0; i < 300000; ++i) {
        stream.push_back(static_cast<char>(i * 7 + (i >> 8)));
    }
    ASSERT_TRUE(peer.Send(stream));
    EXPECT_TRUE(WaitUntil([&] { return m_Handler.Bytes().size() >= stream.size(); }));
    EXPECT_EQ(m_Handler.Bytes(), stream);
    EXPECT_EQ(m_pClient->GetRecvTotal(), stream.size());
}

TEST_F(SessionTest, RefusedRegisterKeepsLow16Bits) {
    Peer peer;
    EXPECT_EQ(MediaLogin(peer, RegisterAnswer(65537, "S"), "{\"DATATYPE\":0}"), 0x80080001u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
}

TEST_F(SessionTest, LargeRegisterResponseDecodesWhole) {
    Peer peer;
    EXPECT_EQ(MediaLogin(peer, RegisterAnswer(0, "BIGONE", std::string(3000, 'b')), "{}"), 0u);
    EXPECT_EQ(m_pClient->GetSessionId(), "BIGONE");
}

TEST_F(SessionTest, BadRegisterResponses) {
    struct {
        std::string answer;
        uint32_t code;
    } cases[] = {
        {Packet("not json at all\n", 0xF002), 0x8001001Eu},
        {Head(-32, 0xF002) + std::string(32, 'a'), 0x80010008u},
        {Head(0, 0xF002), 0x80010008u},
        {Head(64, 0xF002) + std::string(10, 'a'), 0x80010008u},  // then the peer closes
    };
    for (auto& c : cases) {
        Peer peer;
        videosdk_userinfo u = User(peer.Port());
        videosdk_in_clientinfo info{0xF002, 0, 1, 0};
        std::atomic<uint32_t> rc{0};
        std::thread login([&] { rc = m_pClient->Login(&u, &m_Handler, "{}", &info); });
        ASSERT_TRUE(peer.Accept());
        MediaCmdHead h{};
        std::string t;
        Json::Value r;
        ASSERT_TRUE(peer.RecvMessage(h, t, r));
        peer.Send(c.answer);
        peer.CloseConn();
        login.join();
        EXPECT_EQ(rc.load(), c.code);
        EXPECT_EQ(m_pClient->GetState(), Idle);
    }
}

TEST_F(SessionTest, NoRegisterResponseTimesOut) {
    Peer peer;
    auto start = Clock::now();
    EXPECT_EQ(MediaLogin(peer, "", "{}"), 0x8001001Du);
    const int64_t ms = MsSince(start);
    EXPECT_GE(ms, 5500);
    EXPECT_LT(ms, 15000);
    EXPECT_EQ(m_pClient->GetState(), Idle);
}

TEST_F(SessionTest, ConnectFailureAndBadParameters) {
    uint16_t port;
    {
        Peer gone;
        port = gone.Port();
    }
    videosdk_userinfo u = User(port);
    videosdk_in_clientinfo info{0xF002, 0, 1, 0};
    EXPECT_EQ(m_pClient->Login(&u, &m_Handler, "{}", &info), 0x80010003u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
    EXPECT_EQ(m_pClient->Login(nullptr, &m_Handler, "{}", &info), 0x80060000u);
    videosdk_userinfo empty{};
    EXPECT_EQ(m_pClient->Login(&empty, &m_Handler, "{}", &info), 0x80060000u);
    EXPECT_EQ(m_pClient->SendCmdInfo(nullptr), 0x80060000u);
}

// A command session connects at its first send, sends no register, and the
// command is on the wire when the send returns.
TEST_F(SessionTest, CommandSessionConnectsOnFirstSend) {
    Peer peer;
    videosdk_userinfo u = User(peer.Port(), 4);
    ASSERT_EQ(m_pClient->Login(&u, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
    EXPECT_FALSE(peer.Accept(200));

    std::string json = "{\"VEHICLEID\":\"A\"}";
    videosdk_cmd_info cmd{0xF00A, 31, json.data(), static_cast<int32_t>(json.size()), 66, 4, 0, 3};
    std::atomic<bool> sent{false};
    std::atomic<uint32_t> rc{1};
    std::thread sender([&] {
        rc = m_pClient->SendCmdInfo(&cmd);
        sent = true;
    });
    ASSERT_TRUE(peer.Accept());
    sender.join();
    ASSERT_EQ(rc.load(), 0u);
    EXPECT_EQ(m_pClient->GetState(), Online);
    // Already written: readable at once.
    MediaCmdHead head{};
    std::string text;
    Json::Value root;
    ASSERT_TRUE(peer.RecvMessage(head, text, root, 500));
    EXPECT_EQ(head.type, 0xF00Au);
    EXPECT_EQ(text, "{\"HEAD\":{\"MSGTYPE\":61450,\"SESSIONID\":\"\",\"TRANSNO\":31,\"VERSION\":4096},"
                    "\"PARAM\":{\"VEHICLEID\":\"A\"}}\n");

    // The answer finds its group through the transaction sent.
    ASSERT_TRUE(peer.Send(Message(0xF00A, 31, "{\"ERRORCODE\":0}")));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.Count() == 1; }));
    auto e = m_Callback.Events()[0];
    EXPECT_EQ(e.cmd, 0xF00A);
    EXPECT_EQ(e.transNo, 31);
    EXPECT_EQ(e.groupId, 66);
    EXPECT_EQ(e.serverId, 4);
    EXPECT_EQ(e.text, "{\"ERRORCODE\":0}\n");

    // Garbage before a packet on the live connection.
    platform::DebugCapture capture;
    ASSERT_TRUE(peer.Send(std::string(16, '\x5A') + Message(0x7, 2, "{\"B\":2}")));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.Count() == 2; }));
    EXPECT_TRUE(capture.contains("errlen=16 "));
    EXPECT_EQ(m_Callback.Events()[1].groupId, 0);

    // A broken connection marks the session; the next send reconnects.
    peer.CloseConn();
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetLastRecvTime() == 0; }));
    EXPECT_TRUE(m_pClient->CheckAlive());
    EXPECT_EQ(m_pClient->GetState(), Broken);
    std::thread again([&] { rc = m_pClient->SendCmdInfo(&cmd); });
    ASSERT_TRUE(peer.Accept());
    again.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(m_pClient->GetState(), Online);
    ASSERT_TRUE(peer.RecvMessage(head, text, root, 2000));
    EXPECT_EQ(root["HEAD"]["TRANSNO"].asInt(), 31);
}

TEST_F(SessionTest, KeepAliveAndStopCommand) {
    Peer peer;
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "K1"), "{\"DATATYPE\":0}"), 0u);
    EXPECT_FALSE(m_pClient->CheckAlive());
    MediaCmdHead head{};
    std::string text;
    Json::Value root;
    ASSERT_TRUE(peer.RecvMessage(head, text, root));
    EXPECT_EQ(head.type, 0xF001u);
    EXPECT_EQ(text, "{\"HEAD\":{\"MSGTYPE\":61441,\"SESSIONID\":\"K1\",\"TRANSNO\":0,\"VERSION\":4096}}\n");
    // Not again within 10 s.
    EXPECT_FALSE(m_pClient->CheckAlive());
    EXPECT_EQ(peer.Recv(16, 300).size(), 0u);

    std::string stop = "{\"VEHICLEID\":\"A\"}";
    videosdk_cmd_info cmd{0xF003, 12, stop.data(), static_cast<int32_t>(stop.size()), 0, 1, 0, 3};
    EXPECT_EQ(m_pClient->Logout(&cmd, false), 0u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
    ASSERT_TRUE(peer.RecvMessage(head, text, root));
    EXPECT_EQ(head.type, 0xF003u);
    EXPECT_EQ(root["HEAD"]["TRANSNO"].asInt(), 12);
    // Closed: nothing more can be sent.
    EXPECT_EQ(m_pClient->SendCommand(1, nullptr, 0xF001, 0, true), 0x80FF0000u);
}

// The server goes away: the session is seen dead and reports the break.
TEST_F(SessionTest, BrokenMediaSessionReportsBreak) {
    Peer peer;
    RawHooks raw;
    CMediaClient::SetHooks(&raw);
    const uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "B1"), "{\"DATATYPE\":0}");
    CMediaClient::SetHooks(nullptr);
    ASSERT_EQ(rc, 0u);
    ASSERT_TRUE(peer.Send(std::string(1000, 'm')));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Bytes().size() == 1000; }));
    peer.CloseConn();
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->CheckAlive(); }));
    EXPECT_EQ(m_pClient->GetState(), Online);  // media sessions are closed by the monitor
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetPendingCount() == 0; }));
    EXPECT_EQ(m_pClient->Logout(nullptr, true), 0u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
    EXPECT_EQ(m_Handler.BreakText(),
              "{\"CMDTYPE\":\"CONNECTION\",\"CONNECTION\":{\"FROM\":\"MEDIA\",\"REASON\":\"TIMEOUT\",\"RECVWLEN\":1000,"
              "\"STATE\":\"BREAK\"}}\n");
    // The forced flow report carried the received bytes.
    bool flow = false;
    for (const auto& e : m_Callback.Events()) {
        if (e.cmd == 0x100017) {
            flow = true;
            Json::Value v;
            ASSERT_TRUE(MediaJsonParse(e.text.data(), e.text.size(), v));
            EXPECT_GE(v["BASECMD"]["FLOWRSVR"].asUInt(), 1000u);
            EXPECT_EQ(e.transNo, 77);
        }
    }
    EXPECT_TRUE(flow);
    EXPECT_TRUE(m_pClient->CheckAlive());  // Idle now
}

// A stream reset drops what was received before it and restarts the assembler once.
class CountingAssembler : public CMediaFrameAssembler {
public:
    void ResetData(int32_t) override { ++resets; }
    void InputData(const uint8_t* data, int32_t length) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    bool GetFrame(MediaFrameRecord&) override { return false; }
    void FreeFrame(MediaFrameRecord&) override {}
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }
    std::atomic<int> resets{0};

private:
    std::mutex m_Lock;
    std::string m_Bytes;
};

class AssemblerHooks : public CMediaClientHooks {
public:
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override { return created = new CountingAssembler(); }
    CountingAssembler* created = nullptr;
};

TEST_F(SessionTest, StreamResetRestartsAssemblerOnce) {
    AssemblerHooks hooks;
    CMediaClient::SetHooks(&hooks);
    Peer peer;
    uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "R"), "{\"DATATYPE\":0}");
    CMediaClient::SetHooks(nullptr);
    ASSERT_EQ(rc, 0u);
    ASSERT_NE(hooks.created, nullptr);
    EXPECT_EQ(hooks.created->resets.load(), 1);  // at login
    m_pClient->RequestStreamReset();
    ASSERT_TRUE(peer.Send("old"));
    ASSERT_TRUE(WaitUntil([&] { return hooks.created->resets.load() == 2; }));
    ASSERT_TRUE(peer.Send("new"));
    ASSERT_TRUE(WaitUntil([&] { return hooks.created->Bytes() == "new"; }));
    EXPECT_EQ(hooks.created->resets.load(), 2);
}

TEST_F(SessionTest, SendOnClosedSocketFails) {
    Peer peer;
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "W"), "{\"DATATYPE\":0}"), 0u);
    peer.CloseConn();
    // Writes to a reset peer fail; the session is then treated as dead.
    uint32_t rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = m_pClient->SendCommand(1, nullptr, 0xF008, 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, 0x80030019u);
    EXPECT_EQ(m_pClient->GetLastRecvTime(), 0);
}

// Logout with notification leaves a session alone while its data thread
// still holds packets of it.
TEST_F(BufferTest, LogoutWithNotifyWaitsForQueuedPackets) {
    m_Client.SetState(Online);
    Feed(Message(0x20, 1, "{}"));
    EXPECT_EQ(m_Client.GetPendingCount(), 1);
    EXPECT_EQ(m_Client.Logout(nullptr, true), 0u);
    EXPECT_EQ(m_Client.GetState(), Online);
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(m_Client.GetPendingCount(), 0);
    EXPECT_EQ(m_Client.Logout(nullptr, true), 0u);
    EXPECT_EQ(m_Client.GetState(), Idle);
}

// Frames of an assembler go to the handler, produce progress reports, and the
// end-of-file frame of a download ends the session with its end message.
class FrameAssembler : public CMediaFrameAssembler {
public:
    // Byte 'E' is the end of a file, 'p' a frame of type 1, others key frames.
    explicit FrameAssembler(uint64_t stampBase = 5000, int64_t timeBase = 1000)
        : m_nStampBase(stampBase), m_nTimeBase(timeBase) {}
    void ResetData(int32_t) override {}
    void InputData(const uint8_t* data, int32_t length) override {
        for (int32_t i = 0; i < length; ++i) {
            MediaFrameRecord f{};
            f.nFrameType = data[i] == 'E' ? 4 : data[i] == 'p' ? 1 : 0;
            f.nTimeStamp = m_nStampBase + 40 * m_nCount;
            f.nFrameTime = m_nTimeBase + 10 * m_nCount;
            f.nPayloadLen = 1;
            f.pData = new uint8_t[1]{data[i]};
            m_Ready.push_back(f);
            ++m_nCount;
        }
    }
    bool GetFrame(MediaFrameRecord& frame) override {
        if (m_Ready.empty()) {
            return false;
        }
        frame = m_Ready.front();
        m_Ready.erase(m_Ready.begin());
        return true;
    }
    void FreeFrame(MediaFrameRecord& frame) override {
        delete[] frame.pData;
        frame.pData = nullptr;
    }
    ~FrameAssembler() override {
        for (auto& f : m_Ready) {
            FreeFrame(f);
        }
    }

private:
    uint64_t m_nStampBase;
    int64_t m_nTimeBase;
    std::vector<MediaFrameRecord> m_Ready;
    int m_nCount = 0;
};

class FrameHooks : public CMediaClientHooks {
public:
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override { return new FrameAssembler(); }
};

// A download into a file, with stamps as large as a device may send; the
// closing of its AVI file gives aviEnd.
class DownloadFileHooks : public CMediaClientHooks {
public:
    explicit DownloadFileHooks(int32_t aviEnd = 0) : m_nAviEnd(aviEnd) {}
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override {
        return new FrameAssembler(0xFFFFFFF0FFFFFF00ull, 0x7FFFFF00);
    }
    void* AviCreate(const std::string& path, const std::string&, int32_t) override {
        created = path;
        return this;
    }
    int32_t AviInput(void*, const MediaFrameRecord&) override { return 0; }
    int32_t AviEnd(void*) override {
        ++ended;
        return m_nAviEnd;
    }
    std::string created;
    std::atomic<int> ended{0};

private:
    int32_t m_nAviEnd;
};

TEST_F(SessionTest, DownloadFramesProgressAndEnd) {
    FrameHooks hooks;
    CMediaClient::SetHooks(&hooks);
    Peer peer;
    videosdk_in_clientinfo ci{0xF007, 0, 77, 12};
    uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "F"), "{\"REMOTETYPE\":0}", nullptr, &ci);
    CMediaClient::SetHooks(nullptr);
    ASSERT_EQ(rc, 0u);
    ASSERT_TRUE(peer.Send("abc"));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Bytes() == "abc"; }));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Progress().size() == 3; }));
    EXPECT_EQ(m_Handler.Progress(), (std::vector<int64_t>{1000, 1010, 1020}));
    // The end-of-file frame marks the session for the monitor.
    ASSERT_TRUE(peer.Send("E"));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->CheckAlive(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetPendingCount() == 0; }));
    EXPECT_EQ(m_pClient->Logout(nullptr, true), 0u);
    std::vector<std::string> states;
    for (const auto& e : m_Callback.Events()) {
        if (e.cmd == 0x10000A) {
            states.push_back(e.text);
            EXPECT_EQ(e.transNo, 77);
            EXPECT_EQ(e.groupId, 12);
        }
    }
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[0], "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":2,\"TIME\":1000}}\n");
    // A section download (not into a file) that ended normally.
    EXPECT_EQ(states[3], "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":3}}\n");
    EXPECT_TRUE(m_Handler.BreakText().empty());
}

// The end message of a download broken before its end packet says where it
// stopped, so that the download can continue from there; with large stamps it
// is longer than 127 characters and still reaches the SDK whole.
TEST_F(SessionTest, FailedDownloadEndMessageIsWholeJson) {
    DownloadFileHooks hooks;
    CMediaClient::SetHooks(&hooks);
    Peer peer;
    videosdk_in_clientinfo ci{0xF007, 1, 78, 13};
    uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "G"), R"({"REMOTETYPE":0,"SAVETO":"/tmp/x.avi"})", nullptr, &ci);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(hooks.created, "/tmp/x.avi");
    ASSERT_TRUE(peer.Send("appp"));
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Bytes() == "appp"; }));
    // The server goes away before the end of the file.
    peer.CloseConn();
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->CheckAlive(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetPendingCount() == 0; }));
    EXPECT_EQ(m_pClient->Logout(nullptr, true), 0u);
    CMediaClient::SetHooks(nullptr);
    EXPECT_EQ(hooks.ended.load(), 1) << "the file is finished, with what arrived";
    std::string last;
    for (const auto& e : m_Callback.Events()) {
        if (e.cmd == 0x10000A) {
            last = e.text;
        }
    }
    EXPECT_GT(last.size(), 127u);
    Json::Value root;
    ASSERT_TRUE(MediaJsonParse(last.data(), last.size(), root)) << last;
    const Json::Value& ds = root["DOWNLOADSTATE"];
    EXPECT_EQ(ds["STATE"].asInt(), 0) << last;
    const uint64_t stamp = 0xFFFFFFF0FFFFFF00ull + 40 * 3;  // the last frame written
    EXPECT_EQ(ds["PTSH"].asUInt(), static_cast<uint32_t>(stamp >> 32));
    EXPECT_EQ(ds["PTSL"].asUInt(), static_cast<uint32_t>(stamp));
    EXPECT_EQ(ds["PACNT"].asInt(), 3);
    EXPECT_EQ(ds["TIMEH"].asUInt(), 0u);
    EXPECT_EQ(ds["TIMEL"].asUInt(), 0x7FFFFF00u + 10 * 3);
}

// A download into a file ends well only when its end packet came and its
// file was finished: a broken stream stays a failure however its file closes,
// and a file that cannot be finished is no success either.
TEST_F(SessionTest, DownloadEndStateFollowsTheEndPacketAndTheFile) {
    const struct {
        bool endPacket;
        int32_t aviEnd;
        int state;
    } cases[] = {
        {true, 0, 1},
        {false, 0, 0},
        {true, -1, 0},
        {false, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("end packet ") + (c.endPacket ? "yes" : "no") + ", avi end " +
                     std::to_string(c.aviEnd));
        NewClient();
        const size_t seen = m_Callback.Events().size();
        DownloadFileHooks hooks(c.aviEnd);
        CMediaClient::SetHooks(&hooks);
        Peer peer;
        videosdk_in_clientinfo ci{0xF007, 1, 79, 14};
        ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "H"), R"({"SAVETO":"/tmp/y.avi"})", nullptr, &ci), 0u);
        ASSERT_TRUE(peer.Send("ap"));
        if (c.endPacket) {
            ASSERT_TRUE(peer.Send("E"));
        } else {
            peer.CloseConn();
        }
        ASSERT_TRUE(WaitUntil([&] { return m_pClient->CheckAlive(); }));
        ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetPendingCount() == 0; }));
        EXPECT_EQ(m_pClient->Logout(nullptr, true), 0u);
        CMediaClient::SetHooks(nullptr);
        Json::Value end;
        std::string endText;
        const auto events = m_Callback.Events();
        for (size_t i = seen; i < events.size(); ++i) {
            if (events[i].cmd == 0x10000A) {
                endText = events[i].text;
                ASSERT_TRUE(MediaJsonParse(endText.data(), endText.size(), end)) << endText;
            }
        }
        EXPECT_EQ(end["DOWNLOADSTATE"]["STATE"].asInt(), c.state) << endText;
        EXPECT_EQ(end["DOWNLOADSTATE"].isMember("TIMEL"), c.state == 0) << endText;
    }
}

// A download's file is ended by the logout only once the data thread has
// left it: ending it under a write would free the writer the write uses.
TEST_F(SessionTest, TheFileOfADownloadIsNotEndedUnderAWrite) {
    class SlowWriteHooks : public DownloadFileHooks {
    public:
        int32_t AviInput(void*, const MediaFrameRecord&) override {
            inside.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            inside.store(false);
            return 0;
        }
        int32_t AviEnd(void* avi) override {
            endedUnderWrite.store(endedUnderWrite.load() || inside.load());
            return DownloadFileHooks::AviEnd(avi);
        }
        std::atomic<bool> inside{false};
        std::atomic<bool> endedUnderWrite{false};
    };
    SlowWriteHooks hooks;
    CMediaClient::SetHooks(&hooks);
    Peer peer;
    videosdk_in_clientinfo ci{0xF007, 1, 80, 15};
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "I"), R"({"SAVETO":"/tmp/z.avi"})", nullptr, &ci), 0u);
    ASSERT_TRUE(peer.Send("a"));
    ASSERT_TRUE(WaitUntil([&] { return hooks.inside.load(); }));
    // The host stops the download while its data thread writes.
    EXPECT_EQ(m_pClient->Logout(nullptr, false), 0u);
    CMediaClient::SetHooks(nullptr);
    EXPECT_EQ(hooks.ended.load(), 1);
    EXPECT_FALSE(hooks.endedUnderWrite.load());
}

// A file made for a login that then cannot start reading is ended at once;
// a session destroyed with a download open ends its file too.
TEST_F(SessionTest, AFileIsEndedWhenItsLoginFailsOrItsSessionGoes) {
    DownloadFileHooks hooks;
    CMediaClient::SetHooks(&hooks);
    {
        // No proactor: reading cannot start after the register.
        CMediaClient lonely;
        ASSERT_EQ(lonely.Init(nullptr, &m_pGroup->m_DataQueue, &m_pGroup->m_SendQueue, 6), 0u);
        Peer peer;
        videosdk_userinfo u = User(peer.Port());
        videosdk_in_clientinfo ci{0xF007, 1, 81, 16};
        std::atomic<uint32_t> rc{0};
        std::thread login([&] { rc = lonely.Login(&u, &m_Handler, R"({"SAVETO":"/tmp/w.avi"})", &ci); });
        MediaCmdHead head{};
        std::string text;
        Json::Value root;
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.RecvMessage(head, text, root));
        peer.Send(RegisterAnswer(0, "J"));
        login.join();
        EXPECT_NE(rc.load(), 0u);
        EXPECT_EQ(hooks.created, "/tmp/w.avi");
        EXPECT_EQ(hooks.ended.load(), 1) << "ended by the failed login";
    }
    EXPECT_EQ(hooks.ended.load(), 1) << "not ended twice";

    Peer peer;
    videosdk_in_clientinfo ci{0xF007, 1, 82, 17};
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "K"), R"({"SAVETO":"/tmp/v.avi"})", nullptr, &ci), 0u);
    m_pGroup->Stop();
    m_pClient.reset();
    CMediaClient::SetHooks(nullptr);
    EXPECT_EQ(hooks.ended.load(), 2) << "ended with its session";
}

// With the marker file on drive C every received stream byte is dumped into
// the "log" folder beside the program.
TEST_F(SessionTest, RawReceiveDumpWhenMarkerExists) {
    namespace fs = std::filesystem;
    testsupport::TempDir drive("m1drive");
    platform::DriveMap::instance().set('C', drive.path());
    const fs::path logDir = fs::path(platform::DirectoryOf(platform::ExecutablePath())) / "log";
    const bool created = fs::create_directory(logDir);
    auto dumps = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(logDir)) {
            if (e.path().filename().string().rfind("media.recv1_time.", 0) == 0) {
                out.push_back(e.path());
            }
        }
        return out;
    };
    for (const auto& old : dumps()) {
        fs::remove(old);
    }
    drive.write("dbgrtsp.dat", "");
    Peer peer;
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "D"), "{\"DATATYPE\":0}"), 0u);
    std::string stream(5000, 'd');
    stream += "end";
    ASSERT_TRUE(peer.Send(stream));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetRecvTotal() == stream.size(); }));
    m_pClient->Logout(nullptr, false);
    auto files = dumps();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(testsupport::readFile(files[0].string()), stream);
    EXPECT_NE(files[0].filename().string().find(".rtsp"), std::string::npos);
    fs::remove(files[0]);
    if (created) {
        fs::remove(logDir);
    }
    platform::DriveMap::instance().set('C', "");
}

// ---------------------------------------------------------------- frame delivery

// An audio packet of one frame: StdSc (22-byte header) or S20150608 (26).
std::string AudioPacket(bool stdSc, uint16_t seq, uint8_t codec, const std::string& payload) {
    std::string h(stdSc ? 22 : 26, '\0');
    const size_t lenAt = stdSc ? 20 : 24;
    if (stdSc) {
        h[0] = static_cast<char>(0x81);
        h[1] = static_cast<char>(0x80 | codec);
        h[2] = static_cast<char>(seq >> 8);
        h[3] = static_cast<char>(seq);
        h[11] = 0x30;
    } else {
        h.replace(0, 4, "01cd");
        h[4] = static_cast<char>(seq >> 8);
        h[5] = static_cast<char>(seq);
        h[7] = static_cast<char>(seq);  // frame number
        h[8] = 3;
        h[9] = static_cast<char>(0x80 | codec);
    }
    h[lenAt] = static_cast<char>(payload.size() >> 8);
    h[lenAt + 1] = static_cast<char>(payload.size());
    return h + payload;
}

// Audio of a talk session through the default (stream) assembler: typefor 1
// puts 00 01, half the payload length and a running counter in front of the
// payload; device type 0xD001 relabels the codec as 8 in the record and in
// the header.
TEST_F(SessionTest, AudioDeliveryPrefixAndTalkCodec) {
    // The receive side only: talk without its encoder (there is no microphone).
    struct ReceiveOnly : CMediaClientHooks {
        uint32_t StartTalk(CMediaClient*) override { return 0; }
        void StopTalk(CMediaClient*) override {}
    } hooks;
    struct Restore {
        OCX_BASECONFIG saved = MediaBaseConfig();
        ~Restore() {
            MediaBaseConfig() = saved;
            CMediaClient::SetHooks(nullptr);
        }
    } restore;
    CMediaClient::SetHooks(&hooks);
    struct {
        int32_t typeFor;
        const char* param;
        bool prefix;
        uint8_t codec;
        size_t codecByte;
    } cases[] = {
        {1, "{\"DATATYPE\":2,\"DEVICETYPE\":53249}", true, 8, 1},
        {1, "{\"DATATYPE\":2,\"DEVICETYPE\":53248}", true, 0x15, 1},
        {1, "{\"DATATYPE\":3,\"DEVICETYPE\":53249}", true, 0x15, 1},
        {0, "{\"DATATYPE\":2,\"DEVICETYPE\":53249}", false, 8, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param + std::string(" typefor ") + std::to_string(c.typeFor));
        NewClient();  // the assembler is chosen at a session's first connect
        MediaBaseConfig().nTypeFor = c.typeFor;
        m_Handler.Clear();
        Peer peer;
        const uint32_t rc = MediaLogin(peer, RegisterAnswer(0, "T"), c.param);
        ASSERT_EQ(rc, 0u);
        const bool stdSc = c.typeFor == 1;
        const size_t head = stdSc ? 22 : 26;
        const std::string payloads[] = {std::string(600, 'a'), std::string(160, 'b'), std::string(7, 'c')};
        std::string stream;
        for (uint16_t i = 0; i < 3; ++i) {
            stream += AudioPacket(stdSc, i, 0x15, payloads[i]);
        }
        ASSERT_TRUE(peer.Send(stream));
        ASSERT_TRUE(WaitUntil([&] { return m_Handler.Frames().size() == 3; }));
        const auto frames = m_Handler.Frames();
        for (size_t i = 0; i < 3; ++i) {
            const auto& f = frames[i];
            EXPECT_EQ(f.record.nFrameType, 3);
            EXPECT_EQ(f.record.nCodec, c.codec);
            EXPECT_EQ(f.record.nHeadLen, head);
            EXPECT_EQ(static_cast<uint8_t>(f.bytes[c.codecByte]), 0x80 | c.codec);
            if (c.prefix) {
                ASSERT_EQ(f.record.nPayloadLen, static_cast<int32_t>(payloads[i].size() + 4));
                EXPECT_EQ(f.bytes[head], 0x00);
                EXPECT_EQ(f.bytes[head + 1], 0x01);
                EXPECT_EQ(static_cast<uint8_t>(f.bytes[head + 2]), (payloads[i].size() / 2) & 0xFF);
                // One counter for the process: consecutive within the session.
                EXPECT_EQ(static_cast<uint8_t>(f.bytes[head + 3]),
                          static_cast<uint8_t>(static_cast<uint8_t>(frames[0].bytes[head + 3]) + i));
                EXPECT_EQ(f.bytes.substr(head + 4), payloads[i]);
            } else {
                EXPECT_EQ(f.bytes.substr(head), payloads[i]);
            }
        }
    }
    EXPECT_EQ(BKP_OutstandingBlocksOf("MediaClient", "CMediaClient::DeliverFrame"), 0);
}

}  // namespace
