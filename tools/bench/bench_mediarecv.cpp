// Receive throughput of raw media bytes through one media session of the
// media library (loopback server -> proactor thread -> data queue -> data
// thread -> frame assembler) against a plain blocking recv() loop of the same
// read size on loopback, with the same sender, in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <json/value.h>

#include "MediaDataHandler.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "mediacom/MediaComManager.h"

namespace {

// 32 MiB per iteration, sent as 512 chunks of 64 KiB.
constexpr size_t kTransfer = 32u << 20;  // bytes per iteration
constexpr size_t kSendChunk = 64u << 10;
// The plain recv loop reads this many bytes at a time, to match the session.
constexpr size_t kReadSize = 128u << 10;  // the session's read size

// Counts bytes as they arrive and lets a waiter block until a total is reached.
class ByteCounter {
public:
    // Every Add wakes all waiters; each rechecks its own total in the predicate.
    void Add(size_t n) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_nTotal += n;
        m_Cond.notify_all();
    }
    // False when the total is not reached within 30 s.
    bool WaitFor(size_t total) {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_nTotal >= total; });
    }
    size_t Total() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_nTotal;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cond;
    size_t m_nTotal = 0;
};

// The address has port 0, so the system picks a free port, which getsockname reads back into
// *port; on any failure the socket is closed, -1 is returned and *port is left unchanged.
int Listen(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error result instead of a signal; any result of
        // zero or less ends the loop with false.
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        // Zero means the peer closed before n bytes arrived; that also returns false.
        if (r <= 0) {
            return false;
        }
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool SendStream(benchmark::State& state, int fd, const std::vector<uint8_t>& chunk) {
    // kTransfer is a whole multiple of the chunk size, so exactly kTransfer bytes are sent.
    for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
        if (!SendAll(fd, chunk.data(), chunk.size())) {
            state.SkipWithError("send failed");
            return false;
        }
    }
    return true;
}

void BM_PlainRecvLoop(benchmark::State& state) {
    uint16_t port = 0;
    const int listener = Listen(&port);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Connecting before accept works because the listening backlog holds the connection.
    if (listener < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int server = ::accept(listener, nullptr, nullptr);
    ByteCounter counter;
    // One reader thread serves all iterations; it leaves when recv returns zero or less, which the
    // shutdown below brings about.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(kReadSize);
        for (;;) {
            const ssize_t r = ::recv(client, buffer.data(), buffer.size(), 0);
            if (r <= 0) {
                return;
            }
            counter.Add(static_cast<size_t>(r));
        }
    });
    const std::vector<uint8_t> chunk(kSendChunk, 0x5A);
    // Running sum matching the counter, which is never reset between iterations.
    size_t expected = 0;
    for (auto _ : state) {
        if (!SendStream(state, server, chunk)) {
            break;
        }
        expected += kTransfer;
        if (!counter.WaitFor(expected)) {
            state.SkipWithError("bytes did not arrive");
            break;
        }
    }
    // Taken from the counter, so bytes of a pass that was cut short are counted too.
    state.SetBytesProcessed(static_cast<int64_t>(counter.Total()));
    ::shutdown(server, SHUT_RDWR);
    // The reader must have left before its socket is closed.
    reader.join();
    ::close(server);
    ::close(client);
    ::close(listener);
}

// Counts the stream bytes the data thread feeds to the assembler.
class CountingAssembler : public CMediaFrameAssembler {
public:
    // Stands in for the frame assembler so the measured path ends where the data thread hands
    // bytes on; GetFrame returns false, so no frame ever reaches the handler.
    explicit CountingAssembler(ByteCounter& counter) : m_Counter(counter) {}
    void ResetData(int32_t) override {}
    void InputData(const uint8_t*, int32_t length) override { m_Counter.Add(static_cast<size_t>(length)); }
    bool GetFrame(MediaFrameRecord&) override { return false; }
    void FreeFrame(MediaFrameRecord&) override {}

private:
    ByteCounter& m_Counter;
};

class CountingHooks : public CMediaClientHooks {
public:
    explicit CountingHooks(ByteCounter& counter) : m_Counter(counter) {}
    // Each session that asks for an assembler gets a counting one feeding the same counter.
    CMediaFrameAssembler* CreateAssembler(int32_t, bool) override { return new CountingAssembler(m_Counter); }

private:
    ByteCounter& m_Counter;
};

class NullHandler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord*) override {}
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }
};

class NullCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info*) override { return 0; }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
};

void BM_MediaSessionRecv(benchmark::State& state) {
    ByteCounter counter;
    CountingHooks hooks(counter);
    // The hooks are set before any login so the session is created with the counting assembler;
    // they are cleared at the end.
    CMediaClient::SetHooks(&hooks);
    NullCallback callback;
    NullHandler handler;
    constexpr int32_t kGroup = 77;
    // The same group id is used in both logins and in the logout below.
    theMediaManager.CreateUiGroup(kGroup, &callback, nullptr);

    uint16_t port = 0;
    const int listener = Listen(&port);
    videosdk_userinfo user{};
    std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
    user.nServerPort = port;
    user.nGroupId = kGroup;
    int32_t command = -1;
    // This first Login has no handler; the value it writes into command is passed to the second as
    // nServerId.
    theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr);
    user.nServerId = command;

    // The register: the login waits for its answer.
    int32_t id = -1;
    uint32_t rc = 1;
    // The second Login blocks until its register is answered, so it runs on its own thread while
    // this thread plays the server on the accepted socket.
    std::thread login([&] {
        videosdk_in_clientinfo client{0xF002, 0, 1, 0};
        rc = theMediaManager.Login(&user, &handler, &id, R"({"CHANNEL":1,"DATATYPE":1})", &client);
    });
    const int server = listener >= 0 ? ::accept(listener, nullptr, nullptr) : -1;
    uint8_t raw[kMediaCmdHeadSize];
    bool answered = false;
    if (server >= 0 && RecvAll(server, raw, sizeof raw)) {
        const MediaCmdHead head = MediaParseHead(raw);
        // A negative length from the head is read as an empty payload.
        std::vector<uint8_t> payload(static_cast<size_t>(head.length > 0 ? head.length : 0));
        if (RecvAll(server, payload.data(), payload.size())) {
            Json::Value root;
            // The answer echoes the request's message type with error code 0.
            root["HEAD"]["MSGTYPE"] = head.type;
            root["HEAD"]["SESSIONID"] = "bench";
            root["HEAD"]["TRANSNO"] = 0;
            root["HEAD"]["VERSION"] = kMediaProtoVersion;
            root["PARAM"]["ERRORCODE"] = 0;
            std::vector<uint8_t> answer;
            answered = MediaBuildPacketFromValue(root, head.type, answer) == 0 &&
                       SendAll(server, answer.data(), answer.size());
        }
    }
    // rc and id are written by the login thread, so they are read only after the join.
    login.join();
    if (!answered || rc != 0) {
        state.SkipWithError("media login failed");
    } else {
        const std::vector<uint8_t> chunk(kSendChunk, 0x5A);
        size_t expected = 0;
        for (auto _ : state) {
            if (!SendStream(state, server, chunk)) {
                break;
            }
            expected += kTransfer;
            if (!counter.WaitFor(expected)) {
                state.SkipWithError("bytes did not reach the data thread");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(counter.Total()));
    }
    videosdk_cmd_info stop{};
    stop.nGroupId = kGroup;
    theMediaManager.Logout(&stop, id);
    theMediaManager.DeleteUiGroup(kGroup);
    CMediaClient::SetHooks(nullptr);
    if (server >= 0) {
        ::close(server);
    }
    if (listener >= 0) {
        ::close(listener);
    }
}

// The work is done on other threads, so wall time is measured rather than this thread's CPU time.
BENCHMARK(BM_PlainRecvLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaSessionRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
