// Media sessions of the manager against the media server simulator
// (build/bin/mediasim) on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaComManager.h"
#include "mediacom/UiGroupInMedia.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

using mediasimtest::Sim;

namespace {

// Code the manager returns for a group, id or record it cannot use; the close test polls
// SendMsgToSvr until it gives this, which shows the session's slot is no longer in use.
constexpr uint32_t kNoSuch = 0x80060000u;

// Group callback that drops every event; these tests watch only the handler, the session and the
// simulator.
class NullCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info*) override { return 0; }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
};

// Handler that drops frames and counts only connection-break notices; the counter is atomic
// because the test thread polls it while Notify may run on a session thread.
class CountingHandler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord*) override {}
    void Notify(int32_t message, void*) override {
        if (message == MEDIA_NOTIFY_CONNECTION_BREAK) {
            ++breaks;
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }
    std::atomic<int> breaks{0};
};

// Stream bytes whose every 4-byte word is its own index, so any piece of
// the stream can be found again by its content.
std::string CountingStream(uint32_t words) {
    // The word count is widened to size_t before the multiply, so the byte count cannot wrap when
    // the word count is large.
    std::string bytes(static_cast<size_t>(words) * 4, '\0');
    for (uint32_t i = 0; i < words; ++i) {
        // Word i is copied in host byte order into bytes 4*i to 4*i+3; word 3, for instance, fills
        // bytes 12 to 15.
        std::memcpy(&bytes[static_cast<size_t>(i) * 4], &i, 4);
    }
    return bytes;
}

// Collects what reaches the frame assembler; the first input waits at a gate
// so that received packets pile up in the data queue behind it.
class GatedAssembler : public CMediaFrameAssembler {
public:
    // Each reset is counted and opens a new empty piece, so the reset test can compare the last
    // piece with the one before it.
    void ResetData(int32_t) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++resets;
        pieces.emplace_back();  // bytes after a reset start a new piece
    }
    void InputData(const uint8_t* data, int32_t length) override {
        std::unique_lock<std::mutex> lock(m_Lock);
        // The first input can arrive before any reset, so the first piece is made on demand.
        if (pieces.empty()) {
            pieces.emplace_back();
        }
        pieces.back().append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        // Only the first input blocks, until Open or for at most 20 seconds; while the data thread
        // is held here, later packets stay queued and raise the session's pending count.
        if (++inputs == 1) {
            // wait_for releases m_Lock while blocked, so Read calls from the test thread still get
            // through.
            m_Cond.wait_for(lock, std::chrono::seconds(20), [this] { return m_bOpen; });
        }
    }
    bool GetFrame(MediaFrameRecord&) override { return false; }
    void FreeFrame(MediaFrameRecord&) override {}

    // The flag is set under the lock before notifying, so a first input that has not started
    // waiting yet still sees it through the predicate.
    void Open() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bOpen = true;
        m_Cond.notify_all();
    }
    // Runs f under the assembler's lock so counters and pieces are read consistently with the data
    // thread; the auto return type gives back a copy, for example of the pieces vector.
    template <typename F>
    auto Read(F f) {
        std::lock_guard<std::mutex> lock(m_Lock);
        return f();
    }

    // These fields are written under m_Lock by session threads; the test reads them only through
    // Read.
    int resets = 0;
    int inputs = 0;
    std::vector<std::string> pieces;

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    bool m_bOpen = false;
};

class GatedHooks : public CMediaClientHooks {
public:
    // Keeps a raw pointer to the newest assembler so the test can reach it; the pointer is good
    // only while the session that owns it lives.
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override {
        assembler = new GatedAssembler();  // the session owns it
        return assembler;
    }
    GatedAssembler* assembler = nullptr;
};

// Each test takes the next id, so every test creates a group of its own.
std::atomic<int32_t> g_nextGroup{9000};

// Each test gets a fresh UI group; TearDown deletes it and requires the pool's outstanding block
// count to match the count at SetUp, so any pool block a session keeps fails the test.
class MediaSimSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The baseline is taken before the group is created, so blocks the group allocates itself
        // are counted as well.
        m_nBlocksBefore = BKP_OutstandingBlocks();
        m_nGroup = g_nextGroup++;
        ASSERT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_Callback, nullptr), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
        EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore);
    }

    // A command login to the simulator, then a live media login through it.
    int32_t MediaLogin(uint16_t port, CMediaDataHandler& handler) {
        videosdk_userinfo user{};
        std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
        user.nServerPort = port;
        user.nGroupId = m_nGroup;
        int32_t command = -1;
        const uint32_t rc = theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr);
        EXPECT_TRUE(rc == 0 || rc == 0x80F00014u) << std::hex << rc;  // or the existing one
        // The command session's id becomes the server id of the media login, which is how the
        // media login reaches that server.
        user.nServerId = command;
        videosdk_in_clientinfo client{0xF002, 0, 11, 0};
        int32_t id = -1;
        // With a handler, JSON text and client info this login is a media one; it takes a slot of
        // its own and returns that id.
        EXPECT_EQ(theMediaManager.Login(&user, &handler, &id, R"({"CHANNEL":1,"DATATYPE":1})", &client), 0u);
        return id;
    }
    // The session's queued-packet count, or -1 when the manager has no session at that id; the
    // reset test polls it.
    int32_t Pending(int32_t id) {
        CMediaClient* session = theMediaManager.GetSession(m_nGroup, id);
        return session != nullptr ? session->GetPendingCount() : -1;
    }

    NullCallback m_Callback;
    int32_t m_nGroup = 0;
    int64_t m_nBlocksBefore = 0;
    testsupport::TempDir m_Dir{"qlix-mediacom"};
};

TEST_F(MediaSimSessionTest, SessionWhoseServerStopsIsClosedAndItsSlotFreedWithinAboutASecond) {
    // 64 Ki words make 256 KiB of counting bytes, far more than the 30000 after which the
    // simulator closes.
    const std::string source = m_Dir.write("stream.bin", CountingStream(64 * 1024));
    Sim sim({"-v", "--source", source, "--rate", "1000000", "--close-after-bytes", "30000"});
    const uint16_t port = sim.Port();
    ASSERT_NE(port, 0);

    CountingHandler handler;
    const int32_t id = MediaLogin(port, handler);
    ASSERT_GE(id, 1);
    // Timing starts when the simulator reports the close, so the limit below measures only how
    // fast the manager reacts.
    ASSERT_TRUE(sim.WaitFor("closed reason="));
    const auto closed = Clock::now();

    // Used as a probe: the command is sent again and again, and SendMsgToSvr gives kNoSuch once
    // the slot is no longer in use.
    std::string text = R"({"CTRLFLAG":1})";
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0xF008;
    cmd.pText = text.data();
    cmd.nTextLen = static_cast<int32_t>(text.size());
    cmd.nGroupId = m_nGroup;
    cmd.nServerId = id;
    ASSERT_TRUE(WaitUntil([&] { return theMediaManager.SendMsgToSvr(&cmd) == kNoSuch; }));
    // The 3000 ms bound leaves slack over the roughly one second the monitor should need.
    EXPECT_LT(MsSince(closed), 3000) << "the monitor closes a dead session within about a second";
    EXPECT_TRUE(WaitUntil([&] { return handler.breaks.load() == 1; }));
    // The closed session object still sits at that id, Idle, so its receive total can still be
    // read.
    CMediaClient* session = theMediaManager.GetSession(m_nGroup, id);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetState(), Idle);
    EXPECT_GE(session->GetRecvTotal(), 30000u - 1024u) << "the stream arrived before the close";

    // The slot is free again: a new media login may take it.
    CountingHandler again;
    // The command session to this port still exists, so the command login inside MediaLogin gets
    // the existing one and the media login can take the freed slot.
    const int32_t second = MediaLogin(port, again);
    EXPECT_GE(second, 1);
    // As the SDK core does before it lets a handler go.
    videosdk_cmd_info stop{};
    stop.nGroupId = m_nGroup;
    EXPECT_EQ(theMediaManager.Logout(&stop, second), 0u);
}

TEST_F(MediaSimSessionTest, StreamResetDropsQueuedPacketsAndResetsOnce) {
    GatedHooks hooks;
    // The hooks are static, so they are set before login to give the session a GatedAssembler;
    // Restore clears them at scope exit, even when an ASSERT returns early.
    CMediaClient::SetHooks(&hooks);
    struct Restore {
        ~Restore() { CMediaClient::SetHooks(nullptr); }
    } restore;

    const std::string stream = CountingStream(1024 * 1024);  // 4 MiB
    const std::string source = m_Dir.write("stream.bin", stream);
    Sim sim({"--source", source, "--rate", "2000000", "--chunk", "4096", "--no-loop"});
    const uint16_t port = sim.Port();
    ASSERT_NE(port, 0);

    CountingHandler handler;
    const int32_t id = MediaLogin(port, handler);
    ASSERT_GE(id, 1);
    ASSERT_NE(hooks.assembler, nullptr);
    GatedAssembler& assembler = *hooks.assembler;
    // Resets made while the session starts are the baseline, so only the requested reset is
    // counted below.
    const int resetsAtLogin = assembler.Read([&] { return assembler.resets; });

    // The data thread holds the first packet; later ones queue behind it.
    ASSERT_TRUE(WaitUntil([&] { return assembler.Read([&] { return assembler.inputs; }) == 1; }));
    // At least two packets wait behind the held one, so the reset has queued packets to drop.
    ASSERT_TRUE(WaitUntil([&] { return Pending(id) >= 2; }));

    // CTRLFLAG 5 on command 0xF008 sent through MediaOperate requests the stream reset under test.
    std::string text = R"({"CTRLFLAG":5})";
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0xF008;
    cmd.pText = text.data();
    cmd.nTextLen = static_cast<int32_t>(text.size());
    cmd.nGroupId = m_nGroup;
    cmd.nServerId = id;
    ASSERT_EQ(theMediaManager.MediaOperate(id, &cmd), 0u);
    // Queue size when the reset was requested; the wait below needs at least one packet that
    // arrived after that.
    const int32_t queuedAtReset = Pending(id);
    // More reads arrive while the reset is pending.
    ASSERT_TRUE(WaitUntil([&] { return Pending(id) > queuedAtReset; }));
    // Releasing the gate lets the data thread go on to the queued packets and the reset.
    assembler.Open();

    // Bytes after the reset arrive in a piece of their own.
    ASSERT_TRUE(WaitUntil([&] {
        return assembler.Read([&] {
            // Waits for exactly one new reset and at least 64 bytes (16 words) after it, enough
            // for the search key used below.
            return assembler.resets == resetsAtLogin + 1 && assembler.pieces.back().size() >= 64;
        });
    }));
    const std::vector<std::string> pieces = assembler.Read([&] { return assembler.pieces; });
    EXPECT_EQ(assembler.Read([&] { return assembler.resets; }), resetsAtLogin + 1) << "reset exactly once";

    ASSERT_GE(pieces.size(), 2u);
    // With the reset done, pieces.back() holds the bytes after it and the piece before it holds
    // the first packet.
    const std::string& before = pieces[pieces.size() - 2];
    const std::string& after = pieces.back();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(stream.compare(0, before.size(), before), 0) << "the first packet is the stream's start";
    // The first 64 bytes after the reset are 16 consecutive word indexes, so finding them in the
    // stream gives the offset where reading resumed.
    const size_t resumed = stream.find(after.substr(0, 64));
    ASSERT_NE(resumed, std::string::npos);
    // If resumed equalled before.size(), nothing would have been skipped; for example, with a
    // 4096-byte first packet and two dropped packets of that size, resumed would be at least
    // 12288.
    EXPECT_GT(resumed, before.size()) << "the packets queued before the reset were dropped";
    // From that offset on, the bytes match the stream with no gap and no repeat.
    EXPECT_EQ(stream.compare(resumed, after.size(), after), 0) << "after the reset the stream is whole again";

    videosdk_cmd_info stop{};
    stop.nGroupId = m_nGroup;
    EXPECT_EQ(theMediaManager.Logout(&stop, id), 0u);
}

}  // namespace
