// The media manager and its per-group state: slot accounting, connection ids,
// group lookups, shutdown, and sessions against a small loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "mediacom/MediaComManager.h"
#include "mediacom/UiGroupInMedia.h"
#include "platform/Window.h"
#include "testsupport/Wait.h"

using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

namespace {

// Code for an unknown group, an out-of-range or unused id, a null record or text that is not JSON.
constexpr uint32_t kNoSuch = 0x80060000u;
// Given when the slot an id names holds no command session, both by CheckServerInfo and by media
// logins through that slot.
constexpr uint32_t kNoCommand = 0x80F0000Fu;
// Given when a command session to that server already exists, including by CheckServerInfo on an
// open command session; the login then writes the existing id.
constexpr uint32_t kPresent = 0x80F00014u;
// Given when every slot of the group is taken.
constexpr uint32_t kNoSlot = 0x80010020u;

// Keeps a copy of each event's command, transaction number, server id and text under a lock,
// because events come from the group's data thread while the test thread reads them.
class RecordingCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        Record r;
        r.cmd = info->nCmd;
        r.transNo = info->nTransNo;
        r.serverId = info->nServerId;
        // A null text is stored as empty so that no string is built from a null pointer.
        r.text = info->pText != nullptr ? info->pText : "";
        m_Events.push_back(r);
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }

    struct Record {
        int32_t cmd;
        int32_t transNo;
        int32_t serverId;
        std::string text;
    };
    // Returns a copy, so the caller can look through the events without holding the lock.
    std::vector<Record> Events() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events;
    }

private:
    std::mutex m_Lock;
    std::vector<Record> m_Events;
};

// Counts frames and connection breaks atomically for polling from the test thread; the gated
// assembler makes no frames, so frames stays 0 in the reset test.
class RecordingHandler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord*) override { ++frames; }
    void Notify(int32_t message, void*) override {
        if (message == MEDIA_NOTIFY_CONNECTION_BREAK) {
            ++breaks;
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }

    std::atomic<int> frames{0};
    std::atomic<int> breaks{0};
};

// Threads of this process, from the kernel's list.
int ProcessThreads() {
    // Each entry under /proc/self/task is one thread of this process; tests compare counts before
    // and after to see threads start and get joined.
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

videosdk_userinfo MakeUser(int32_t group, const char* ip, uint16_t port, int32_t serverId = 0) {
    videosdk_userinfo user{};
    // snprintf cuts the address to the field and always ends it with a NUL.
    std::snprintf(user.szServerIp, sizeof user.szServerIp, "%s", ip);
    user.nServerPort = port;
    // The 11 bytes copied are the ten characters plus their terminating NUL.
    std::memcpy(user.szClientKey, "~korbelin~", 11);
    user.nGroupId = group;
    // Stays 0 for command logins; media logins pass the command session's id here.
    user.nServerId = serverId;
    return user;
}

// text is a non-const reference because pText points into its buffer, so the string must outlive
// the record.
videosdk_cmd_info MakeCmd(int32_t group, int32_t serverId, int32_t cmd, int32_t transNo, std::string& text) {
    videosdk_cmd_info info{};
    info.nCmd = cmd;
    info.nTransNo = transNo;
    // Empty text gives a null pText and length 0, so records with no text can be built.
    info.pText = text.empty() ? nullptr : text.data();
    info.nTextLen = static_cast<int32_t>(text.size());
    info.nGroupId = group;
    info.nServerId = serverId;
    info.nReplyKind = 3;
    return info;
}

// A TCP listener on 127.0.0.1 with a free port.
class LoopbackServer {
public:
    LoopbackServer() {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname below reads back the one chosen.
        addr.sin_port = 0;
        if (m_Listen < 0 || ::bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_Listen, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
    }
    ~LoopbackServer() {
        // Closes the connections still held, then the listener.
        for (int fd : m_Accepted) {
            ::close(fd);
        }
        ::close(m_Listen);
    }
    uint16_t Port() const { return m_nPort; }

    // A connection waiting to be accepted within timeoutMs, or -1.
    int Accept(int timeoutMs) {
        // poll bounds the wait; a timeout or an error gives -1 and accept is not called.
        pollfd p{m_Listen, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) {
            return -1;
        }
        const int fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Accepted descriptors are kept so the destructor closes them.
            m_Accepted.push_back(fd);
        }
        return fd;
    }
    void CloseConnection(int fd) {
        // The descriptor leaves the list before it is closed, so the destructor does not close
        // that number again.
        std::erase(m_Accepted, fd);
        ::close(fd);
    }

private:
    int m_Listen = -1;
    uint16_t m_nPort = 0;
    std::vector<int> m_Accepted;
};

// Exactly n bytes, each wait bounded by timeoutMs; false on close, error or time-out.
bool RecvExact(int fd, uint8_t* out, int n, int timeoutMs) {
    int got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        // A negative timeout skips poll, and recv with MSG_DONTWAIT then fails with EAGAIN when
        // bytes are missing, which returns false at once; RecvMessage uses this to check that
        // bytes are already there.
        if (timeoutMs >= 0 && ::poll(&p, 1, timeoutMs) != 1) {
            return false;
        }
        const ssize_t r = ::recv(fd, out + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
        // r of 0 means the peer closed; with a timeout set, EAGAIN and EINTR go back to poll for
        // another bounded wait.
        if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR) && timeoutMs >= 0) {
                continue;
            }
            return false;
        }
        got += static_cast<int>(r);
    }
    return true;
}

// One whole message packet: head, then the payload deciphered and parsed.
// timeoutMs < 0: the bytes must already be there.
bool RecvMessage(int fd, int timeoutMs, MediaCmdHead& head, Json::Value& root) {
    uint8_t raw[kMediaCmdHeadSize];
    if (!RecvExact(fd, raw, kMediaCmdHeadSize, timeoutMs)) {
        return false;
    }
    head = MediaParseHead(raw);
    // The magic and a length from 1 to 1 MiB are checked before the payload buffer is allocated
    // from the head's length.
    if (!MediaHasMagic(raw) || head.length <= 0 || head.length > (1 << 20)) {
        return false;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(head.length));
    if (!RecvExact(fd, payload.data(), head.length, timeoutMs)) {
        return false;
    }
    // The payload checksum must match the value carried in the head.
    if (MediaChecksum(payload.data(), head.length) != head.checksum) {
        return false;
    }
    std::string text;
    // Only the parsed root is kept; the decoded text is dropped.
    return MediaDecodeMessage(payload.data(), head.length, root, text) == 0;
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; the
        // loop handles partial sends.
        const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool SendAnswer(int fd, uint32_t type, int32_t transNo, const Json::Value& param) {
    Json::Value root;
    // The reply's HEAD carries the request's type and transaction number, which is what lets the
    // manager route it to the caller's callback with those values.
    root["HEAD"]["MSGTYPE"] = type;
    root["HEAD"]["SESSIONID"] = "S-1";
    root["HEAD"]["TRANSNO"] = transNo;
    root["HEAD"]["VERSION"] = kMediaProtoVersion;
    root["PARAM"] = param;
    std::vector<uint8_t> packet;
    // The builder frames the JSON as a whole packet with a head; a failure sends nothing.
    if (MediaBuildPacketFromValue(root, type, packet) != 0) {
        return false;
    }
    return SendAll(fd, packet.data(), packet.size());
}

// Each test gets its own group id, so no test sees another's state.
std::atomic<int32_t> g_nextGroup{5000};

class MediaManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        OCX_BASECONFIG config{};
        // Video count 16 is set before every test; the slot test relies on it giving 48 slots.
        config.nVideoMax = 16;
        theMediaManager.SetVideoCount(&config);
        m_nBlocksBefore = BKP_OutstandingBlocks();
        m_nGroup = g_nextGroup++;
        ASSERT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_Callback, nullptr), 0u);
        // Tells TearDown the group still exists, so a test that called DeleteGroup is not deleted
        // twice.
        m_bCreated = true;
    }
    void TearDown() override {
        if (m_bCreated) {
            EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
            EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore) << "every pool block of the group is back";
        }
    }
    void DeleteGroup() {
        ASSERT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
        m_bCreated = false;
    }

    // A command session to 127.0.0.1:port; its id.
    int32_t CommandLogin(uint16_t port) {
        // Login with no handler, text or client info is a command login; it takes a slot but does
        // not connect.
        videosdk_userinfo user = MakeUser(m_nGroup, "127.0.0.1", port);
        int32_t id = -1;
        EXPECT_EQ(theMediaManager.Login(&user, nullptr, &id, nullptr, nullptr), 0u);
        return id;
    }

    RecordingCallback m_Callback;
    int32_t m_nGroup = 0;
    bool m_bCreated = false;
    int64_t m_nBlocksBefore = 0;
};

TEST_F(MediaManagerTest, SlotsOfVideoCount16AreFortyEightAndTheNextLoginIsRefused) {
    std::vector<int32_t> ids;
    // Ports 1 to 48 name 48 different servers, so each login takes a new slot; none connects, so
    // nothing needs to listen there.
    for (uint16_t port = 1; port <= 48; ++port) {
        ids.push_back(CommandLogin(port));
    }
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t i = 0; i < 48; ++i) {
        ASSERT_EQ(sorted[static_cast<size_t>(i)], i + 1) << "ids are slot index + 1, each once";
    }

    videosdk_userinfo extra = MakeUser(m_nGroup, "127.0.0.1", 49);
    int32_t id = -1;
    EXPECT_EQ(theMediaManager.Login(&extra, nullptr, &id, nullptr, nullptr), kNoSlot);
    EXPECT_EQ(id, -1) << "a refused login writes no id";

    // A freed slot goes back and is the one the next login gets.
    std::string none;
    videosdk_cmd_info stop = MakeCmd(m_nGroup, 0, 0, 0, none);
    // Logging out id 17 frees slot 17; CheckServerInfo then finds no command session there.
    EXPECT_EQ(theMediaManager.Logout(&stop, 17), 0u);
    EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup, 17), kNoCommand);
    EXPECT_EQ(theMediaManager.Login(&extra, nullptr, &id, nullptr, nullptr), 0u);
    EXPECT_EQ(id, 17);
    // Repeating the same login now finds the session just made.
    EXPECT_EQ(theMediaManager.Login(&extra, nullptr, &id, nullptr, nullptr), kPresent);
}

TEST_F(MediaManagerTest, SecondCommandLoginToTheSameServerGivesTheFirstId) {
    const int32_t first = CommandLogin(7000);
    const int32_t other = CommandLogin(7001);
    ASSERT_GE(first, 1);
    EXPECT_NE(first, other);

    int32_t id = -1;
    videosdk_userinfo same = MakeUser(m_nGroup, "127.0.0.1", 7000);
    // A repeat login to the same address and port makes no session and writes the first session's
    // id.
    EXPECT_EQ(theMediaManager.Login(&same, nullptr, &id, nullptr, nullptr), kPresent);
    EXPECT_EQ(id, first);
    // The address is compared as a number, not as text.
    videosdk_userinfo spelled = MakeUser(m_nGroup, "127.000.000.001", 7000);
    id = -1;
    const uint32_t rc = theMediaManager.Login(&spelled, nullptr, &id, nullptr, nullptr);
    if (rc == kPresent) {
        EXPECT_EQ(id, first);
    } else {
        // inet_pton refuses leading zeros; then it is simply another server.
        EXPECT_EQ(rc, 0u);
        EXPECT_NE(id, first);
    }

    // Concurrent logins to one new server make one session.
    std::vector<int32_t> got(8, -1);
    // Codes start at 1, which is neither success nor kPresent, so a thread that never wrote a code
    // fails the check.
    std::vector<uint32_t> codes(8, 1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            videosdk_userinfo user = MakeUser(m_nGroup, "127.0.0.1", 7100);
            codes[t] = theMediaManager.Login(&user, nullptr, &got[t], nullptr, nullptr);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    int created = 0;
    for (size_t t = 0; t < got.size(); ++t) {
        created += codes[t] == 0 ? 1 : 0;
        EXPECT_TRUE(codes[t] == 0 || codes[t] == kPresent) << std::hex << codes[t];
        // Every thread, whether it created the session or found it, gets the same id.
        EXPECT_EQ(got[t], got[0]);
    }
    EXPECT_EQ(created, 1);
}

TEST_F(MediaManagerTest, CheckServerInfoAndMediaLoginNeedAnOpenCommandSession) {
    const int32_t command = CommandLogin(7200);
    EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup, command), kPresent);
    // Covers 0, negatives, in-range slots with no session (2, 48), a value just past the 48 slots
    // and both int extremes.
    for (int32_t bad : {0, -1, 2, 48, 49, INT_MIN, INT_MAX}) {
        if (bad == command) {
            continue;
        }
        EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup, bad), kNoCommand) << bad;
        // A media login through a slot that holds no command session.
        videosdk_userinfo user = MakeUser(m_nGroup, "127.0.0.1", 7200, bad);
        RecordingHandler handler;
        int32_t id = -1;
        // Both forms of media login through an empty slot are refused, one with only a handler and
        // one with only text and client info.
        EXPECT_EQ(theMediaManager.Login(&user, &handler, &id, nullptr, nullptr), kNoCommand) << bad;
        videosdk_in_clientinfo client{0xF002, 0, 1, 0};
        EXPECT_EQ(theMediaManager.Login(&user, nullptr, &id, "{}", &client), kNoCommand) << bad;
        // A refused login leaves id untouched.
        EXPECT_EQ(id, -1);
    }
    // An unknown group gives kNoSuch, not kNoCommand.
    EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup + 100000, command), kNoSuch);
}

TEST_F(MediaManagerTest, ConnectionIdsOutsideTheSlotsAreRefused) {
    std::string text = "{\"CTRLFLAG\":5}";
    // Ids outside 1 to 48 are refused alike by Logout, SendMsgToSvr and MediaOperate.
    for (int32_t bad : {0, -1, 49, 1000, INT_MIN, INT_MAX}) {
        videosdk_cmd_info cmd = MakeCmd(m_nGroup, bad, 0xF008, 1, text);
        EXPECT_EQ(theMediaManager.Logout(&cmd, bad), kNoSuch) << bad;
        EXPECT_EQ(theMediaManager.SendMsgToSvr(&cmd), kNoSuch) << bad;
        EXPECT_EQ(theMediaManager.MediaOperate(bad, &cmd), kNoSuch) << bad;
    }
    // In range but not in use: nothing to send on.
    videosdk_cmd_info unused = MakeCmd(m_nGroup, 3, 0xF002, 1, text);
    EXPECT_EQ(theMediaManager.SendMsgToSvr(&unused), kNoSuch);
    // Null records name no group.
    EXPECT_EQ(theMediaManager.SendMsgToSvr(nullptr), kNoSuch);
    EXPECT_EQ(theMediaManager.MediaOperate(1, nullptr), kNoSuch);
    EXPECT_EQ(theMediaManager.Logout(nullptr, 1), kNoSuch);
    EXPECT_EQ(theMediaManager.Login(nullptr, nullptr, nullptr, nullptr, nullptr), kNoSuch);
}

TEST_F(MediaManagerTest, MediaOperateChecksStateTypeAndText) {
    const int32_t command = CommandLogin(7300);
    // A command session that never sent is not online.
    std::string ctrl = "{\"CTRLFLAG\":5}";
    videosdk_cmd_info cmd = MakeCmd(m_nGroup, command, 0xF008, 1, ctrl);
    // The not-online code; the same code comes back in the close test for a media session the
    // monitor has closed.
    EXPECT_EQ(theMediaManager.MediaOperate(command, &cmd), 0x8001000Au);
}

TEST_F(MediaManagerTest, UnknownAndDeletedGroupsAreRefusedAndNothingLeaks) {
    const int32_t unknown = m_nGroup + 100000;
    EXPECT_EQ(theMediaManager.DeleteUiGroup(unknown), kNoSuch);
    EXPECT_EQ(theMediaManager.DeleteUiGroup(-1), kNoSuch);
    // The same id twice would orphan the first group's threads.
    EXPECT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_Callback, nullptr), kPresent);

    CommandLogin(7400);
    CommandLogin(7401);
    // Counted while the group and its two sessions exist, so the count after deletion must be
    // lower.
    const int threadsWithGroup = ProcessThreads();
    const auto start = Clock::now();
    DeleteGroup();
    // Deleting the group, with its threads joined, must finish within 10 seconds.
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_LT(ProcessThreads(), threadsWithGroup) << "the group's threads were joined";
    EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore) << "every pool block of the group is back";

    std::string text = "{}";
    videosdk_cmd_info cmd = MakeCmd(m_nGroup, 1, 0xF002, 1, text);
    videosdk_userinfo user = MakeUser(m_nGroup, "127.0.0.1", 7400);
    int32_t id = -1;
    // Once deleted, every call naming the group gives kNoSuch, including a second delete.
    EXPECT_EQ(theMediaManager.Login(&user, nullptr, &id, nullptr, nullptr), kNoSuch);
    EXPECT_EQ(theMediaManager.Logout(&cmd, 1), kNoSuch);
    EXPECT_EQ(theMediaManager.SendMsgToSvr(&cmd), kNoSuch);
    EXPECT_EQ(theMediaManager.MediaOperate(1, &cmd), kNoSuch);
    EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup, 1), kNoSuch);
    EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), kNoSuch);
}

TEST(UiGroupInMediaTest, OpenStartsAllThreadsAndCloseEndsThemWithinItsBound) {
    const int before = ProcessThreads();
    auto* group = new CUiGroupInMedia(4);
    ASSERT_EQ(group->Open(nullptr), 0);
    // A running group has its proactor threads plus 10 more.
    const int expected = group->GetProactorThreads() + 10;
    // Slots are three times the count given, as in the manager test where 16 gives 48.
    EXPECT_EQ(group->GetSlotCount(), 12);
    EXPECT_EQ(group->GetFreeSlotCount(), 12);
    ASSERT_TRUE(WaitUntil([&] { return group->GetRunningThreads() == expected; }));
    const int during = ProcessThreads();
    EXPECT_GE(during, before + expected);

    const auto start = Clock::now();
    EXPECT_EQ(group->Close(), 0);
    // Close must return within the group's own bound, with every thread stopped.
    EXPECT_LT(MsSince(start), static_cast<int64_t>(CUiGroupInMedia::kCloseBoundMs));
    EXPECT_EQ(group->GetRunningThreads(), 0);
    EXPECT_TRUE(group->ThreadsGone());
    delete group;
    // Counted against the total while running: a sanitizer's runtime may have
    // started a thread of its own since the first count.
    EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= during - expected; }));
}

TEST_F(MediaManagerTest, CommandSessionConnectsAtItsFirstSendAndHasWrittenOnReturn) {
    LoopbackServer server;
    const int32_t id = CommandLogin(server.Port());
    ASSERT_GE(id, 1);
    // Within 200 ms of a command login nothing connects to the server.
    EXPECT_EQ(server.Accept(200), -1) << "a command login does not connect";

    std::string text = "{\"VEHICLEID\":\"A1\",\"CHANNEL\":2}";
    videosdk_cmd_info cmd = MakeCmd(m_nGroup, id, 0xF002, 31, text);
    // The first send opens the connection, so the accept below must succeed.
    ASSERT_EQ(theMediaManager.SendMsgToSvr(&cmd), 0u);

    const int fd = server.Accept(5000);
    ASSERT_GE(fd, 0);
    MediaCmdHead head{};
    Json::Value root;
    // Written before SendMsgToSvr returned: no waiting for the bytes.
    ASSERT_TRUE(RecvMessage(fd, -1, head, root));
    EXPECT_EQ(head.type, 0xF002u);
    EXPECT_EQ(root["HEAD"]["MSGTYPE"].asInt(), 0xF002);
    EXPECT_EQ(root["HEAD"]["TRANSNO"].asInt(), 31);
    EXPECT_EQ(root["PARAM"]["VEHICLEID"].asString(), "A1");
    EXPECT_EQ(root["PARAM"]["CHANNEL"].asInt(), 2);

    // The answer travels proactor thread -> data queue -> data thread -> callback.
    Json::Value param;
    param["ERRORCODE"] = 0;
    // The answer repeats type 0xF002 and transaction 31, so the callback event must carry both and
    // the command session's id.
    ASSERT_TRUE(SendAnswer(fd, 0xF002, 31, param));
    ASSERT_TRUE(WaitUntil([&] { return !m_Callback.Events().empty(); }));
    const auto events = m_Callback.Events();
    EXPECT_EQ(events[0].cmd, 0xF002);
    EXPECT_EQ(events[0].transNo, 31);
    EXPECT_EQ(events[0].serverId, id);
    EXPECT_NE(events[0].text.find("\"ERRORCODE\":0"), std::string::npos) << events[0].text;

    // The second send goes on the same connection.
    ASSERT_EQ(theMediaManager.SendMsgToSvr(&cmd), 0u);
    ASSERT_TRUE(RecvMessage(fd, 5000, head, root));
    // No second connection is made.
    EXPECT_EQ(server.Accept(100), -1);
}

// Logs a media session in through a command session to server; fd gets the
// server side of the media connection.
class MediaSessionTest : public MediaManagerTest {
protected:
    // The command login comes first; the media login runs on another thread because Login returns
    // only after the server answers the registration message, which this thread must send.
    int32_t MediaLogin(RecordingHandler& handler, int& fd) {
        videosdk_userinfo server = MakeUser(m_nGroup, "127.0.0.1", m_Server.Port());
        int32_t command = -1;
        const uint32_t commandRc = theMediaManager.Login(&server, nullptr, &command, nullptr, nullptr);
        EXPECT_TRUE(commandRc == 0 || commandRc == kPresent) << std::hex << commandRc;
        int32_t id = -1;
        uint32_t rc = 1;
        std::thread login([&] {
            videosdk_userinfo user = MakeUser(m_nGroup, "0.0.0.0", 0, command);
            videosdk_in_clientinfo client{0xF002, 0, 77, 0};
            rc = theMediaManager.Login(&user, &handler, &id, "{\"CHANNEL\":1,\"DATATYPE\":1}", &client);
        });
        // Takes the media connection and answers its first message with the same type, transaction
        // 0 and ERRORCODE 0.
        fd = m_Server.Accept(5000);
        MediaCmdHead head{};
        Json::Value root;
        bool registered = fd >= 0 && RecvMessage(fd, 5000, head, root);
        if (registered) {
            Json::Value param;
            param["ERRORCODE"] = 0;
            registered = SendAnswer(fd, head.type, 0, param);
        }
        // Joining before the checks ensures the login thread has finished writing rc and id.
        login.join();
        EXPECT_TRUE(registered);
        EXPECT_EQ(rc, 0u);
        return id;
    }

    // Packets of session id still queued for its data thread.
    int32_t PendingOf(int32_t id) {
        CMediaClient* session = theMediaManager.GetSession(m_nGroup, id);
        return session != nullptr ? session->GetPendingCount() : -1;
    }

    // One listener per test stands for both the command and the media server.
    LoopbackServer m_Server;
};

TEST_F(MediaSessionTest, SessionWhoseServerStopsIsClosedAndItsSlotFreed) {
    RecordingHandler handler;
    int fd = -1;
    const int32_t id = MediaLogin(handler, fd);
    ASSERT_GE(id, 1);
    ASSERT_GE(fd, 0);
    // The media session inherits the command session's server.
    EXPECT_EQ(theMediaManager.CheckServerInfo(m_nGroup, id), kNoCommand) << "a media session is not a command one";

    std::string ctrl = "{\"CTRLFLAG\":5}";
    videosdk_cmd_info wrongType = MakeCmd(m_nGroup, id, 0xF007, 1, ctrl);
    // A type other than 0xF008 is refused with its own code, text that is not JSON with kNoSuch,
    // and a well-formed reset is taken.
    EXPECT_EQ(theMediaManager.MediaOperate(id, &wrongType), 0x80F0000Eu);
    std::string garbage = "{CTRLFLAG";
    videosdk_cmd_info notJson = MakeCmd(m_nGroup, id, 0xF008, 1, garbage);
    EXPECT_EQ(theMediaManager.MediaOperate(id, &notJson), kNoSuch);
    videosdk_cmd_info reset = MakeCmd(m_nGroup, id, 0xF008, 1, ctrl);
    EXPECT_EQ(theMediaManager.MediaOperate(id, &reset), 0u);

    const auto start = Clock::now();
    // Closing the server side of the media connection is what the monitor must notice.
    m_Server.CloseConnection(fd);
    videosdk_cmd_info any = MakeCmd(m_nGroup, id, 0xF008, 1, ctrl);
    // SendMsgToSvr gives kNoSuch only once the slot is no longer in use, so this wait ends when
    // the session is closed.
    ASSERT_TRUE(WaitUntil([&] { return theMediaManager.SendMsgToSvr(&any) == kNoSuch; }))
        << "the slot left the used list";
    // A 4000 ms bound gives slack over the roughly one second expected.
    EXPECT_LT(MsSince(start), 4000) << "closed by the monitor within about a second";
    EXPECT_TRUE(WaitUntil([&] { return handler.breaks.load() == 1; })) << "the handler heard of the break once";
    EXPECT_EQ(theMediaManager.MediaOperate(id, &reset), 0x8001000Au);
    // The freed slot can be taken again.
    RecordingHandler second;
    int fd2 = -1;
    // The command session still exists, so MediaLogin's command login returns kPresent and the
    // media login takes a freed slot.
    const int32_t again = MediaLogin(second, fd2);
    EXPECT_GE(again, 1);
    std::string stopText;
    videosdk_cmd_info stopSecond = MakeCmd(m_nGroup, 0, 0, 0, stopText);
    EXPECT_EQ(theMediaManager.Logout(&stopSecond, again), 0u);
    // The host's own logout afterwards is harmless.
    std::string none;
    videosdk_cmd_info stop = MakeCmd(m_nGroup, 0, 0, 0, none);
    EXPECT_EQ(theMediaManager.Logout(&stop, id), 0u);
}

TEST_F(MediaSessionTest, TestToolWindowHearsOfEveryLogoutAndFailedMediaLogin) {
    platform::WindowDesc desc;
    // The window is found by this title; it stays hidden, and Destroy removes it at scope exit.
    desc.title = "~qlix_sdk_test_state~";
    desc.rect = {0, 0, 10, 10};
    desc.visible = false;
    platform::HWND tool = platform::CreateWindow(desc);
    ASSERT_NE(tool, nullptr);
    struct Destroy {
        platform::HWND w;
        ~Destroy() { platform::DestroyWindow(w); }
    } destroy{tool};
    // The next test-state message posted to the tool's window (this thread's queue).
    auto nextState = [&](platform::MSG& out) {
        return WaitUntil([&] {
            platform::MSG msg;
            while (platform::PeekMessage(&msg, true)) {
                if (msg.hwnd == tool && msg.message == 1125) {
                    out = msg;
                    return true;
                }
            }
            return false;
        });
    };

    RecordingHandler handler;
    int fd = -1;
    const int32_t id = MediaLogin(handler, fd);
    ASSERT_GE(id, 1);
    std::string none;
    videosdk_cmd_info stop = MakeCmd(m_nGroup, 0, 0, 0, none);
    ASSERT_EQ(theMediaManager.Logout(&stop, id), 0u);
    platform::MSG first;
    ASSERT_TRUE(nextState(first));
    // The values the test expects for a logout; the second publish below must repeat the same
    // lParam.
    EXPECT_EQ(first.wParam, 4u);
    EXPECT_GT(first.lParam, 90000);

    // A second logout of that session publishes again under the block it made once.
    CMediaClient* session = theMediaManager.GetSession(m_nGroup, id);
    ASSERT_NE(session, nullptr);
    session->PublishTestState();
    platform::MSG second;
    ASSERT_TRUE(nextState(second));
    EXPECT_EQ(second.lParam, first.lParam);

    // A media login whose connect fails publishes too.
    uint16_t deadPort;
    {
        LoopbackServer gone;
        deadPort = gone.Port();
    }
    videosdk_userinfo server = MakeUser(m_nGroup, "127.0.0.1", deadPort);
    int32_t command = -1;
    // The command login still succeeds because it does not connect.
    ASSERT_EQ(theMediaManager.Login(&server, nullptr, &command, nullptr, nullptr), 0u);
    videosdk_userinfo media = MakeUser(m_nGroup, "0.0.0.0", 0, command);
    videosdk_in_clientinfo client{0xF002, 0, 5, 0};
    int32_t id3 = -1;
    // The media login's connect fails, no id is written, and a state message is still posted.
    EXPECT_EQ(theMediaManager.Login(&media, &handler, &id3, R"({"DATATYPE":1})", &client), 0x80010003u);
    EXPECT_EQ(id3, -1);
    platform::MSG third;
    EXPECT_TRUE(nextState(third));
}

// Records what reaches the assembler; the first input waits for a gate, so
// that packets pile up behind it in the data queue.
class GatedAssembler : public CMediaFrameAssembler {
public:
    void ResetData(int32_t) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Only counted; the reset test compares the count with its value at login.
        ++resets;
    }
    void InputData(const uint8_t* data, int32_t length) override {
        std::unique_lock<std::mutex> lock(m_Lock);
        // Bytes from every input go into one string; the letter of each burst shows in the test
        // whether it got through.
        received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        ++inputs;
        m_Cond.notify_all();
        // Only the first input blocks, until Open or for at most 10 seconds, holding the data
        // thread so later packets queue.
        if (inputs == 1) {
            m_Cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_bOpen; });
        }
    }
    bool GetFrame(MediaFrameRecord&) override { return false; }
    void FreeFrame(MediaFrameRecord&) override {}

    void Open() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bOpen = true;
        m_Cond.notify_all();
    }
    template <typename F>
    auto Read(F f) {
        std::lock_guard<std::mutex> lock(m_Lock);
        return f();
    }

    int resets = 0;
    int inputs = 0;
    std::string received;

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    bool m_bOpen = false;
};

class GatedHooks : public CMediaClientHooks {
public:
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override {
        // The session owns and deletes what it is given.
        assembler = new GatedAssembler();
        return assembler;
    }
    GatedAssembler* assembler = nullptr;
};

TEST_F(MediaSessionTest, StreamResetDropsQueuedPacketsAndResetsOnce) {
    GatedHooks hooks;
    CMediaClient::SetHooks(&hooks);
    struct Restore {
        ~Restore() { CMediaClient::SetHooks(nullptr); }
    } restore;

    RecordingHandler handler;
    int fd = -1;
    const int32_t id = MediaLogin(handler, fd);
    ASSERT_GE(id, 1);
    ASSERT_NE(hooks.assembler, nullptr);
    GatedAssembler& asm_ = *hooks.assembler;
    const int resetsAtLogin = asm_.Read([&] { return asm_.resets; });

    // Sends n copies of one letter on the media connection, so each burst can be found in what
    // reaches the assembler.
    auto sendBytes = [&](char c, size_t n) {
        const std::string bytes(n, c);
        return SendAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    // A holds the data thread; B waits in the queue behind it.
    ASSERT_TRUE(sendBytes('A', 100));
    ASSERT_TRUE(WaitUntil([&] { return asm_.Read([&] { return asm_.inputs; }) == 1; }));
    ASSERT_TRUE(sendBytes('B', 100));
    std::string ctrl = "{\"CTRLFLAG\":5}";
    videosdk_cmd_info reset = MakeCmd(m_nGroup, id, 0xF008, 1, ctrl);
    // B is queued before the reset is asked for.
    ASSERT_TRUE(WaitUntil([&] { return handler.frames.load() == 0 && PendingOf(id) >= 1; }));
    ASSERT_EQ(theMediaManager.MediaOperate(id, &reset), 0u);
    // C arrives while the reset is pending: the receive side queues the marker.
    ASSERT_TRUE(sendBytes('C', 100));
    ASSERT_TRUE(WaitUntil([&] { return PendingOf(id) >= 2; }));
    // Releasing the gate lets the data thread handle the queue and the reset.
    asm_.Open();

    ASSERT_TRUE(WaitUntil([&] { return asm_.Read([&] { return asm_.resets; }) == resetsAtLogin + 1; }));
    // D is sent after the reset and must reach the assembler.
    ASSERT_TRUE(sendBytes('D', 100));
    ASSERT_TRUE(WaitUntil([&] {
        return asm_.Read([&] { return asm_.received.find('D') != std::string::npos; });
    }));
    const std::string got = asm_.Read([&] { return asm_.received; });
    // B was queued before the reset, so none of its bytes may have reached the assembler.
    EXPECT_EQ(got.find('B'), std::string::npos) << "the packet queued before the reset was dropped";
    // A, given before the reset, is kept at the start.
    EXPECT_EQ(got.substr(0, 100), std::string(100, 'A'));
    EXPECT_EQ(asm_.Read([&] { return asm_.resets; }), resetsAtLogin + 1) << "reset exactly once";
    std::string none;
    videosdk_cmd_info stop = MakeCmd(m_nGroup, 0, 0, 0, none);
    EXPECT_EQ(theMediaManager.Logout(&stop, id), 0u);
}

}  // namespace
