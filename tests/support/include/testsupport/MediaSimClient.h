// A plain loopback client of the simulator.
#pragma once

#include <arpa/inet.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Wait.h"

namespace mediasimtest {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using testsupport::Clock;

// A plain loopback client.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool Send(const Bytes& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += size_t(n);
        }
        return true;
    }

    // Exactly n bytes within the bound; fewer when the bound passes or the peer closes.
    Bytes Recv(size_t n, milliseconds bound = testsupport::kWaitBound) {
        Bytes out;
        const auto deadline = Clock::now() + bound;
        while (out.size() < n) {
            const int left = int(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                continue;
            }
            uint8_t buf[65536];
            const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                closed_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // Everything up to the peer's close, at most limit bytes; closed() tells
    // whether the close came within the bound.
    Bytes RecvUntilClose(size_t limit, milliseconds bound = testsupport::kWaitBound) {
        Bytes out = Recv(limit + 1, bound);
        return out;
    }
    bool closed() const { return closed_; }

    // One message: head and deciphered, parsed payload.
    bool RecvMessage(MediaCmdHead& head, Json::Value& root, milliseconds bound = testsupport::kWaitBound) {
        const Bytes h = Recv(16, bound);
        if (h.size() != 16) {
            return false;
        }
        head = MediaParseHead(h.data());
        if (!MediaHasMagic(h.data()) || head.length <= 0) {
            return false;
        }
        const Bytes payload = Recv(size_t(head.length), bound);
        if (payload.size() != size_t(head.length) ||
            MediaChecksum(payload.data(), head.length) != head.checksum) {
            return false;
        }
        std::string text;
        return MediaDecodeMessage(payload.data(), head.length, root, text) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// A message packet as a client sends it; no "PARAM" when param is empty.
inline Bytes MessagePacket(uint32_t type, int32_t transNo, const std::string& param,
                           const std::string& sessionId = "") {
    Bytes packet;
    EXPECT_EQ(MediaBuildPacket(type, sessionId, transNo, param.empty() ? nullptr : param.c_str(),
                               int(param.size()), packet),
              0u);
    return packet;
}

// The "PARAM" of a media register; extra members go in front of "REGKEY".
inline std::string Register(const std::string& extra = "") {
    return R"({"CHANNEL":1,"DATATYPE":0,)" + extra + R"("REGKEY":"~korbelin~","VEHICLEID":"V1"})";
}

inline Bytes RegisterPacket(uint32_t type, const std::string& param = Register()) {
    Bytes packet;
    EXPECT_EQ(MediaBuildPacket(type, "", 0, param.c_str(), int(param.size()), packet), 0u);
    return packet;
}

// Registers and reads the stream until done(bytes) holds or the bound passes.
template <typename Done>
Bytes ReadStream(int port, uint32_t type, Done done, milliseconds bound = milliseconds(30000),
                 const std::string& param = Register()) {
    Client c(port);
    EXPECT_TRUE(c.Send(RegisterPacket(type, param)));
    MediaCmdHead head{};
    Json::Value answer;
    EXPECT_TRUE(c.RecvMessage(head, answer));
    EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);
    Bytes all;
    const auto start = Clock::now();
    while (!done(all) && testsupport::MsSince(start) < bound.count()) {
        const Bytes got = c.Recv(1 << 16, milliseconds(50));
        all.insert(all.end(), got.begin(), got.end());
        if (c.closed()) {
            break;
        }
    }
    return all;
}

}  // namespace mediasimtest
