// Sockets, connector, socket waits and the proactor, over real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networklib/MyAsyncHandler.h"
#include "networklib/MyAsyncOperation.h"
#include "networklib/MyAsyncReadResult.h"
#include "networklib/MyAsyncReadStreamDelegate.h"
#include "networklib/MyConnector.h"
#include "networklib/MyMessageBlock.h"
#include "networklib/MyOS.h"
#include "networklib/MyProactor.h"
#include "networklib/MySocket.h"
#include "networklib/MyStreamSock.h"
#include "testsupport/Wait.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Clock;
using testsupport::WaitUntil;

// Upper limit for every wait in this file: the poll in Listener::Accept, the default of
// RecordingHandler::WaitForCount and most WaitUntil calls.
constexpr milliseconds kBound(20000);  // generous: the machine may be busy or under a sanitizer

// Gives each stream its own byte sequence that any reader can check from the offset alone, without
// keeping the sent data. For example, stream 1 at offset 0 gives 29, and at offset 512 gives
// (67072 + 29 + 1) & 0xFF = 30, because the offset >> 9 term adds one for each 512-byte step.
uint8_t PatternByte(uint32_t stream, uint64_t offset) {
    return static_cast<uint8_t>((offset * 131 + stream * 29 + (offset >> 9)) & 0xFF);
}

// Bytes are numbered by their absolute stream offset. So Pattern(s, a, n) followed by Pattern(s, a
// + n, m) equals Pattern(s, a, n + m), and senders can cut a stream into chunks of any size.
std::string Pattern(uint32_t stream, uint64_t offset, size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        s[i] = static_cast<char>(PatternByte(stream, offset + i));
    }
    return s;
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort() {
    // Binds to port 0, which was value-initialised by a{}, so the kernel picks an ephemeral port.
    // The port is read back and the socket closed without listen, leaving a port that refuses
    // connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // sin_port is in network byte order; ntohs turns it into the host value that the connector
    // takes.
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    // Same bind-to-port-0 scheme as ClosedPort, but the socket stays open and listening, so
    // connects to Port() succeed.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // Each Connection::Open accepts right after connecting, so the backlog only needs room for
        // a connection or two at a time.
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Only the listening descriptor is closed here. Accepted descriptors belong to the Connection
    // that asked for them.
    ~Listener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    // The next connection's descriptor, or -1 when none comes within the bound.
    int Accept() {
        pollfd p{fd_, POLLIN, 0};
        // A return of 1 means a connection is pending. A timeout (0) or a poll error (-1) both
        // make Accept give -1.
        if (::poll(&p, 1, static_cast<int>(kBound.count())) != 1) {
            return -1;
        }
        // accept4 can still fail and return -1; SOCK_CLOEXEC keeps the accepted descriptor out of
        // any child process.
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A client socket connected through CMyConnector and the server side of it.
struct Connection {
    // Client side, opened and owned by CMyStreamSock; the server side is a raw descriptor accepted
    // from the Listener.
    CMyStreamSock client;
    int server = -1;

    // Connects through CMyConnector first, because the listener has nothing to accept before that.
    // Returns false when either step fails; a client that connected but got no server side is
    // closed by the destructor.
    bool Open(Listener& listener) {
        CMyConnector connector;
        if (connector.Connect(client, "127.0.0.1", listener.Port()) != 0) {
            return false;
        }
        server = listener.Accept();
        return server >= 0;
    }
    // Can be called more than once: setting server to -1 keeps the destructor from closing the
    // descriptor again. Tests call it to make the peer go away mid-test.
    void CloseServer() {
        if (server >= 0) {
            ::close(server);
            server = -1;
        }
    }
    // Closes the server side first, then the client through its own Close.
    ~Connection() {
        CloseServer();
        client.Close();
    }
};

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a vanished
// peer into an error instead of SIGPIPE. Any return of 0 or -1, including would-block on a
// non-blocking descriptor, ends the loop with false.
bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

struct BlockDeleter {
    // Message blocks are given back through Release, not delete; BlockPtr makes that happen even
    // when an ASSERT leaves the test early.
    void operator()(CMyMessageBlock* b) const { b->Release(); }
};
using BlockPtr = std::unique_ptr<CMyMessageBlock, BlockDeleter>;
BlockPtr NewBlock(int size) { return BlockPtr(new CMyMessageBlock(size)); }

// A copy taken inside the completion, so assertions do not depend on the block's later state when
// the test reuses or resets it.
struct ReadRecord {
    int bytes;
    int success;
    uint32_t error;
    int toRead;
    // WritePtr minus base: with 100 bytes preloaded and 3 read, this is 103.
    int writeOffset;  // of the block after the completion
    // The bytes this completion wrote, taken as the last bytes-transferred bytes before the write
    // pointer.
    std::string data;
};

// Records every completion; optional hook runs after recording.
class RecordingHandler : public CMyAsyncHandler {
public:
    // The socket is borrowed and must outlive the handler.
    explicit RecordingHandler(CMySocket* sock) : sock_(sock) {}
    // Follows the socket's current handle, so a closed socket gives MY_INVALID_HANDLE and the
    // delegate's Open refuses this handler.
    MY_HANDLE GetHandle() override { return sock_->GetHandle(); }

    // Records under the lock, notifies waiters, then runs the hook outside the lock. A hook that
    // calls into the proactor, such as Close, therefore never holds m_.
    void HandleReadStream(CMyAsyncReadResult* r) override {
        CMyMessageBlock& b = r->GetMsgBlock();
        const int written = static_cast<int>(b.WritePtr() - b.GetBase());
        ReadRecord rec{r->GetBytesTransferred(), r->GetSuccess(), r->GetError(), r->GetBytesToRead(), written,
                       std::string(b.WritePtr() - r->GetBytesTransferred(), static_cast<size_t>(r->GetBytesTransferred()))};
        {
            std::lock_guard<std::mutex> lock(m_);
            records_.push_back(rec);
        }
        cv_.notify_all();
        if (onRead) {
            onRead(r);
        }
    }
    // The predicate is checked before the first wait and after each wake-up, so records that came
    // in earlier count at once. Returns false only when the bound runs out.
    bool WaitForCount(size_t n, milliseconds bound = kBound) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] { return records_.size() >= n; });
    }
    // Returns a copy, so callers can index it after the lock is released, while completions keep
    // arriving.
    std::vector<ReadRecord> Records() {
        std::lock_guard<std::mutex> lock(m_);
        return records_;
    }

    std::function<void(CMyAsyncReadResult*)> onRead;  // set before reads start

private:
    CMySocket* sock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ReadRecord> records_;
};

// Threads looping in HandleEvents until the proactor is closed.
class ProactorThreads {
public:
    // Each of the count threads keeps calling HandleEvents and leaves only when it returns -1,
    // which the tests get by closing the proactor.
    ProactorThreads(CMyProactor& proactor, int count) : proactor_(proactor) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                // Counted once per thread before its first HandleEvents call, so Entered()
                // reaching count means every thread is about to wait.
                entered_.fetch_add(1);
                while (true) {
                    // Counted before every HandleEvents call; IdleThreadsDoNotSpin compares this
                    // count over time to see how often threads woke.
                    calls_.fetch_add(1);
                    if (proactor_.HandleEvents() == -1) {
                        break;
                    }
                }
                exited_.fetch_add(1);
            });
        }
    }
    // Close must come before join, because the threads leave their loop only once HandleEvents
    // returns -1. The proactor is referenced, so it must outlive this object. Close runs here even
    // when a test has already closed the proactor.
    ~ProactorThreads() {
        proactor_.Close();
        for (auto& t : threads_) {
            t.join();
        }
    }
    int Entered() const { return entered_.load(); }
    int Exited() const { return exited_.load(); }
    long Calls() const { return calls_.load(); }

private:
    CMyProactor& proactor_;
    std::vector<std::thread> threads_;
    std::atomic<int> entered_{0};
    std::atomic<int> exited_{0};
    std::atomic<long> calls_{0};
};

// Reads the file status flags and tests O_NONBLOCK, the flag that Enable is expected to switch.
bool IsNonBlocking(MY_HANDLE h) { return (::fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK) != 0; }

// ---------------------------------------------------------------- sockets

TEST(SocketConnect, FailuresLeaveTheSocketObjectAsDocumented) {
    // A fresh socket object is reused for every failed attempt below; each check confirms it still
    // holds no handle.
    CMyConnector connector;
    CMyStreamSock sock;
    const uint16_t port = ClosedPort();

    // Refused on a closed port, through both forms of the address.
    EXPECT_EQ(connector.Connect(sock, "127.0.0.1", port), -1);
    // The refusal's errno comes through MY_OS::LastError.
    EXPECT_EQ(MY_OS::LastError(), ECONNREFUSED);
    EXPECT_EQ(sock.GetHandle(), MY_INVALID_HANDLE);
    // 0x7F000001 equals INADDR_LOOPBACK, the same value the helpers above pass through htonl.
    EXPECT_EQ(connector.Connect(sock, uint32_t{0x7F000001}, port), -1);
    EXPECT_EQ(sock.GetHandle(), MY_INVALID_HANDLE);

    // Text that is no address becomes 255.255.255.255, which cannot be connected.
    EXPECT_EQ(connector.Connect(sock, "no.such.address", port), -1);
    EXPECT_EQ(sock.GetHandle(), MY_INVALID_HANDLE);

    // A null text changes nothing, not even a handle the object holds.
    sock.SetHandle(123456);
    EXPECT_EQ(connector.Connect(sock, static_cast<const char*>(nullptr), port), -1);
    EXPECT_EQ(sock.GetHandle(), 123456);
    sock.SetHandle(MY_INVALID_HANDLE);
}

// Checks that the connector gives a blocking socket with SO_REUSEADDR set, and that Enable
// switches O_NONBLOCK on and off again.
TEST(SocketConnect, BlockingConnectThenNonBlockingMode) {
    Listener listener;
    Connection c;
    ASSERT_TRUE(c.Open(listener));
    ASSERT_NE(c.client.GetHandle(), MY_INVALID_HANDLE);
    EXPECT_FALSE(IsNonBlocking(c.client.GetHandle()));
    int reuse = 0;
    // GetOption takes an int length in and out, not a socklen_t.
    int len = sizeof(reuse);
    ASSERT_EQ(c.client.GetOption(SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 1);

    ASSERT_EQ(c.client.Enable(1), 0);
    EXPECT_TRUE(IsNonBlocking(c.client.GetHandle()));

    // Nothing sent yet: would-block, from the socket and from MY_OS with a zero wait.
    char buf[64];
    // With O_NONBLOCK set and no data, the socket's Recv returns -1 at once instead of blocking.
    EXPECT_EQ(c.client.Recv(buf, sizeof(buf), 0), -1);
    EXPECT_TRUE(MY_OS::LastError() == EAGAIN || MY_OS::LastError() == EWOULDBLOCK);
    CMyTimeValue zero(0, 0);
    EXPECT_EQ(MY_OS::Recv(c.client.GetHandle(), buf, sizeof(buf), &zero), -1);
    EXPECT_TRUE(MY_OS::LastError() == EAGAIN || MY_OS::LastError() == EWOULDBLOCK);
    // The second CMyTimeValue field is in microseconds, so this waits 50 ms. The test expects -5
    // when the wait ends with nothing to read, as opposed to -1 for a bad handle.
    EXPECT_EQ(MY_OS::HandleReadReady(c.client.GetHandle(), CMyTimeValue(0, 50000)), -5);
    // The send buffer is empty, so the socket is writable at once and the 1 s bound is not used.
    EXPECT_EQ(MY_OS::HandleWriteReady(c.client.GetHandle(), CMyTimeValue(1, 0)), 1);

    ASSERT_TRUE(SendAll(c.server, "hello"));
    // Returns 1 as soon as the five bytes arrive; 10 s is only the upper limit.
    EXPECT_EQ(MY_OS::HandleReadReady(c.client.GetHandle(), CMyTimeValue(10, 0)), 1);
    CMyTimeValue wait(5, 0);
    ASSERT_EQ(MY_OS::Recv(c.client.GetHandle(), buf, sizeof(buf), &wait), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(c.client.Enable(0), 0);
    EXPECT_FALSE(IsNonBlocking(c.client.GetHandle()));
}

// Fills a deliberately small send buffer, checks a timed send on a full socket, then drains the
// server side in 64 KiB reads while refilling, and compares all 2 MiB with the pattern.
TEST(SocketIo, PartialSendsAndReceivesKeepTheStream) {
    Listener listener;
    Connection c;
    ASSERT_TRUE(c.Open(listener));
    const int small = 4096;
    // Only the client's send buffer is shrunk; the kernel may round 4096 up, which is why the send
    // loop below checks instead of assuming a size.
    ASSERT_EQ(c.client.SetOption(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    // The receiver keeps its own buffer: a window below one segment would leave
    // the sender to zero-window probes. No Nagle wait for the small tail pieces.
    const int on = 1;
    ASSERT_EQ(c.client.SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), 0);
    ASSERT_EQ(c.client.Enable(1), 0);
    // Made non-blocking so the drain loop below can alternate receive and send without ever
    // hanging in recv.
    ASSERT_EQ(::fcntl(c.server, F_SETFL, ::fcntl(c.server, F_GETFL) | O_NONBLOCK), 0);

    // 2 << 20 is 2 097 152 bytes.
    const size_t total = 2 << 20;  // far more than both buffers hold
    const std::string data = Pattern(1, 0, total);

    // The first send takes only what fits.
    size_t sent = 0;
    // On a non-blocking socket this returns at once with what fit, so a count between 1 and total
    // - 1 is required.
    int n = c.client.Send(data.data(), static_cast<int>(total), 0);
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<size_t>(n), total);
    sent += static_cast<size_t>(n);

    // Keeps sending until the socket stays unwritable for a while. That is only
    // a snapshot: on a busy machine the kernel may still move queued bytes on
    // to the receiver afterwards and open room again.
    auto fillUp = [&]() -> bool {
        // Bounded at 10000 rounds, so a kernel that keeps taking data fails the test instead of
        // hanging it. Returns true only after a 100 ms write wait timed out, reported as -5.
        for (int i = 0; i < 10000 && sent < total; ++i) {
            const int k = c.client.Send(data.data() + sent, static_cast<int>(total - sent), 0);
            if (k > 0) {
                sent += static_cast<size_t>(k);
                continue;
            }
            // Any result other than -1 with would-block is a real error and stops the fill.
            if (k != -1 || (MY_OS::LastError() != EAGAIN && MY_OS::LastError() != EWOULDBLOCK)) {
                ADD_FAILURE() << "send gave " << k << ", error " << MY_OS::LastError();
                return false;
            }
            if (MY_OS::HandleWriteReady(c.client.GetHandle(), CMyTimeValue(0, 100000)) == -5) {
                return true;
            }
        }
        return false;
    };

    // A send with a time-out still sends after the wait ran out: with the socket
    // full it waits the whole time, then the send itself fails with would-block.
    // When room opened meanwhile, the bytes went out: they count as sent, so the
    // stream stays whole, and the socket is filled up again for the next try.
    CMyTimeValue shortWait(0, 50000);
    bool refusedAfterWait = false;
    // At most 50 tries, each refilling the socket first, so a machine that keeps freeing room
    // fails after 50 rounds instead of looping.
    for (int attempt = 0; attempt < 50 && !refusedAfterWait; ++attempt) {
        ASSERT_TRUE(fillUp());  // full, with data still to send
        const auto start = Clock::now();
        const int k = MY_OS::Send(c.client.GetHandle(), data.data() + sent, 100, &shortWait);
        // Read at once, before Clock::now or anything else can overwrite errno.
        const int err = MY_OS::LastError();
        const auto waited = Clock::now() - start;
        // Room opened during the wait, so these bytes are part of the stream; adding them to sent
        // keeps the received data comparable with the pattern.
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        ASSERT_EQ(k, -1);
        ASSERT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
        // Only a refusal after the whole wait shows that the time-out did not stop
        // the send; one right after an early wake-up proves nothing, try again.
        refusedAfterWait = waited >= milliseconds(50);
    }
    ASSERT_TRUE(refusedAfterWait);

    // Drain and refill alternately; receives come in pieces of what was asked.
    std::string received;
    bool partialReceive = false;
    std::vector<char> buf(65536);
    const auto deadline = Clock::now() + kBound;
    // Stops when all bytes are in or the bound has passed; the size check below reports a timeout.
    while (received.size() < total && Clock::now() < deadline) {
        // Without a time value this is a plain receive on the non-blocking server descriptor, so
        // it may return -1 with would-block.
        int r = MY_OS::Recv(c.server, buf.data(), static_cast<int>(buf.size()));
        if (r > 0) {
            // Becomes true as soon as any receive returns fewer than the 65536 bytes asked.
            partialReceive |= r < static_cast<int>(buf.size());
            received.append(buf.data(), static_cast<size_t>(r));
        } else {
            ASSERT_EQ(r, -1);
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            // The result is ignored: the wait only paces the loop for up to 10 ms, and the next
            // round tries the receive again either way.
            MY_OS::HandleReadReady(c.server, CMyTimeValue(0, 10000));
        }
        if (sent < total) {
            // A zero wait makes this refill attempt non-blocking; a failed attempt just leaves
            // sent unchanged.
            CMyTimeValue w(0, 0);
            n = MY_OS::Send(c.client.GetHandle(), data.data() + sent, static_cast<int>(total - sent), &w);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
        }
    }
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(partialReceive);
}

// Checks argument and state errors on both the socket object and the MY_OS calls, first without an
// open socket, then on a connected one.
TEST(SocketIo, BadArgumentsAndClosedSocketsAreRefused) {
    CMyStreamSock closed;
    char buf[8];
    int value = 1;
    int len = sizeof(value);
    EXPECT_EQ(closed.GetOption(SOL_SOCKET, SO_REUSEADDR, &value, &len), -1);
    EXPECT_EQ(closed.SetOption(SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)), -1);
    EXPECT_EQ(closed.Enable(1), -1);
    EXPECT_EQ(closed.Send("x", 1, 0), -1);
    EXPECT_EQ(closed.Recv(buf, sizeof(buf), 0), -1);
    // Closing a socket that was never opened returns 0, not -1.
    EXPECT_EQ(closed.Close(), 0);
    EXPECT_EQ(MY_OS::HandleReadReady(MY_INVALID_HANDLE, CMyTimeValue(0, 1000)), -1);
    EXPECT_EQ(MY_OS::HandleWriteReady(MY_INVALID_HANDLE, CMyTimeValue(0, 1000)), -1);
    EXPECT_EQ(MY_OS::Send(MY_INVALID_HANDLE, "x", 1), -1);
    EXPECT_EQ(MY_OS::Recv(MY_INVALID_HANDLE, buf, sizeof(buf)), -1);

    Listener listener;
    Connection c;
    ASSERT_TRUE(c.Open(listener));
    struct Case {
        const char* data;
        int length;
    } cases[] = {{nullptr, 4}, {"abcd", -1}};
    for (const Case& k : cases) {
        EXPECT_EQ(c.client.Send(k.data, k.length, 0), -1);
        EXPECT_EQ(MY_OS::LastError(), EINVAL);
        EXPECT_EQ(MY_OS::Send(c.client.GetHandle(), k.data, k.length), -1);
        EXPECT_EQ(MY_OS::LastError(), EINVAL);
        // Receives are checked only for -1, not for errno; the length is -1 or 4 to match each
        // case.
        EXPECT_EQ(c.client.Recv(nullptr, k.length < 0 ? -1 : 4, 0), -1);
        EXPECT_EQ(MY_OS::Recv(c.client.GetHandle(), nullptr, 4), -1);
    }
    // A null value pointer is refused even though the socket is open.
    EXPECT_EQ(c.client.GetOption(SOL_SOCKET, SO_REUSEADDR, nullptr, &len), -1);
}

// Open takes the reuse argument as a flag: any nonzero value, 7 here, reads back as SO_REUSEADDR
// 1, and 0 as 0.
TEST(SocketOpen, ReuseFlagAndClose) {
    struct Case {
        int reuse;
        int expected;
    } cases[] = {{1, 1}, {7, 1}, {0, 0}};
    for (const Case& k : cases) {
        CMyStreamSock sock;
        ASSERT_EQ(sock.Open(AF_INET, SOCK_STREAM, k.reuse), 0);
        int value = -1;
        int len = sizeof(value);
        ASSERT_EQ(sock.GetOption(SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
        EXPECT_EQ(value, k.expected) << "reuse " << k.reuse;
        const MY_HANDLE h = sock.GetHandle();
        EXPECT_EQ(sock.Close(), 0);
        EXPECT_EQ(sock.GetHandle(), MY_INVALID_HANDLE);
        // fcntl on a closed descriptor fails with -1, which shows Close released the descriptor
        // itself and did not just forget it.
        EXPECT_EQ(::fcntl(static_cast<int>(h), F_GETFD), -1);  // really closed
    }
    CMyStreamSock bad;
    // An invalid address family makes socket creation fail, and the object must keep no handle.
    EXPECT_EQ(bad.Open(-1, SOCK_STREAM, 1), -1);
    EXPECT_EQ(bad.GetHandle(), MY_INVALID_HANDLE);
}

// Checks that writes to a reset connection end in EPIPE or ECONNRESET through both send paths, and
// never raise SIGPIPE.
TEST(SocketIo, SendToResetPeerFailsWithoutSignal) {
    Listener listener;
    Connection c;
    ASSERT_TRUE(c.Open(listener));
    // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(c.server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    c.CloseServer();  // the peer resets the connection
    // Writes fail once the reset arrives; SIGPIPE would end the test program.
    int rc = 0;
    // Up to 1000 tries about 1 ms apart, alternating the socket's Send and MY_OS::Send; the first
    // sends may still succeed before the reset arrives.
    for (int i = 0; i < 1000 && rc >= 0; ++i) {
        rc = i % 2 == 0 ? c.client.Send("x", 1, 0) : MY_OS::Send(c.client.GetHandle(), "x", 1);
        if (rc >= 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(MY_OS::LastError() == EPIPE || MY_OS::LastError() == ECONNRESET) << MY_OS::LastError();
}

// ---------------------------------------------------------------- proactor

class ProactorTest : public ::testing::Test {
protected:
    // Each test starts with a connected non-blocking client and the read delegate opened on
    // handler and proactor; threads are started per test, some only after reads are armed.
    void SetUp() override {
        ASSERT_TRUE(conn.Open(listener));
        ASSERT_EQ(conn.client.Enable(1), 0);
        ASSERT_EQ(op.Open(&handler, nullptr, &proactor), 0);
    }

    // Members are destroyed in reverse order: op first, then handler, proactor, the connection and
    // the listener. handler keeps a pointer to conn.client, which it must not outlive.
    Listener listener;
    Connection conn;
    CMyProactor proactor{2};
    RecordingHandler handler{&conn.client};
    CMyAsyncReadStreamDelegate op;
};

// Checks that a read asking for more than the block's free space is cut down to that space and is
// appended after the bytes already there.
TEST_F(ProactorTest, ReadGoesIntoFreeSpaceAndIsClampedToIt) {
    ProactorThreads threads(proactor, 2);
    // 100 bytes already in the block; exactly 131 072 free behind them.
    BlockPtr block = NewBlock(100 + 131072);
    ASSERT_EQ(block->Copy(std::string(100, 'p').data(), 100), 0);
    const std::string data = Pattern(2, 0, 200000);
    ASSERT_TRUE(SendAll(conn.server, data));

    // 200000 asked, but the test expects toRead to come back as the free space, 131072.
    ASSERT_EQ(op.ReadStream(*block, 200000), 0);
    ASSERT_TRUE(handler.WaitForCount(1));
    ReadRecord r = handler.Records()[0];
    EXPECT_EQ(r.toRead, 131072);
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(r.error, 0u);
    ASSERT_GT(r.bytes, 0);
    ASSERT_LE(r.bytes, 131072);
    // The write pointer moved by exactly the bytes read, from 100 to 100 + bytes.
    EXPECT_EQ(r.writeOffset, 100 + r.bytes);
    EXPECT_EQ(std::string(block->GetBase(), 100), std::string(100, 'p'));
    EXPECT_TRUE(r.data == data.substr(0, static_cast<size_t>(r.bytes)));
}

// Refusals for a full block, a zero or negative length and an unopened delegate, each returning -1
// before any read is issued.
TEST_F(ProactorTest, NothingToReadIntoIsRefusedAtOnce) {
    BlockPtr full = NewBlock(16);
    ASSERT_EQ(full->Copy("0123456789abcdef", 16), 0);
    EXPECT_EQ(op.ReadStream(*full, 10), -1);
    BlockPtr block = NewBlock(16);
    EXPECT_EQ(op.ReadStream(*block, 0), -1);
    EXPECT_EQ(op.ReadStream(*block, -5), -1);

    CMyAsyncReadStreamDelegate unopened;
    EXPECT_EQ(unopened.ReadStream(*block, 10), -1);

    // None of them left a read behind: a proper read is accepted and completes.
    ProactorThreads threads(proactor, 1);
    ASSERT_EQ(op.ReadStream(*block, 16), 0);
    ASSERT_TRUE(SendAll(conn.server, "abc"));
    ASSERT_TRUE(handler.WaitForCount(1));
    EXPECT_EQ(handler.Records()[0].data, "abc");
}

// Checks that a peer's normal close gives one completion with zero bytes that counts as success,
// and nothing after it.
TEST_F(ProactorTest, GracefulCloseIsOneSuccessfulZeroByteCompletion) {
    ProactorThreads threads(proactor, 2);
    BlockPtr block = NewBlock(1024);
    ASSERT_EQ(op.ReadStream(*block, 1024), 0);
    ASSERT_TRUE(SendAll(conn.server, "0123456789"));
    ASSERT_TRUE(handler.WaitForCount(1));
    ASSERT_EQ(handler.Records()[0].data, "0123456789");

    // The block is not reset, so this read would append after the 10 bytes already there.
    ASSERT_EQ(op.ReadStream(*block, 1024), 0);
    conn.CloseServer();
    ASSERT_TRUE(handler.WaitForCount(2));
    ReadRecord r = handler.Records()[1];
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(r.error, 0u);
    // A zero-byte completion leaves the write pointer at 10, so the block still holds only the
    // first message.
    EXPECT_EQ(r.writeOffset, 10);  // unchanged by the close
    EXPECT_EQ(block->Length(), 10);

    // Nothing more arrives for that read.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(handler.Records().size(), 2u);
}

// Only one read may be outstanding per handle; a second one is refused until the first completes.
TEST_F(ProactorTest, SecondReadOnTheSameHandleIsRefused) {
    ProactorThreads threads(proactor, 2);
    BlockPtr a = NewBlock(64);
    BlockPtr b = NewBlock(64);
    ASSERT_EQ(op.ReadStream(*a, 64), 0);
    EXPECT_EQ(op.ReadStream(*b, 64), -1);
    ASSERT_TRUE(SendAll(conn.server, "xyz"));
    ASSERT_TRUE(handler.WaitForCount(1));
    EXPECT_EQ(a->Length(), 3);
    // The refused read left block b untouched.
    EXPECT_EQ(b->Length(), 0);
    // After its completion the handle takes a new read.
    ASSERT_EQ(op.ReadStream(*b, 64), 0);
    ASSERT_TRUE(SendAll(conn.server, "uvw"));
    ASSERT_TRUE(handler.WaitForCount(2));
    EXPECT_EQ(handler.Records()[1].data, "uvw");
}

// Closing the delegate cancels its pending read: one completion with success 0, ECANCELED and no
// bytes taken.
TEST_F(ProactorTest, CancelledReadCompletesOnceWithFailureAndTakesNoData) {
    ProactorThreads threads(proactor, 3);
    BlockPtr block = NewBlock(256);
    ASSERT_EQ(op.ReadStream(*block, 256), 0);
    ASSERT_EQ(op.Close(), 0);
    ASSERT_TRUE(handler.WaitForCount(1));
    ReadRecord r = handler.Records()[0];
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.error, static_cast<uint32_t>(ECANCELED));
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(block->Length(), 0);

    // A closed operation issues nothing; data that arrives now stays in the socket.
    EXPECT_EQ(op.ReadStream(*block, 256), -1);
    ASSERT_TRUE(SendAll(conn.server, "after cancel"));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(handler.Records().size(), 1u);
    // A second Close with nothing pending returns 0 and produces no completion.
    EXPECT_EQ(op.Close(), 0);  // nothing outstanding: no second completion
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(handler.Records().size(), 1u);

    // Opened again, the next read gets exactly those bytes.
    ASSERT_EQ(op.Open(&handler, nullptr, &proactor), 0);
    ASSERT_EQ(op.ReadStream(*block, 256), 0);
    ASSERT_TRUE(handler.WaitForCount(2));
    EXPECT_EQ(handler.Records()[1].data, "after cancel");
    EXPECT_EQ(handler.Records()[1].success, 1);
}

TEST_F(ProactorTest, ClosingTheSocketFailsItsPendingRead) {
    // No thread waits yet, so nothing can take the shutdown's readiness before
    // the descriptor is gone: only the cancellation can report the read.
    BlockPtr block = NewBlock(256);
    ASSERT_EQ(op.ReadStream(*block, 256), 0);
    // Closing the socket while the read is armed must cancel that read.
    ASSERT_EQ(conn.client.Close(), 0);
    // Threads start only after the close, following the reasoning in the comment above.
    ProactorThreads threads(proactor, 2);
    ASSERT_TRUE(handler.WaitForCount(1));
    ReadRecord r = handler.Records()[0];
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.error, static_cast<uint32_t>(ECANCELED));
    EXPECT_EQ(r.bytes, 0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(handler.Records().size(), 1u);
}

// A handler may close the proactor from inside a completion. The test expects Close to return 1
// there, all three threads to leave HandleEvents, and the delegate to refuse reads afterwards.
TEST_F(ProactorTest, HandlerMayCloseTheProactor) {
    handler.onRead = [&](CMyAsyncReadResult*) { EXPECT_EQ(proactor.Close(), 1); };
    ProactorThreads threads(proactor, 3);
    BlockPtr block = NewBlock(64);
    ASSERT_EQ(op.ReadStream(*block, 64), 0);
    ASSERT_TRUE(SendAll(conn.server, "bye"));
    ASSERT_TRUE(handler.WaitForCount(1));
    EXPECT_TRUE(WaitUntil([&] { return threads.Exited() == 3; }, kBound));
    EXPECT_EQ(op.ReadStream(*block, 64), -1);
}

TEST_F(ProactorTest, RegistrationAndOpenArguments) {
    // Registering a handle that is already registered is accepted again with 0, while an invalid
    // handle gives -1.
    EXPECT_EQ(proactor.RegisterHandle(conn.client.GetHandle(), nullptr), 0);
    EXPECT_EQ(proactor.RegisterHandle(conn.client.GetHandle(), nullptr), 0);  // already associated
    EXPECT_EQ(proactor.RegisterHandle(MY_INVALID_HANDLE, nullptr), -1);

    CMyAsyncReadStreamDelegate other;
    // A null handler or a null proactor makes Open return -3.
    EXPECT_EQ(other.Open(nullptr, nullptr, &proactor), -3);
    EXPECT_EQ(other.Open(&handler, nullptr, nullptr), -3);
    CMyStreamSock closed;
    RecordingHandler closedHandler(&closed);
    // The handler's socket was never opened, so its handle is invalid and Open gives -1, a
    // different code from -3 for null arguments.
    EXPECT_EQ(other.Open(&closedHandler, nullptr, &proactor), -1);
    BlockPtr block = NewBlock(16);
    // A delegate whose Open failed refuses reads.
    EXPECT_EQ(other.ReadStream(*block, 16), -1);
    // The test expects 0 here, with no ProactorThreads running in this test.
    EXPECT_EQ(proactor.WakeupallThread(), 0);
}

// Builds completions with no thread to take them, then checks that Close drops them without
// calling handlers. A second proactor shows that Close wakes threads blocked in HandleEvents.
TEST_F(ProactorTest, CloseDropsQueuedResultsAndWakesEveryWaiter) {
    // Without threads, completions pile up: a cancelled read on one connection,
    // a ready read on another.
    Connection second;
    ASSERT_TRUE(second.Open(listener));
    RecordingHandler secondHandler(&second.client);
    CMyAsyncReadStreamDelegate secondOp;
    ASSERT_EQ(secondOp.Open(&secondHandler, nullptr, &proactor), 0);
    BlockPtr a = NewBlock(64);
    BlockPtr b = NewBlock(64);
    ASSERT_EQ(op.ReadStream(*a, 64), 0);
    ASSERT_EQ(op.Close(), 0);
    ASSERT_EQ(secondOp.ReadStream(*b, 64), 0);
    ASSERT_TRUE(SendAll(second.server, "ready"));

    std::atomic<int> returned{0};
    std::atomic<int> minusOne{0};
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    {
        // Four more threads wait on a second, idle proactor.
        CMyProactor idle(4);
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                started.fetch_add(1);
                int rc = idle.HandleEvents();
                minusOne.fetch_add(rc == -1 ? 1 : 0);
                returned.fetch_add(1);
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return started.load() == 4; }, kBound));
        // started only shows that the threads began; the sleep gives them time to block in
        // HandleEvents before Close.
        std::this_thread::sleep_for(milliseconds(50));  // let them reach the wait
        EXPECT_EQ(returned.load(), 0);
        // The first Close of an open proactor returns 1, and every waiter must return -1; the
        // second Close at the end returns 0.
        EXPECT_EQ(idle.Close(), 1);
        ASSERT_TRUE(WaitUntil([&] { return returned.load() == 4; }, kBound));
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(minusOne.load(), 4);
        EXPECT_EQ(idle.Close(), 0);
    }

    EXPECT_EQ(proactor.Close(), 1);
    // A closed proactor returns -1 at once instead of blocking.
    EXPECT_EQ(proactor.HandleEvents(), -1);  // at once: no port
    // The cancelled and ready results queued before Close were dropped: neither handler ran, and
    // neither block received bytes.
    EXPECT_TRUE(handler.Records().empty());
    EXPECT_TRUE(secondHandler.Records().empty());
    EXPECT_EQ(a->Length(), 0);
    EXPECT_EQ(b->Length(), 0);
    EXPECT_EQ(secondOp.ReadStream(*b, 64), -1);  // closed proactor issues nothing

    // Opened again it serves new reads; the bytes were never taken.
    ASSERT_EQ(proactor.Open(2), 0);
    ProactorThreads threads(proactor, 2);
    // The bytes sent before Close were never taken, so this read gets them.
    ASSERT_EQ(secondOp.ReadStream(*b, 64), 0);
    ASSERT_TRUE(secondHandler.WaitForCount(1));
    EXPECT_EQ(secondHandler.Records()[0].data, "ready");
    EXPECT_TRUE(handler.Records().empty());
}

// An armed read with no data, plus a registered hung-up socket with no read, must not make threads
// return from HandleEvents again and again.
TEST_F(ProactorTest, IdleThreadsDoNotSpin) {
    // One idle connection with a read armed, one whose peer hung up with no read.
    Connection hungUp;
    ASSERT_TRUE(hungUp.Open(listener));
    ASSERT_EQ(proactor.RegisterHandle(hungUp.client.GetHandle(), nullptr), 0);
    hungUp.CloseServer();
    BlockPtr block = NewBlock(64);
    ASSERT_EQ(op.ReadStream(*block, 64), 0);

    ProactorThreads threads(proactor, 3);
    // The first 100 ms let threads settle and absorb the hang-up before the count is sampled.
    ASSERT_TRUE(WaitUntil([&] { return threads.Entered() == 3; }, kBound));
    std::this_thread::sleep_for(milliseconds(100));
    const long before = threads.Calls();
    std::this_thread::sleep_for(milliseconds(400));
    // Over 400 ms three threads may add at most 2 calls; a spinning thread would add far more.
    EXPECT_LE(threads.Calls() - before, 2);  // at most the hang-up's one wake-up
    EXPECT_TRUE(handler.Records().empty());
}

// Many connections, few threads: each handler runs alone and sees its stream
// whole and in order.
class StreamReader : public CMyAsyncHandler {
public:
    // The delegate is opened in the constructor and its result kept for Opened(); reads start only
    // when Start is called.
    StreamReader(uint32_t id, CMyStreamSock* sock, CMyProactor* proactor, size_t expected)
        : id_(id), sock_(sock), expected_(expected), block_(NewBlock(4096)) {
        opened_ = op_.Open(this, nullptr, proactor);
    }
    MY_HANDLE GetHandle() override { return sock_->GetHandle(); }
    int Opened() const { return opened_; }
    // Issues the first read; each later read is armed from inside the completion.
    int Start() { return op_.ReadStream(*block_, NextAsk()); }

    // busy_ catches two threads inside this handler at once. On data, the bytes are checked
    // against the pattern at the running offset, the block is reset and the next read armed.
    // Failure or a zero-byte completion ends the reader.
    void HandleReadStream(CMyAsyncReadResult* r) override {
        if (busy_.exchange(true)) {
            overlap_.store(true);
        }
        bool again = false;
        if (r->GetSuccess() == 0) {
            failed_.store(true);
        } else if (r->GetBytesTransferred() == 0) {
            // end of stream
        } else {
            const char* p = block_->ReadPtr();
            // The block is reset after every completion, so its whole length is this completion's
            // data.
            const int n = block_->Length();
            for (int i = 0; i < n; ++i) {
                if (static_cast<uint8_t>(p[i]) != PatternByte(id_, received_ + static_cast<size_t>(i))) {
                    corrupt_.store(true);
                    break;
                }
            }
            // received_ is a plain field; only the one thread running this handler at a time
            // touches it.
            received_ += static_cast<size_t>(n);
            block_->Reset();
            again = true;
        }
        // Counted before the next ask is computed, so successive reads get different sizes.
        ++completions_;
        // Cleared before the next read is armed: once ReadStream returns, its completion may
        // already run on another thread, and a busy_ still set would be reported as overlap.
        busy_.store(false);
        if (again) {
            // If the read cannot be armed, the reader stops and counts as failed, so the test's
            // wait does not run to its limit.
            if (op_.ReadStream(*block_, NextAsk()) != 0) {
                failed_.store(true);
                done_.store(true);
            }
        } else {
            done_.store(true);
        }
    }

    bool Done() const { return done_.load(); }
    bool Overlapped() const { return overlap_.load(); }
    bool Corrupt() const { return corrupt_.load(); }
    bool Failed() const { return failed_.load(); }
    // Read once done (the completion that set done_ happened before).
    size_t Received() const { return received_; }
    size_t Expected() const { return expected_; }

private:
    // Vary the ask so reads end at many different offsets.
    int NextAsk() { return 1 + static_cast<int>((completions_ * 977 + id_ * 131) % 4096); }

    uint32_t id_;
    CMyStreamSock* sock_;
    size_t expected_;
    BlockPtr block_;
    // Declared after block_, so it is destroyed before the block it reads into.
    CMyAsyncReadStreamDelegate op_;
    int opened_ = -1;
    size_t received_ = 0;
    size_t completions_ = 0;
    std::atomic<bool> busy_{false};
    std::atomic<bool> overlap_{false};
    std::atomic<bool> corrupt_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> done_{false};
};

// 32 connections with 196 608 bytes each, sent by 4 threads and read by 3 proactor threads; each
// reader must see its whole stream in order, with no overlapping handler calls.
TEST(ProactorLoad, ManyConnectionsServedByFewThreads) {
    constexpr int kConnections = 32;
    constexpr int kSenders = 4;
    constexpr size_t kBytes = 192 * 1024;
    Listener listener;
    CMyProactor proactor(3);
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(conns.back()->Open(listener));
        ASSERT_EQ(conns.back()->client.Enable(1), 0);
        // Reader i checks stream i, the same number the senders pass to Pattern.
        readers.push_back(std::make_unique<StreamReader>(i, &conns.back()->client, &proactor, kBytes));
        ASSERT_EQ(readers.back()->Opened(), 0);
    }
    {
        // The scope closes the proactor and joins its threads before the checks below, so no
        // handler runs while results are read.
        ProactorThreads threads(proactor, 3);
        for (auto& r : readers) {
            ASSERT_EQ(r->Start(), 0);
        }
        // Each sender feeds its connections in interleaved chunks, then ends them.
        std::vector<std::thread> senders;
        std::atomic<bool> sendFailed{false};
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                std::vector<size_t> offset(kConnections, 0);
                bool more = true;
                while (more && !sendFailed.load()) {
                    more = false;
                    // Sender s feeds connections s, s + 4, s + 8 and so on, eight in all, one
                    // chunk each per round.
                    for (int i = s; i < kConnections; i += kSenders) {
                        if (offset[i] >= kBytes) {
                            continue;
                        }
                        // Chunk sizes differ by connection: connection 31 sends 1000 + 37 × 31 =
                        // 2147 bytes, and the last chunk is whatever remains.
                        const size_t chunk = std::min<size_t>(kBytes - offset[i], 1000 + 37 * i);
                        if (!SendAll(conns[i]->server, Pattern(i, offset[i], chunk))) {
                            // On failure the flag stops every sender after the current round, and
                            // the test then fails on sendFailed.
                            sendFailed.store(true);
                        }
                        offset[i] += chunk;
                        more = true;
                    }
                }
                // Shutting down only the write side sends FIN, which each reader sees as its
                // zero-byte completion and marks itself done.
                for (int i = s; i < kConnections; i += kSenders) {
                    ::shutdown(conns[i]->server, SHUT_WR);
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        EXPECT_FALSE(sendFailed.load());
        // Waits up to 60 s for all readers, beyond kBound, because 32 streams pass through only 3
        // threads.
        EXPECT_TRUE(WaitUntil(
            [&] { return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->Done(); }); },
            milliseconds(60000)));
    }
    // Each check carries the connection index so a failure names the stream.
    for (int i = 0; i < kConnections; ++i) {
        const StreamReader& r = *readers[i];
        EXPECT_TRUE(r.Done()) << i;
        EXPECT_FALSE(r.Overlapped()) << i;
        EXPECT_FALSE(r.Corrupt()) << i;
        EXPECT_FALSE(r.Failed()) << i;
        EXPECT_EQ(r.Received(), r.Expected()) << i;
    }
}

}  // namespace
