// Sessions against the media server simulator on loopback, one simulator per
// test with the fault switch under test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaDataHandler.h"
#include "mediacom/MediaClient.h"
#include "networklib/MyProactor.h"
#include "platform/DebugSink.h"
#include "SessionKit.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

extern char** environ;

using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

using mediasimtest::Sim;

namespace {

// Records each command callback as "cmd/transNo/text" behind a mutex, so the test thread can take
// a snapshot while callbacks keep arriving.
class Events : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Texts.push_back(std::to_string(info->nCmd) + "/" + std::to_string(info->nTransNo) + "/" +
                          (info->pText ? info->pText : ""));
        return 0;
    }
    // Returns a fixed nonzero code for every argument.
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Texts;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Texts;
};

// Collects the raw bytes of every frame, head and payload together, and keeps the text of the last
// connection-break notice.
class Handler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord* f) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Bytes.append(reinterpret_cast<const char*>(f->pData), static_cast<size_t>(f->nHeadLen + f->nPayloadLen));
    }
    void Notify(int32_t message, void* value) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (message == MEDIA_NOTIFY_CONNECTION_BREAK) {
            // Copies the text at once, because value is only seen as a C string for the length of
            // this call.
            m_Break = static_cast<const char*>(value);
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }
    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }
    std::string Break() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Break;
    }

private:
    std::mutex m_Lock;
    std::string m_Bytes;
    std::string m_Break;
};

class SimSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pClient = std::make_unique<CMediaClient>();
        // The client is bound to the group's proactor and its data and send queues, which the
        // group owns and stops in TearDown.
        ASSERT_EQ(m_pClient->Init(&m_Group.m_Proactor, &m_Group.m_DataQueue, &m_Group.m_SendQueue, 2), 0u);
        m_pClient->SetCallback(&m_Events);
    }
    void TearDown() override {
        // Logs out before the group is stopped and before the client is destroyed.
        m_pClient->Logout(nullptr, false);
        m_Group.Stop();
        m_pClient.reset();
    }
    static videosdk_userinfo User(uint16_t port) {
        videosdk_userinfo u{};
        std::strcpy(u.szServerIp, "127.0.0.1");
        u.nServerPort = port;
        u.nServerId = 1;
        return u;
    }
    // A media login passes the data handler and a parameter text; Command logs in with neither.
    uint32_t MediaLogin(uint16_t port, const char* param = "{\"DATATYPE\":0,\"CHANNEL\":1}") {
        videosdk_userinfo u = User(port);
        videosdk_in_clientinfo ci{0xF002, 0, 5, 9};
        return m_pClient->Login(&u, &m_Handler, param, &ci);
    }
    // A command session's first request and its answer.
    bool Command(uint16_t port, int32_t transNo) {
        videosdk_userinfo u = User(port);
        // Logs in only when the client is not already Online, so a second Command in one test
        // reuses the session.
        if (m_pClient->GetState() != Online && m_pClient->Login(&u, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        std::string text = "{\"VEHICLEID\":\"V1\"}";
        videosdk_cmd_info cmd{0xF004, transNo, text.data(), static_cast<int32_t>(text.size()), 3, 1, 0, 3};
        if (m_pClient->SendCmdInfo(&cmd) != 0) {
            return false;
        }
        // std::to_string(0xF004) gives "61444", so the prefix matches the "cmd/transNo/" form that
        // Events records, and rfind(prefix, 0) == 0 tests for a leading match.
        const std::string prefix = std::to_string(0xF004) + "/" + std::to_string(transNo) + "/";
        return WaitUntil([&] {
            for (const auto& t : m_Events.Texts()) {
                if (t.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    sessionkit::Group m_Group;
    std::unique_ptr<CMediaClient> m_pClient;
    Events m_Events;
    Handler m_Handler;
};

TEST_F(SimSessionTest, GarbageBeforeAnswerIsSkipped) {
    Sim sim({"--no-library", "--garbage", "16"});
    ASSERT_NE(sim.Port(), 0);
    platform::DebugCapture capture;
    // The simulator sends 16 garbage bytes before the answer; the client must log one magic-number
    // line for them, with errlen=16, and still deliver the answer as the first event.
    ASSERT_TRUE(Command(sim.Port(), 7));
    int lines = 0;
    for (const auto& e : capture.entries()) {
        if (e.find("Not the protocol magic number") != std::string::npos) {
            ++lines;
            EXPECT_NE(e.find("errlen=16 "), std::string::npos) << e;
        }
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(m_Events.Texts()[0], std::to_string(0xF004) + "/7/{\"ERRORCODE\":0}\n");
}

TEST_F(SimSessionTest, ZeroHeadBeforeAnswer) {
    Sim sim({"--no-library", "--zero-head"});
    ASSERT_NE(sim.Port(), 0);
    platform::DebugCapture capture;
    ASSERT_TRUE(Command(sim.Port(), 8));
    // An all-zero head before the answer is stepped over as one 16-byte skip.
    EXPECT_TRUE(capture.contains("jump 16 bytes"));
}

TEST_F(SimSessionTest, LargeAnswerGrowsBuffer) {
    Sim sim({"--no-library", "--big-packet", "200000"});
    ASSERT_NE(sim.Port(), 0);
    ASSERT_TRUE(Command(sim.Port(), 9));
    // 200016 is the 200000-byte payload plus the 16-byte head.
    EXPECT_EQ(m_pClient->GetBufferCapacity(), 200016 + 131136);
}

TEST_F(SimSessionTest, RefusedRegister) {
    Sim sim({"--refuse", "65537"});
    ASSERT_NE(sim.Port(), 0);
    // A refused register comes back as Login's return code, and the client falls back to Idle.
    EXPECT_EQ(MediaLogin(sim.Port()), 0x80080001u);
    EXPECT_EQ(m_pClient->GetState(), Idle);
}

TEST_F(SimSessionTest, LateRegisterAnswerTimesOut) {
    Sim sim({"--delay-ms", "7000"});
    ASSERT_NE(sim.Port(), 0);
    auto start = Clock::now();
    // The simulator holds its answer for 7000 ms, so Login gives up on its own, after at least 5.5
    // s, and the client ends Idle.
    EXPECT_EQ(MediaLogin(sim.Port()), 0x8001001Du);
    EXPECT_GE(MsSince(start), 5500);
    EXPECT_EQ(m_pClient->GetState(), Idle);
}

// The stream of the source file arrives unchanged; when the server closes
// the connection the session is seen dead and reports the break.
TEST_F(SimSessionTest, StreamThenClose) {
    testsupport::TempDir dir("m1sim");
    std::string source;
    // 50000 bytes cycling through the values 0 to 250.
    for (int i = 0; i < 50000; ++i) {
        source.push_back(static_cast<char>(i % 251));
    }
    const std::string file = dir.write("stream.bin", source);
    (void)file;
    Sim sim({"--source", dir.file("stream.bin"), "--no-loop", "--close-after-ms", "1500"});
    ASSERT_NE(sim.Port(), 0);
    // The source is no device stream: the session hands it on unparsed.
    struct RawHooks : CMediaClientHooks {
        // Returning no assembler makes the session hand received bytes to the handler unparsed;
        // the hooks are static, so they are cleared straight after login.
        CMediaFrameAssembler* CreateAssembler(int32_t, bool) override { return nullptr; }
    } raw;
    CMediaClient::SetHooks(&raw);
    const uint32_t rc = MediaLogin(sim.Port());
    CMediaClient::SetHooks(nullptr);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(m_pClient->GetSessionId().rfind("sim-", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Bytes().size() >= source.size(); }));
    EXPECT_EQ(m_Handler.Bytes(), source);
    // Waits for CheckAlive to report true after the server's close, then for nothing to be left
    // pending, before logging out.
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->CheckAlive(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetPendingCount() == 0; }));
    EXPECT_EQ(m_pClient->Logout(nullptr, true), 0u);
    EXPECT_NE(m_Handler.Break().find("\"STATE\":\"BREAK\""), std::string::npos);
    // The break notice carries the received byte count, which must equal the 50000 bytes the
    // source holds.
    EXPECT_NE(m_Handler.Break().find("\"RECVWLEN\":50000"), std::string::npos) << m_Handler.Break();
}

}  // namespace
