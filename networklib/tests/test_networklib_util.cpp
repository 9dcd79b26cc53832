// Socket helpers over real loopback connections, checksums, character sets,
// directory removal, the log, the block cipher and Base64.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "networklib/MyAESEncode.h"
#include "networklib/MyBase64.h"
#include "networklib/QlixLog.h"
#include "networklib/QlixUtil.h"
#include "platform/DebugSink.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::Clock;
using testsupport::MsSince;

// Takes two hex digits per byte; the loop needs i + 1 inside the string, so an odd last digit is
// dropped, e.g. "abc" gives the single byte 0xab. std::stoi throws on a pair that is not hex.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// A connected TCP pair on loopback.

class Fd {
public:
    // -1 means no descriptor; the class is not copyable, so two owners never close the same
    // number.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Passes the raw descriptor as the library's handle type; tests pass -1 the same way for a
    // closed handle.
    MY_HANDLE handle() const { return fd_; }
    void Close() { Reset(-1); }
    // Closes the old descriptor before taking the new one; Reset(-1) is how Close empties it.
    void Reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct TcpPair {
    Fd client;
    Fd server;
};

// Binds the listener to port 0 on loopback (addr is zeroed) so the system picks a free port, which
// getsockname reads back. connect completes before accept because the backlog holds the
// connection. ASSERT in a void function only returns from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void MakePair(TcpPair& pair) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    // The client is handed to its owner before connect, so it is closed even if connect fails.
    pair.client.Reset(c);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The listener closes when this function returns; the accepted socket stays open on its own.
    int s = ::accept(listener.get(), nullptr, nullptr);
    ASSERT_GE(s, 0);
    pair.server.Reset(s);
}

void SetNonBlocking(int fd) {
    // Adds O_NONBLOCK to the flags already set instead of replacing them.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// Reads up to want bytes within the bound, in small pieces with pauses (a slow
// peer); returns what came.
std::string SlowRead(int fd, size_t want, milliseconds firstPause, milliseconds bound = milliseconds(10000)) {
    // The first pause lets the sender fill every buffer and start hitting would-block before
    // anything is read.
    std::this_thread::sleep_for(firstPause);
    std::string got;
    auto deadline = Clock::now() + bound;
    char buf[4096];
    // Stops at the wanted size, at the deadline, or when recv reports a close or an error.
    while (got.size() < want && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls for at most 100 ms at a time, so the deadline is checked at least that often.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A fixed seed gives the same bytes on every call, zero bytes included, so two calls with the same
// size can be compared.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    std::mt19937 rng(42);
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// ---------------------------------------------------------------------------
// send_fix_data

struct SendCase {
    const char* name;
    bool withTimeout;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendFixData : public testing::TestWithParam<SendCase> {};

// The sender's buffer is small and the peer starts reading late, so the message
// goes out in several partial sends with would-block retries between them.
TEST_P(SendFixData, DeliversTheWholeMessageThroughPartialSends) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    // 16384 bytes is tiny next to the 2 MiB message, so most sends can only take part of it.
    int small = 16384;
    ASSERT_EQ(::setsockopt(pair.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_NO_FATAL_FAILURE(SetNonBlocking(pair.client.get()));
    const std::string message = Pattern(2 * 1024 * 1024);

    platform::DebugCapture capture;
    // The reader waits 300 ms before reading, so the sender meets full buffers first.
    auto reader = std::async(std::launch::async, [&] { return SlowRead(pair.server.get(), message.size(), milliseconds(300)); });
    CMyTimeValue timeout(0, 50000);
    auto sender = std::async(std::launch::async, [&] {
        return QLIX_UTIL::send_fix_data(pair.client.handle(), message.data(), static_cast<int>(message.size()),
                                        GetParam().withTimeout ? &timeout : nullptr);
    });
    // If the send has not finished in 20 s, the test records a failure instead of waiting on the
    // async thread for ever.
    if (sender.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ::shutdown(pair.client.get(), SHUT_RDWR);  // ends the retries, so the thread can be joined
        ADD_FAILURE() << "send_fix_data did not finish";
    }
    // 0 means every byte was handed to the socket.
    EXPECT_EQ(sender.get(), 0);
    std::string got = reader.get();
    EXPECT_EQ(got.size(), message.size());
    // EXPECT_TRUE on == keeps a failure from printing two megabytes of data.
    EXPECT_TRUE(got == message) << "bytes arrived out of order or changed";
    // At least one send would have blocked and was retried.
    EXPECT_TRUE(capture.contains("send cmd data to server failed, errorcode=11."));
    EXPECT_TRUE(capture.contains("@common\\qlix_util:193"));
}

// The lambda names each instance after its case, so the tests read NoTimeout and Timeout50ms.
INSTANTIATE_TEST_SUITE_P(Util, SendFixData,
                         testing::Values(SendCase{"NoTimeout", false}, SendCase{"Timeout50ms", true}),
                         [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST(SendFixDataErrors, PeerThatClosesGivesMinusOneWithoutSigpipe) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    // With the peer closed, the first bytes may still be accepted, after which the sends have to
    // fail.
    pair.server.Close();
    // 4 MiB is more than the buffers can take, so send_fix_data must reach the closed peer.
    const std::string message = Pattern(4 * 1024 * 1024);
    // Runs in another thread so a hang shows as a failure, not a stuck test.
    auto result = std::async(std::launch::async, [&] {
        return QLIX_UTIL::send_fix_data(pair.client.handle(), message.data(), static_cast<int>(message.size()));
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);  // and the process is still alive: no SIGPIPE
}

TEST(SendFixDataErrors, BadInputAndClosedHandles) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    platform::DebugCapture capture;
    char byte = 'x';
    // A null data pointer is refused with -3 and logs "invalid para." with its place.
    EXPECT_EQ(QLIX_UTIL::send_fix_data(pair.client.handle(), nullptr, 4), -3);
    EXPECT_TRUE(capture.contains("invalid para.\t@common\\qlix_util:180"));
    // A negative length is also refused with -3, while a length of 0 succeeds without sending
    // anything.
    EXPECT_EQ(QLIX_UTIL::send_fix_data(pair.client.handle(), &byte, -1), -3);
    EXPECT_EQ(QLIX_UTIL::send_fix_data(pair.client.handle(), &byte, 0), 0);
    // Nothing went out for the zero-length send.
    char in;
    // A recv with MSG_DONTWAIT gives -1 and EAGAIN, proving nothing was queued on the other side.
    EXPECT_EQ(::recv(pair.server.get(), &in, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // A closed handle fails at once, also with a long time-out.
    CMyTimeValue longWait(30, 0);
    auto start = Clock::now();
    EXPECT_EQ(QLIX_UTIL::send_fix_data(-1, &byte, 1), -1);
    EXPECT_EQ(QLIX_UTIL::send_fix_data(-1, &byte, 1, &longWait), -1);
    // Both calls with a -1 handle have to fail well inside 5 s, so the 30 s wait is never served.
    EXPECT_LT(MsSince(start), 5000);
}

// ---------------------------------------------------------------------------
// recv_fix_data

TEST(RecvFixData, GathersAMessageSentInPieces) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    const std::string message = "0123456789abcdef";
    // The writer sends the 16 bytes as 5, 5, 5 and 1 byte, 50 ms apart, so the receive has to
    // gather four pieces.
    std::thread writer([&] {
        for (size_t at = 0; at < message.size(); at += 5) {
            std::this_thread::sleep_for(milliseconds(50));
            ::send(pair.server.get(), message.data() + at, std::min<size_t>(5, message.size() - at), MSG_NOSIGNAL);
        }
    });
    // Byte 16 is a canary: exactly 16 bytes may be written.
    char buf[17] = {};
    buf[16] = '#';
    CMyTimeValue timeout(5, 0);
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, 16, &timeout), 0);
    writer.join();
    EXPECT_EQ(std::string(buf, 16), message);
    EXPECT_EQ(buf[16], '#');
}

TEST(RecvFixData, PeerClosingAfterTenOfSixteenBytesGivesMinusOne) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    // Ten of the sixteen bytes arrive, then the peer closes.
    ASSERT_EQ(::send(pair.server.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    pair.server.Close();
    platform::DebugCapture capture;
    char buf[16];
    CMyTimeValue timeout(5, 0);
    // A close before the full length arrived gives -1, not a short message.
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, 16, &timeout), -1);
    EXPECT_TRUE(capture.contains("treceving abnormity , errno: "));
    EXPECT_TRUE(capture.contains("@common\\qlix_util:108"));
}

// A peer that sends part of a message and then goes quiet: the wait's time-out
// ends the receive with -5 even on a blocking socket, instead of reporting the
// half-filled buffer as a message or blocking for ever.
TEST(RecvFixData, StalledPeerTimesOutWithMinusFive) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    // Ten bytes arrive and the peer stays open but sends nothing more.
    ASSERT_EQ(::send(pair.server.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    platform::DebugCapture capture;
    char buf[16];
    CMyTimeValue timeout(0, 200000);
    auto start = Clock::now();
    // Run on another thread so a receive that blocks for ever shows as a failure instead of
    // stalling the suite.
    auto result = std::async(std::launch::async, [&] {
        return QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, 16, &timeout);
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), -5);
    // At least 150 ms shows the call waited out its time-out instead of returning at once.
    EXPECT_GE(MsSince(start), 150);
    // The bytes that did arrive are left in the buffer.
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_TRUE(capture.contains("has receved 10 bytes, errno: 11."));
}

TEST(RecvFixData, WouldBlockWithoutTimeoutAndBadInput) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    ASSERT_NO_FATAL_FAILURE(SetNonBlocking(pair.client.get()));
    char buf[16];
    // On a non-blocking socket with nothing to read and no time-out, the call gives -5 at once.
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, 16), -5);
    // A length of 0 is a complete receive of nothing; a null buffer or a negative length is
    // refused with -3.
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, 0), 0);
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), nullptr, 16), -3);
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(pair.client.handle(), buf, -4), -3);
    CMyTimeValue longWait(30, 0);
    auto start = Clock::now();
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(-1, buf, 16), -1);
    EXPECT_EQ(QLIX_UTIL::recv_fix_data(-1, buf, 16, &longWait), -1);
    // The -1 handle fails at once, even with a 30 s time-out.
    EXPECT_LT(MsSince(start), 5000);
}

// ---------------------------------------------------------------------------
// recv_data

TEST(RecvData, ReportsCountWouldBlockCloseAndBadInput) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    ASSERT_NO_FATAL_FAILURE(SetNonBlocking(pair.client.get()));
    char buf[64];

    // len goes in as the buffer's capacity and comes back as the byte count.
    int len = sizeof buf;
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), buf, &len), 0);  // nothing there yet
    // With nothing to read the call still returns 0 and sets len to 0, so the caller tells "no
    // data" by the count.
    EXPECT_EQ(len, 0);

    ASSERT_EQ(::send(pair.server.get(), "hello", 5, MSG_NOSIGNAL), 5);
    len = sizeof buf;
    pollfd p{pair.client.get(), POLLIN, 0};
    // Waits until the bytes are readable before calling, so the result does not depend on timing.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), buf, &len), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "hello");

    pair.server.Close();
    // After the peer closes, poll reports the socket readable because the end of stream is
    // pending.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    len = 33;
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), buf, &len), -1);
    EXPECT_EQ(len, 33);  // unchanged on an orderly close

    // A capacity of 0, a null buffer or a null length pointer is refused with -3.
    len = 0;
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), buf, &len), -3);
    len = 8;
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), nullptr, &len), -3);
    EXPECT_EQ(QLIX_UTIL::recv_data(pair.client.handle(), buf, nullptr), -3);
    len = 8;
    EXPECT_EQ(QLIX_UTIL::recv_data(-1, buf, &len), -1);
    // Unlike the orderly close, a failing handle sets len to 0.
    EXPECT_EQ(len, 0);
}

// ---------------------------------------------------------------------------
// Socket options

int GetIntOption(int fd, int level, int option) {
    // Stays -1 if getsockopt fails, with the failure recorded by the EXPECT.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

TEST(SocketOptions, KeepAliveTimesAreRoundedUpToSeconds) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    const int fd = pair.client.get();
    struct Case {
        int idleMs, intervalMs, idleSec, intervalSec;
    } cases[] = {{120, 120, 1, 1}, {1000, 1001, 1, 2}, {5000, 2500, 5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idleMs << "/" << c.intervalMs);
        // The same socket is reused, so each case overwrites the values set by the one before.
        EXPECT_EQ(QLIX_UTIL::set_sock_keep_alive(pair.client.handle(), c.idleMs, c.intervalMs), 0);
        EXPECT_EQ(GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idleSec);
        EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.intervalSec);
        EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
    }
}

TEST(SocketOptions, KeepAliveRefusals) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    EXPECT_EQ(QLIX_UTIL::set_sock_keep_alive(-1, 120, 120), -1);
    // A zero idle time or a negative interval is refused with -1.
    EXPECT_EQ(QLIX_UTIL::set_sock_keep_alive(pair.client.handle(), 0, 120), -1);
    EXPECT_EQ(QLIX_UTIL::set_sock_keep_alive(pair.client.handle(), 120, -5), -1);
    EXPECT_EQ(GetIntOption(pair.client.get(), SOL_SOCKET, SO_KEEPALIVE), 0);  // nothing changed
    // Beyond what the system accepts (32767 s).
    EXPECT_EQ(QLIX_UTIL::set_sock_keep_alive(pair.client.handle(), INT_MAX, 120), -1);
}

TEST(SocketOptions, BufferSizeBounds) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(MakePair(pair));
    const MY_HANDLE h = pair.client.handle();
    struct Case {
        // A function pointer lets both setters share one table of bounds.
        int (*set)(MY_HANDLE, int);
        int size;
        int expected;
    } cases[] = {
        {QLIX_UTIL::set_sock_recvbuf_size, 1023, -1},    {QLIX_UTIL::set_sock_recvbuf_size, 1024, 0},
        {QLIX_UTIL::set_sock_recvbuf_size, 1048576, 0},  {QLIX_UTIL::set_sock_recvbuf_size, 1048577, -1},
        {QLIX_UTIL::set_sock_sendbuf_size, 127, -1},     {QLIX_UTIL::set_sock_sendbuf_size, 128, 0},
        {QLIX_UTIL::set_sock_sendbuf_size, 1048576, 0},  {QLIX_UTIL::set_sock_sendbuf_size, 1048577, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(c.set(h, c.size), c.expected);
        // A -1 handle fails for every size, valid or not.
        EXPECT_EQ(c.set(-1, c.size), -1);
    }
    ASSERT_EQ(QLIX_UTIL::set_sock_recvbuf_size(h, 65536), 0);
    // Only a lower bound, because the system may report a larger buffer than the one asked for.
    EXPECT_GE(GetIntOption(pair.client.get(), SOL_SOCKET, SO_RCVBUF), 65536);
    ASSERT_EQ(QLIX_UTIL::set_sock_sendbuf_size(h, 32768), 0);
    EXPECT_GE(GetIntOption(pair.client.get(), SOL_SOCKET, SO_SNDBUF), 32768);
}

// ---------------------------------------------------------------------------
// xor_sum

TEST(XorSum, Table) {
    struct Case {
        std::vector<unsigned char> bytes;
        int length;
        unsigned char expected;
    } cases[] = {
        {{0x01, 0x02, 0x04}, 3, 0x07},
        {{0x5A}, 1, 0x5A},
        {{0xFF, 0xFF}, 2, 0x00},
        {{0x12, 0x34, 0x56, 0x78}, 4, 0x08},
        {{0x12, 0x34, 0x56, 0x78}, 2, 0x26},  // only the first length bytes count
        {{0x77}, 0, 0x00},
        {{0x77}, -3, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(QLIX_UTIL::xor_sum(c.bytes.data(), c.length), c.expected);
    }
    // A null pointer gives 0 instead of reading.
    EXPECT_EQ(QLIX_UTIL::xor_sum(nullptr, 4), 0);
}

// ---------------------------------------------------------------------------
// Character sets

using Converter = int (*)(const char*, int, char*, int, int*);

const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95";  // 中文测试
// The GBK bytes that the round-trip test pairs with kChineseUtf8: eight bytes for twelve UTF-8
// bytes.
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";

// Converts into a buffer of exactly dstSize bytes followed by canaries.
struct Converted {
    int rc;
    int count;
    std::string text;  // up to the first NUL
    // True when all eight '#' bytes past dstSize are untouched.
    bool canaryIntact;
};

// The buffer has 8 '#' bytes after dstSize as canaries, and count starts at -7 so a call that
// never writes it shows. strnlen stops at dstSize, so a missing terminator cannot pull the
// canaries into text. A srcLength of -1 is the default used for whole NUL-terminated inputs.
Converted ConvertInto(Converter f, const std::string& src, int dstSize, int srcLength = -1) {
    std::vector<char> buf(static_cast<size_t>(dstSize) + 8, '#');
    int count = -7;
    int rc = f(src.c_str(), srcLength, buf.data(), dstSize, &count);
    bool intact = true;
    for (size_t i = static_cast<size_t>(dstSize); i < buf.size(); ++i) {
        intact = intact && buf[i] == '#';
    }
    return {rc, count, std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(dstSize))), intact};
}

TEST(Charset, ChineseRoundTripsThroughGbk) {
    const std::string mixed = "vehicle " + kChineseUtf8 + " 12:00";
    const std::string mixedGbk = "vehicle " + kChineseGbk + " 12:00";
    // The GBK and GB2312 converters have to give the same bytes for this text.
    for (Converter toGbk : {QLIX_UTIL::utf8_to_gbk, QLIX_UTIL::utf8_to_gb2312}) {
        Converted gbk = ConvertInto(toGbk, mixed, 64);
        EXPECT_EQ(gbk.rc, 0);
        EXPECT_EQ(gbk.text, mixedGbk);
        // count includes the terminator: "vehicle " is 8 bytes, the Chinese part 8 and " 12:00" 6,
        // so 22 bytes and a count of 23.
        EXPECT_EQ(gbk.count, static_cast<int>(mixedGbk.size()) + 1);
        EXPECT_TRUE(gbk.canaryIntact);
    }
    for (Converter toUtf8 : {QLIX_UTIL::gbk_to_utf8, QLIX_UTIL::gb2312_to_utf8}) {
        Converted utf8 = ConvertInto(toUtf8, mixedGbk, 64);
        EXPECT_EQ(utf8.rc, 0);
        EXPECT_EQ(utf8.text, mixed);
        // The UTF-8 side has 8 + 12 + 6 = 26 bytes, so the count is 27.
        EXPECT_EQ(utf8.count, static_cast<int>(mixed.size()) + 1);
    }
    // A longer text: every character of a sentence survives both ways.
    const std::string sentence =
        "\xE8\xBD\xA6\xE8\xBE\x86\xE8\xA7\x86\xE9\xA2\x91\xE7\x9B\x91\xE6\x8E\xA7\xE5\xB9\xB3\xE5\x8F\xB0";  // 车辆视频监控平台
    Converted there = ConvertInto(QLIX_UTIL::utf8_to_gbk, sentence, 64);
    ASSERT_EQ(there.rc, 0);
    EXPECT_EQ(there.text.size(), 16u);  // two bytes per character
    Converted back = ConvertInto(QLIX_UTIL::gbk_to_utf8, there.text, 64);
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.text, sentence);
}

TEST(Charset, UnmappableAndInvalidBecomeReplacements) {
    struct Case {
        Converter f;
        std::string in;
        std::string out;
    } cases[] = {
        {QLIX_UTIL::utf8_to_gbk, "a\xF0\x9F\x98\x80z", "a?z"},         // emoji: no GBK code
        {QLIX_UTIL::utf8_to_gbk, "a\xFFz", "a?z"},                     // not UTF-8
        {QLIX_UTIL::utf8_to_gbk, "a\xE4\xB8", "a?"},                   // cut sequence at the end
        {QLIX_UTIL::utf8_to_gbk, "a\xE4\xB8z", "a?z"},                 // cut sequence inside
        {QLIX_UTIL::utf8_to_gbk, "a\xED\xA0\x80z", "a???z"},          // surrogate: three bad bytes
        {QLIX_UTIL::utf8_to_gbk, "a\xC0\xAFz", "a??z"},                // overlong form
        {QLIX_UTIL::gbk_to_utf8, "a\xFFz", "a\xEF\xBF\xBDz"},          // not GBK
        {QLIX_UTIL::gbk_to_utf8, "a\xD6", "a\xEF\xBF\xBD"},            // lead byte without trail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Converted r = ConvertInto(c.f, c.in, 32);
        // Replacing a character is not an error: rc stays 0 and count is the output bytes plus the
        // terminator, e.g. "a?z" gives 4.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.count, static_cast<int>(c.out.size()) + 1);
    }
}

// The destination size is a hard bound: whole characters that fit, then the
// terminator, -1, and not one byte beyond.
TEST(Charset, SmallDestinationTruncatesWithoutWritingPast) {
    struct Case {
        Converter f;
        std::string in;
        int dstSize;
        std::string out;
    } cases[] = {
        {QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 1, ""},
        {QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 2, ""},        // half a character does not fit
        {QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 3, kChineseGbk.substr(0, 2)},
        {QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 6, kChineseGbk.substr(0, 4)},
        {QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 8, kChineseGbk.substr(0, 6)},
        {QLIX_UTIL::gbk_to_utf8, kChineseGbk, 3, ""},
        {QLIX_UTIL::gbk_to_utf8, kChineseGbk, 4, kChineseUtf8.substr(0, 3)},
        {QLIX_UTIL::gbk_to_utf8, kChineseGbk, 9, kChineseUtf8.substr(0, 6)},
        {QLIX_UTIL::gbk_to_utf8, "a\xFF", 2, "a"},             // no room for the replacement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dstSize);
        Converted r = ConvertInto(c.f, c.in, c.dstSize);
        // A cut is reported with -1, while the text holds the whole characters that fit and the
        // count includes the terminator.
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.count, static_cast<int>(c.out.size()) + 1);
        EXPECT_TRUE(r.canaryIntact);
    }
    // Exactly enough room is not a truncation.
    Converted exact = ConvertInto(QLIX_UTIL::utf8_to_gbk, kChineseUtf8, static_cast<int>(kChineseGbk.size()) + 1);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.text, kChineseGbk);
    EXPECT_TRUE(exact.canaryIntact);
}

TEST(Charset, SourceLengthBoundsTheInputAndBadArgumentsWriteNothing) {
    // A source length of 6 covers the first two three-byte UTF-8 characters, so four GBK bytes
    // come out.
    Converted prefix = ConvertInto(QLIX_UTIL::utf8_to_gbk, kChineseUtf8, 32, 6);
    EXPECT_EQ(prefix.rc, 0);
    EXPECT_EQ(prefix.text, kChineseGbk.substr(0, 4));

    char dst[4] = {'#', '#', '#', '#'};
    int count = -7;
    // A null source, a null destination, or a destination size of 0 or less is refused with -3;
    // the checks below show neither dst nor count was touched.
    EXPECT_EQ(QLIX_UTIL::utf8_to_gbk(nullptr, -1, dst, 4, &count), -3);
    EXPECT_EQ(QLIX_UTIL::utf8_to_gbk("a", -1, nullptr, 4, &count), -3);
    EXPECT_EQ(QLIX_UTIL::gbk_to_utf8("a", -1, dst, 0, &count), -3);
    EXPECT_EQ(QLIX_UTIL::gbk_to_utf8("a", -1, dst, -1, &count), -3);
    EXPECT_EQ(std::string(dst, 4), "####");
    EXPECT_EQ(count, -7);
    EXPECT_EQ(QLIX_UTIL::gbk_to_utf8("ab", -1, dst, 4, nullptr), 0);  // the count is optional
    EXPECT_STREQ(dst, "ab");
}

// ---------------------------------------------------------------------------
// DeleteTempDirectory

class DeleteTempDirectoryTest : public testing::Test {
protected:
    // The temporary ofstream is flushed and closed at the end of the statement.
    static void Touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
    // A nested tree with files at every level and a non-ASCII name.
    void MakeTree(const fs::path& root) {
        // Gives DeleteTempDirectory several levels to walk, an empty directory, and files at each
        // depth.
        fs::create_directories(root / "a" / "b" / "c");
        fs::create_directories(root / "\xE4\xB8\xAD\xE6\x96\x87" / "deep");
        fs::create_directories(root / "empty");
        Touch(root / "top.dat");
        Touch(root / "a" / "one.bin");
        Touch(root / "a" / "b" / "two.bin");
        Touch(root / "a" / "b" / "c" / "three.bin");
        Touch(root / "\xE4\xB8\xAD\xE6\x96\x87" / "deep" / "f");
    }
    // DeleteTempDirectory takes a wide string, so paths are handed over in that form.
    static std::wstring Wide(const fs::path& p) { return p.wstring(); }

    testsupport::TempDir tmp_{"qlix_util_test"};
    // Declared after tmp_ and so initialised after it, which base_ relies on to read its path.
    fs::path base_{tmp_.path()};
};

TEST_F(DeleteTempDirectoryTest, EmptiesANestedTreeAndKeepsOrRemovesTheRoot) {
    // 0 empties the directory and keeps it; 1 removes the directory as well.
    for (int removeSelf : {0, 1}) {
        SCOPED_TRACE(removeSelf);
        const fs::path root = base_ / "qlix";
        MakeTree(root);
        // Both modes report success as 1.
        EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(Wide(root).c_str(), removeSelf), 1);
        if (removeSelf != 0) {
            EXPECT_FALSE(fs::exists(root));
        } else {
            ASSERT_TRUE(fs::is_directory(root));
            EXPECT_TRUE(fs::is_empty(root));
        }
        // Cleans up, so the next pass builds the tree again from nothing.
        fs::remove_all(root);
    }
    // A trailing separator names the same directory.
    const fs::path root = base_ / "slash";
    MakeTree(root);
    // A path ending in "/" is accepted and treated as the same directory.
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory((Wide(root) + L"/").c_str(), 0), 1);
    EXPECT_TRUE(fs::is_empty(root));
}

// Links inside the tree are removed as links; what they point at survives.
TEST_F(DeleteTempDirectoryTest, DoesNotFollowSymbolicLinks) {
    // A sibling of the tree that links inside the tree point to.
    const fs::path outside = base_ / "keep";
    fs::create_directories(outside / "inner");
    Touch(outside / "precious.txt");
    Touch(outside / "inner" / "also.txt");
    const fs::path root = base_ / "qlix";
    MakeTree(root);
    fs::create_directory_symlink(outside, root / "a" / "link_to_dir");
    fs::create_symlink(outside / "precious.txt", root / "link_to_file");

    // Deleting the root removes both links without entering the directory or touching the file
    // they point to.
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(Wide(root).c_str(), 1), 1);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "also.txt"));
}

TEST_F(DeleteTempDirectoryTest, MissingDirectoryAndRefusedPaths) {
    // A witness file next to the paths tried below; it surviving shows nothing outside the target
    // was touched.
    Touch(base_ / "witness");
    // A directory that does not exist counts as already removed and returns 1.
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(Wide(base_ / "missing").c_str(), 1), 1);
    EXPECT_TRUE(fs::exists(base_ / "witness"));
    // A file is not a directory: left alone.
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(Wide(base_ / "witness").c_str(), 1), 1);
    EXPECT_TRUE(fs::exists(base_ / "witness"));

    // A null path, an empty one, the root, "//" and a path with ".." are refused with -3.
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(nullptr, 1), -3);
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(L"", 1), -3);
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(L"/", 0), -3);
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(L"//", 0), -3);
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(L"/tmp/..", 0), -3);
    // An unpaired high surrogate has no UTF-8 form, and such a path is refused with -3.
    const wchar_t lone[] = {L'/', L't', L'm', L'p', L'/', static_cast<wchar_t>(0xD800), L'\0'};
    EXPECT_EQ(QLIX_UTIL::DeleteTempDirectory(lone, 0), -3);
    EXPECT_TRUE(fs::exists(base_ / "witness"));
}

// ---------------------------------------------------------------------------
// The log

class LogTest : public testing::Test {
protected:
    // The log file is closed before the folder goes.
    void TearDown() override { LogFinish(); }
    // Splits into lines keeping each '\n'; a last piece without one is kept too, so a cut line
    // still shows.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                lines.push_back(text.substr(at));
                break;
            }
            lines.push_back(text.substr(at, end - at + 1));
            at = end + 1;
        }
        return lines;
    }

    testsupport::TempDir tmp_{"qlix_log_test"};
    fs::path dir_{tmp_.path()};
    // Initialised after dir_ for the same reason dir_ follows tmp_.
    std::string path_{(dir_ / "qlix.log").string()};
};

// Reads "YYYY-MM-DD HH:MM:SS.mmm" at the start of line; false unless it is
// exactly that shape, followed by a tab.
bool ParseStamp(const std::string& line, time_t& stamp) {
    // 'd' stands for any digit, every other character has to match as it is.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd\t";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    // Only whole seconds are parsed; the milliseconds are checked for shape only.
    tm local{};
    local.tm_year = std::stoi(line.substr(0, 4)) - 1900;
    local.tm_mon = std::stoi(line.substr(5, 2)) - 1;
    local.tm_mday = std::stoi(line.substr(8, 2));
    local.tm_hour = std::stoi(line.substr(11, 2));
    local.tm_min = std::stoi(line.substr(14, 2));
    local.tm_sec = std::stoi(line.substr(17, 2));
    // -1 lets mktime decide whether daylight saving time applies, so the result is comparable with
    // time().
    local.tm_isdst = -1;
    stamp = ::mktime(&local);
    return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm" is 23 characters; the tab makes 24.
constexpr size_t kStampLength = 24;  // with its tab

TEST_F(LogTest, LineFormatsByLevel) {
    ASSERT_EQ(LogInit(path_.c_str()), 0);
    platform::DebugCapture capture;
    const unsigned tid = static_cast<unsigned>(::gettid());
    const time_t before = ::time(nullptr);
    WriteLog("src\\MediaClient", 42, 0, "plain %d", 1);
    WriteLog("src\\MediaClient", 43, 1, "warn %s", "x");
    WriteLog("src\\MediaClient", 44, 2, "crit");
    // Level 7 is written as CRITICAL and -1 as INFO, as the expected lines show.
    WriteLog("src\\MediaClient", 45, 7, "clamped up");
    WriteLog("src\\MediaClient", 46, -1, "clamped down");
    const time_t after = ::time(nullptr);

    const std::string t = std::to_string(tid);
    char padded[16];
    // WARNING and CRITICAL lines show the thread id with at least four digits and end with
    // "\t@file:line"; INFO lines show the plain id and no place. The level field is padded to
    // eight characters.
    std::snprintf(padded, sizeof padded, "%04u", tid);
    // Each line after its time stamp.
    const std::vector<std::string> expected = {
        "INFO    \t" + t + "\tplain 1\n",
        std::string("WARNING \t") + padded + "\twarn x\t@src\\MediaClient:43\n",
        std::string("CRITICAL\t") + padded + "\tcrit\t@src\\MediaClient:44\n",
        std::string("CRITICAL\t") + padded + "\tclamped up\t@src\\MediaClient:45\n",
        "INFO    \t" + t + "\tclamped down\n",
    };
    const std::vector<std::string> fileLines = Lines(testsupport::readFile(path_));
    ASSERT_EQ(fileLines.size(), expected.size());
    std::vector<std::string> sinkLines;
    for (const auto& e : capture.entries()) {
        // Keeps only the capture entries made by these five calls.
        if (e.find("MediaClient") != std::string::npos || e.find("clamped down") != std::string::npos ||
            e.find("plain 1") != std::string::npos) {
            sinkLines.push_back(e);
        }
    }
    EXPECT_EQ(sinkLines, fileLines);  // the same lines, one sink entry each
    for (size_t i = 0; i < expected.size(); ++i) {
        time_t stamp = 0;
        ASSERT_TRUE(ParseStamp(fileLines[i], stamp)) << fileLines[i];
        EXPECT_EQ(fileLines[i].substr(kStampLength), expected[i]);
        // The stamp is local time, now.
        EXPECT_GE(stamp, before - 1);
        EXPECT_LE(stamp, after + 1);
    }
}

TEST_F(LogTest, LongLinesAreCutButStillEndTheLine) {
    ASSERT_EQ(LogInit(path_.c_str()), 0);
    const std::string longText(2000, 'm');
    WriteLog("f", 1, 1, "%s", longText.c_str());
    WriteLog("f", 2, 0, "next");
    const std::vector<std::string> lines = Lines(testsupport::readFile(path_));
    ASSERT_EQ(lines.size(), 2u);
    // The 2000-character text is cut so the whole line, newline included, is 511 bytes.
    EXPECT_EQ(lines[0].size(), 511u);
    EXPECT_EQ(lines[0].back(), '\n');
    // The cut line does not swallow the next one.
    EXPECT_NE(lines[1].find("\tnext\n"), std::string::npos);
}

TEST_F(LogTest, FileLifecycleAndRefusals) {
    {
        // The file already holds a line, so the log has to append.
        std::ofstream(path_) << "earlier\n";
    }
    ASSERT_EQ(LogInit(path_.c_str()), 0);
    WriteLog("f", 1, 0, "first");
    // A null file name or a null format is taken without crashing and adds no line to the file, as
    // the count of three below shows.
    WriteLog(nullptr, 1, 0, "no file name");
    WriteLog("f", 1, 0, nullptr);

    // Refused: the open file stays in use.
    EXPECT_EQ(LogInit(nullptr), -10);
    EXPECT_EQ(LogInit(""), -10);
    EXPECT_EQ(LogInit((dir_ / "missing" / "x.log").c_str()), -10);
    const std::string tooLong = (dir_ / std::string(300, 'l')).string();
    EXPECT_EQ(LogInit(tooLong.c_str()), -10);
    WriteLog("f", 2, 0, "second");

    // After LogFinish the file takes no more lines, but the debug output still gets them.
    LogFinish();
    platform::DebugCapture capture;
    WriteLog("f", 3, 0, "after finish");
    EXPECT_TRUE(capture.contains("\tafter finish\n"));  // the debug output still gets it

    const std::vector<std::string> lines = Lines(testsupport::readFile(path_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier\n");  // appended, not overwritten
    EXPECT_NE(lines[1].find("\tfirst\n"), std::string::npos);
    EXPECT_NE(lines[2].find("\tsecond\n"), std::string::npos);

    // A new file is private to its owner.
    const std::string fresh = (dir_ / "fresh.log").string();
    // With umask 022 a file created with default permissions would be 0644; the test expects 0600.
    const mode_t old = ::umask(022);
    ASSERT_EQ(LogInit(fresh.c_str()), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // Only owner read and write, whatever the umask allowed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines written from several threads at once stay whole.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    ASSERT_EQ(LogInit(path_.c_str()), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Level 1 makes each line a WARNING with the "@f:" place, and the filler letter
                // tells which thread wrote it.
                WriteLog("f", i, 1, "thread %d line %d %s", t, i, std::string(100, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::vector<std::string> lines = Lines(testsupport::readFile(path_));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    int perThread[kThreads] = {};
    for (const auto& line : lines) {
        time_t stamp = 0;
        ASSERT_TRUE(ParseStamp(line, stamp)) << line;
        unsigned tid = 0;
        int t = -1, i = -1, consumed = 0;
        char filler[128] = {};
        // Four conversions must match; %n and %*d are not counted. The filler may only hold the
        // letters a to d.
        ASSERT_EQ(std::sscanf(line.c_str() + kStampLength, "WARNING \t%u\tthread %d line %d %127[a-d]\t@f:%*d\n%n", &tid, &t,
                              &i, filler, &consumed),
                  4)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(std::string(filler), std::string(100, static_cast<char>('a' + t))) << line;
        // The parse has to consume the whole line, so no piece of another thread's line is mixed
        // in.
        EXPECT_EQ(kStampLength + static_cast<size_t>(consumed), line.size()) << line;
        ++perThread[t];
    }
    // Every thread's 200 lines are all present.
    for (int count : perThread) {
        EXPECT_EQ(count, kLines);
    }
}

// Every failure path of the receive helpers writes one warning line with its
// own text and place, as the readers of these logs know them.
TEST(RecvLogLines, EachPathWritesItsTextAndPlace) {
    // One connection with nothing to read on a non-blocking client, and one whose peer has closed.
    TcpPair open;
    ASSERT_NO_FATAL_FAILURE(MakePair(open));
    ASSERT_NO_FATAL_FAILURE(SetNonBlocking(open.client.get()));
    TcpPair closed;
    ASSERT_NO_FATAL_FAILURE(MakePair(closed));
    closed.server.Close();
    pollfd p{closed.client.get(), POLLIN, 0};
    // Waits until the end of stream is pending, so the closed case does not depend on timing.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    const std::string wouldBlock =
        "receving message is immediately able to finish, and has receved 0 bytes, errno: " + std::to_string(EAGAIN) + ".";
    const std::string badHandle = "Failure to receive data from client, errno: " + std::to_string(EBADF) + ".";
    char buf[16];
    int len = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string text;  // the message; for an orderly close only its start (errno is incidental)
        int line;
    } cases[] = {
        {"recv_fix_data null buffer", [&] { return QLIX_UTIL::recv_fix_data(open.client.handle(), nullptr, 16); }, -3,
         "invalid para.", 98},
        {"recv_fix_data peer closed", [&] { return QLIX_UTIL::recv_fix_data(closed.client.handle(), buf, 16); }, -1,
         "treceving abnormity , errno: ", 108},
        {"recv_fix_data would block", [&] { return QLIX_UTIL::recv_fix_data(open.client.handle(), buf, 16); }, -5,
         wouldBlock, 118},
        {"recv_fix_data closed handle", [&] { return QLIX_UTIL::recv_fix_data(-1, buf, 16); }, -1, badHandle, 125},
        {"recv_data null buffer",
         [&] {
             // len is reset in each call because the cases before change it.
             len = 16;
             return QLIX_UTIL::recv_data(open.client.handle(), nullptr, &len);
         },
         -3, "invalid para.", 141},
        {"recv_data peer closed",
         [&] {
             len = 16;
             return QLIX_UTIL::recv_data(closed.client.handle(), buf, &len);
         },
         -1, "treceving abnormity , errno: ", 148},
        {"recv_data would block",
         [&] {
             len = 16;
             return QLIX_UTIL::recv_data(open.client.handle(), buf, &len);
         },
         0, wouldBlock, 159},
        {"recv_data closed handle",
         [&] {
             len = 16;
             return QLIX_UTIL::recv_data(-1, buf, &len);
         },
         -1, badHandle, 166},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so exactly one entry belongs to the call.
        platform::DebugCapture capture;
        EXPECT_EQ(c.call(), c.result);
        const std::vector<std::string> lines = capture.entries();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        const std::string place = "\t@common\\qlix_util:" + std::to_string(c.line) + "\n";
        time_t stamp = 0;
        ASSERT_TRUE(ParseStamp(line, stamp)) << line;
        // Level, thread id of at least four digits, message, place.
        const std::string afterStamp = line.substr(kStampLength);
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(afterStamp.rfind("WARNING \t", 0), 0u) << line;
        // "WARNING \t" is 9 characters, so the next tab ends the thread id and messageAt - 9 is
        // its digit count.
        const size_t messageAt = afterStamp.find('\t', 9);
        ASSERT_NE(messageAt, std::string::npos) << line;
        EXPECT_GE(messageAt - 9, 4u) << line;
        const std::string message = afterStamp.substr(messageAt + 1);
        EXPECT_EQ(message.rfind(c.text, 0), 0u) << line;
        EXPECT_EQ(message.substr(message.size() - place.size()), place) << line;
        // The two peer-closed cases carry an errno that varies, so only their start and place are
        // checked.
        if (c.line != 108 && c.line != 148) {
            EXPECT_EQ(message, c.text + place);
        }
    }
}

// ---------------------------------------------------------------------------
// CMyAESEncode: the FIPS-197 appendix vectors, transposed in and out.

std::vector<unsigned char> Transpose(const std::vector<unsigned char>& block) {
    // Swaps rows and columns of a 4 by 4 byte grid: byte 1 goes to 4 and byte 4 to 1. Applying it
    // twice gives the block back.
    std::vector<unsigned char> t(16);
    for (int i = 0; i < 16; ++i) {
        t[static_cast<size_t>((i % 4) * 4 + i / 4)] = block[static_cast<size_t>(i)];
    }
    return t;
}

struct AesVector {
    const char* name;
    AES_KEY_STATUS status;
    const char* key;
    const char* plain;
    const char* cipher;
};

const AesVector kFipsVectors[] = {
    {"AppendixB", AES_KEY_128, "2b3f4c92420bce57e3989dce43c2c7c5", "323fd1244b63c45e9786469d152ab801",
     "3925841d02dc09fbdc118597196a0b32"},
    {"C1_128", AES_KEY_128, "009e604a6e419cd6a010ed980eea3d8a", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C2_192", AES_KEY_192, "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C3_256", AES_KEY_256, "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

void PrintTo(const AesVector& v, std::ostream* os) { *os << v.name; }

class AesFips : public testing::TestWithParam<AesVector> {};

TEST_P(AesFips, TransposedBlocksGiveTransposedResults) {
    const AesVector& v = GetParam();
    const auto key = Hex(v.key);
    const auto plain = Transpose(Hex(v.plain));
    const auto cipher = Transpose(Hex(v.cipher));
    CMyAESEncode aes(v.status, key.data());
    std::vector<unsigned char> out(16);
    // Encode returns the output pointer on success.
    ASSERT_EQ(aes.Encode(plain.data(), 16, out.data()), out.data());
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(aes.Decode(cipher.data(), 16, out.data()), out.data());
    EXPECT_EQ(out, plain);
    // Not the standard layout: the untransposed block does not give the standard answer.
    const auto rawPlain = Hex(v.plain);
    aes.Encode(rawPlain.data(), 16, out.data());
    EXPECT_NE(out, Hex(v.cipher));
}

INSTANTIATE_TEST_SUITE_P(Util, AesFips, testing::ValuesIn(kFipsVectors),
                         [](const testing::TestParamInfo<AesVector>& info) { return std::string(info.param.name); });

TEST(AesEncode, BlocksAreIndependentAndTheTailIsZeroFilled) {
    const auto key = Hex(kFipsVectors[3].key);
    CMyAESEncode aes(AES_KEY_256, key.data());
    // 17 bytes: two blocks written, the second one byte plus fifteen zeros.
    std::vector<unsigned char> plain(17);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // 40 bytes set to 0xCC, of which only the first 32 may be written.
    std::vector<unsigned char> out(40, 0xCC);
    ASSERT_NE(aes.Encode(plain.data(), 17, out.data()), nullptr);
    for (size_t i = 32; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xCC) << "wrote past 32 bytes at " << i;
    }
    // tail holds plain[16] followed by fifteen zeros, the block the encoder builds from the last
    // byte.
    unsigned char first[16], tail[16] = {plain[16]}, tailOut[16];
    aes.Encode(plain.data(), 16, first);
    aes.Encode(tail, 16, tailOut);
    EXPECT_EQ(std::memcmp(out.data(), first, 16), 0);
    EXPECT_EQ(std::memcmp(out.data() + 16, tailOut, 16), 0);

    // Decoding gives the text back with its zero padding.
    std::vector<unsigned char> back(32);
    ASSERT_NE(aes.Decode(out.data(), 32, back.data()), nullptr);
    // The 17 original bytes come back, followed by the zero fill.
    EXPECT_EQ(std::memcmp(back.data(), plain.data(), 17), 0);
    for (size_t i = 17; i < 32; ++i) {
        EXPECT_EQ(back[i], 0);
    }
}

TEST(AesEncode, RoundTripsInPlaceForEveryKeySize) {
    std::mt19937 rng(7);
    for (AES_KEY_STATUS status : {AES_KEY_128, AES_KEY_192, AES_KEY_256}) {
        SCOPED_TRACE(static_cast<int>(status));
        // 32 random bytes, enough for the longest key.
        std::vector<unsigned char> key(32);
        for (auto& b : key) {
            b = static_cast<unsigned char>(rng());
        }
        CMyAESEncode aes(status, key.data());
        std::vector<unsigned char> data(1024);
        for (auto& b : data) {
            b = static_cast<unsigned char>(rng());
        }
        const auto original = data;
        // Input and output are the same buffer.
        ASSERT_NE(aes.Encode(data.data(), 1024, data.data()), nullptr);
        EXPECT_NE(data, original);
        ASSERT_NE(aes.Decode(data.data(), 1024, data.data()), nullptr);
        EXPECT_EQ(data, original);
    }
}

TEST(AesEncode, SetKeyMatchesAFreshObject) {
    const auto keyA = Hex(kFipsVectors[1].key);
    const auto keyB = Hex(kFipsVectors[0].key);
    CMyAESEncode reused(AES_KEY_128, keyA.data());
    CMyAESEncode fresh(AES_KEY_128, keyB.data());
    // SetKey gives 0 and then encodes exactly as an object built with the new key.
    EXPECT_EQ(reused.SetKey(keyB.data()), 0);
    const auto plain = Transpose(Hex(kFipsVectors[0].plain));
    unsigned char a[16], b[16];
    reused.Encode(plain.data(), 16, a);
    fresh.Encode(plain.data(), 16, b);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    // The reused object also matches the transposed standard result.
    EXPECT_EQ(std::vector<unsigned char>(a, a + 16), Transpose(Hex(kFipsVectors[0].cipher)));
    // A null key is refused with -3, and the key in use stays.
    EXPECT_EQ(reused.SetKey(nullptr), -3);
    reused.Encode(plain.data(), 16, a);  // the key is unchanged
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST(AesEncode, BadInputWritesNothing) {
    const auto key = Hex(kFipsVectors[3].key);
    CMyAESEncode aes(AES_KEY_256, key.data());
    unsigned char in[32] = {1, 2, 3};
    unsigned char out[32];
    std::memset(out, 0xCC, sizeof out);
    // A null input or output, or a negative length, gives nullptr.
    EXPECT_EQ(aes.Encode(nullptr, 16, out), nullptr);
    EXPECT_EQ(aes.Encode(in, 16, nullptr), nullptr);
    EXPECT_EQ(aes.Encode(in, -1, out), nullptr);
    EXPECT_EQ(aes.Decode(in, -16, out), nullptr);
    // A length of 0 returns out and writes nothing.
    EXPECT_EQ(aes.Encode(in, 0, out), out);            // nothing to do
    // 17 bytes take two blocks, 32 bytes, so an output size of 31 is refused; 15 is too small for
    // one block when decoding.
    EXPECT_EQ(aes.Encode(in, 17, out, 31), nullptr);   // 32 needed
    EXPECT_EQ(aes.Decode(in, 16, out, 15), nullptr);
    // None of the refused calls wrote to out.
    for (unsigned char b : out) {
        EXPECT_EQ(b, 0xCC);
    }
    EXPECT_EQ(aes.Encode(in, 17, out, 32), out);
    EXPECT_EQ(CMyAESEncode::EncodedLength(0), 0);
    // Rounds up to whole 16-byte blocks: 17 gives 32. A negative length, or one whose rounding
    // would pass INT_MAX, gives -1.
    EXPECT_EQ(CMyAESEncode::EncodedLength(17), 32);
    EXPECT_EQ(CMyAESEncode::EncodedLength(-1), -1);
    EXPECT_EQ(CMyAESEncode::EncodedLength(INT_MAX), -1);

    // An unknown key size or a null key makes the constructor throw an int.
    EXPECT_THROW(CMyAESEncode(static_cast<AES_KEY_STATUS>(3), key.data()), int);
    EXPECT_THROW(CMyAESEncode(AES_KEY_128, nullptr), int);
}

// ---------------------------------------------------------------------------
// CMyBase64

std::string Encode64(const std::string& in, bool lineBreaks) {
    int len = -1;
    // The result is released with delete[] below, so it comes from new[].
    char* text = CMyBase64::Encode(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), &len,
                                   lineBreaks);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) {
        return "<null>";
    }
    std::string s(text);
    // The reported length matches the text up to its terminator.
    EXPECT_EQ(len, static_cast<int>(s.size()));
    delete[] text;
    return s;
}

// Decoded bytes, or "<null>".
std::string Decode64(const char* text) {
    int len = -1;
    unsigned char* bytes = CMyBase64::Decode(text, &len);
    if (bytes == nullptr) {
        return "<null>";
    }
    std::string s(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
    // The decoded bytes are followed by a NUL, so the buffer is one byte longer than the data.
    EXPECT_EQ(bytes[len], 0) << "not followed by a NUL";
    // GetLength has to give room for the decoded bytes plus that NUL.
    EXPECT_LE(static_cast<unsigned>(len) + 1, CMyBase64::GetLength(text));
    delete[] bytes;
    return s;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"ab", "YWI="},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        // Encoded without line breaks.
        EXPECT_EQ(Encode64(plain, false), encoded);
        EXPECT_EQ(Decode64(encoded.c_str()), plain);
    }
}

TEST(Base64, LineBreaksEvery72Characters) {
    struct Case {
        size_t bytes;
        std::string layout;  // L = line feed, digits = characters on the line
    } cases[] = {{0, ""}, {3, "4L"}, {54, "72L"}, {57, "72L4L"}, {108, "72L72L"}, {110, "72L72L4L"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string text = Encode64(Pattern(c.bytes), true);
        std::string layout;
        size_t run = 0;
        for (char ch : text) {
            if (ch == '\n') {
                layout += std::to_string(run) + "L";
                run = 0;
            } else {
                ++run;
            }
        }
        EXPECT_EQ(run, 0u) << "text does not end with a line feed";
        EXPECT_EQ(layout, c.layout);
        EXPECT_EQ(Decode64(text.c_str()), Pattern(c.bytes));
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // Prefixes of 0, 37, 74 and so on up to 222 bytes, each with and without line breaks.
    for (size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(Decode64(Encode64(part, false).c_str()), part);
        EXPECT_EQ(Decode64(Encode64(part, true).c_str()), part);
    }
}

TEST(Base64, DecodingOddAndMalformedText) {
    const std::pair<const char*, std::string> cases[] = {
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"Zm9v\r\nYmFy", "foobar"},     // white space is skipped
        {" Zm 9v ", "foo"},
        {"YWJj!garbage", "abc"},        // decoding ends with the run
        {"YWJjYQ==trailing", "abca"},   // and at the first "="
        {"", ""},
        {"YWJ", "<null>"},              // symbols left over, no padding
        {"Y", "<null>"},
        {"Y===", "<null>"},             // one symbol cannot make a byte
        {"YWJjY", "<null>"},
        {"=", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode64(text), expected);
    }
    // A null text gives nullptr.
    EXPECT_EQ(CMyBase64::Decode(nullptr, nullptr), nullptr);
    // These sizes agree with three bytes per started group of four characters plus one for the
    // terminator: "YWJjY" starts two groups, so 7.
    EXPECT_EQ(CMyBase64::GetLength(nullptr), 0u);
    EXPECT_EQ(CMyBase64::GetLength(""), 1u);
    EXPECT_EQ(CMyBase64::GetLength("YWJj"), 4u);
    EXPECT_EQ(CMyBase64::GetLength("YWJjY"), 7u);
    EXPECT_EQ(CMyBase64::GetLength("YW Jj!x"), 7u);

    int len = 5;
    // A null input or a negative length gives nullptr.
    EXPECT_EQ(CMyBase64::Encode(nullptr, 3, &len, false), nullptr);
    const unsigned char data[1] = {0};
    EXPECT_EQ(CMyBase64::Encode(data, -1, &len, false), nullptr);
    // The length is left as it was after a refusal.
    EXPECT_EQ(len, 5);
}

}  // namespace
