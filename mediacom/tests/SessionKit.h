// A media session against a loopback peer, as the session tests set it up:
// the group's proactor, queues and threads, a peer that accepts and answers
// the register, and callbacks and a data handler that record what they get.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "MediaDataHandler.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "networklib/MyProactor.h"
#include "testsupport/Wait.h"

namespace sessionkit {

using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

// Keeps a copy of every command event. A null text is stored as an empty string, and Events
// returns a snapshot so a test can read it while session threads keep adding.
class RecordingCallback : public CCallbackInterface {
public:
    struct Record {
        int32_t cmd, transNo, groupId, serverId, source, replyKind, textLen;
        std::string text;
    };
    uint32_t Event(videosdk_cmd_info* info) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        Record r{info->nCmd,     info->nTransNo,   info->nGroupId, info->nServerId, info->nSource,
                 info->nReplyKind, info->nTextLen, info->pText ? info->pText : ""};
        m_Events.push_back(r);
        return 0;
    }
    // Every Operation2 call gets the same fixed value.
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    std::vector<Record> Events() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events.size();
    }

private:
    std::mutex m_Lock;
    std::vector<Record> m_Events;
};

class RecordingHandler : public CMediaDataHandler {
public:
    struct Frame {
        MediaFrameRecord record;  // data pointer not kept
        std::string bytes;        // header and payload
    };
    void InputData(const MediaFrameRecord* frame) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Copies head and payload together and then nulls the stored pointer, so a record can be
        // read after the call without touching pData.
        const std::string bytes(reinterpret_cast<const char*>(frame->pData),
                                static_cast<size_t>(frame->nHeadLen + frame->nPayloadLen));
        m_Bytes += bytes;
        m_Frames.push_back(Frame{*frame, bytes});
        m_Frames.back().record.pData = nullptr;
        ++m_nFrames;
    }
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }
    // Clears only the bytes and frames; notes, break text, progress and m_nFrames are kept.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Bytes.clear();
        m_Frames.clear();
    }
    void Notify(int32_t message, void* value) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Notes.push_back(message);
        if (message == MEDIA_NOTIFY_CONNECTION_BREAK) {
            // The value is read as a C string for a connection break and as an int64_t for
            // download progress; any other notification is recorded by its id only.
            m_BreakText = static_cast<const char*>(value);
        } else if (message == MEDIA_NOTIFY_DOWNLOAD_PROGRESS) {
            m_Progress.push_back(*static_cast<int64_t*>(value));
        }
    }
    // The index is fixed at 0, and Control accepts every command.
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }

    std::string Bytes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }
    std::vector<int32_t> Notes() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Notes;
    }
    std::string BreakText() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_BreakText;
    }
    std::vector<int64_t> Progress() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Progress;
    }

private:
    std::mutex m_Lock;
    std::string m_Bytes;
    std::vector<Frame> m_Frames;
    int m_nFrames = 0;
    std::vector<int32_t> m_Notes;
    std::string m_BreakText;
    std::vector<int64_t> m_Progress;
};

// Frames text as a real packet: a buffer of the 16-byte head plus the padded length, which
// MediaFramePacket must fill exactly, returned as raw bytes for Peer::Send.
inline std::string Packet(const std::string& text, uint32_t type) {
    std::vector<uint8_t> p(static_cast<size_t>(16 + MediaPaddedLength(static_cast<int>(text.size()))));
    EXPECT_EQ(MediaFramePacket(text, type, p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    return std::string(p.begin(), p.end());
}

// Hand-built text with only MSGTYPE and TRANSNO in HEAD and an optional PARAM. For type 5 and
// transNo 1 with no parameter the text is {"HEAD":{"MSGTYPE":5,"TRANSNO":1}} followed by a
// newline.
inline std::string Message(uint32_t type, int transNo, const std::string& paramJson) {
    std::string text = "{\"HEAD\":{\"MSGTYPE\":" + std::to_string(type) + ",\"TRANSNO\":" + std::to_string(transNo) + "}";
    if (!paramJson.empty()) {
        text += ",\"PARAM\":" + paramJson;
    }
    text += "}\n";
    return Packet(text, type);
}

// A bare head with a chosen length and type and a checksum of 0, with no payload, for feeding the
// session split or malformed packets.
inline std::string Head(int32_t length, uint32_t type) {
    MediaCmdHead h{{'Q', 'L', 'I', 'X'}, length, type, 0};
    uint8_t raw[16];
    MediaPackHead(h, raw);
    return std::string(reinterpret_cast<char*>(raw), 16);
}

// The group around a session: a proactor with its threads, one data queue with
// its thread, the send queue with its thread.
class Group {
public:
    // The proactor gets two event threads, then one thread each drains the data queue and the send
    // queue.
    Group() : m_Proactor(2) {
        m_Proactor.Open(2);
        m_DataQueue.Open(31457280);
        m_SendQueue.Open(3 * 1024 * 1024);
        for (int i = 0; i < 2; ++i) {
            m_Threads.emplace_back([this] {
                while (m_bRun.load()) {
                    // On -1 the thread sleeps briefly instead of spinning on HandleEvents.
                    if (m_Proactor.HandleEvents() == -1) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                }
            });
        }
        m_Threads.emplace_back([this] {
            while (m_bRun.load()) {
                CMyMessageBlock* b = nullptr;
                if (m_DataQueue.DequeueHead(b) >= 0 && b != nullptr) {
                    CMediaClient::DispatchQueuedPacket(b);
                }
            }
        });
        m_Threads.emplace_back([this] {
            while (m_bRun.load()) {
                CMyMessageBlock* b = nullptr;
                if (m_SendQueue.DequeueHead(b) >= 0 && b != nullptr) {
                    CMediaClient::DispatchQueuedCommand(b);
                }
            }
        });
    }
    void Stop() {
        // exchange makes Stop run once; the destructor's second call returns at once.
        if (!m_bRun.exchange(false)) {
            return;
        }
        // The proactor and queues are closed before the joins; each thread leaves its loop once
        // its wait returns and m_bRun is false.
        m_Proactor.Close();
        m_DataQueue.Close();
        m_SendQueue.Close();
        for (auto& t : m_Threads) {
            t.join();
        }
    }
    ~Group() { Stop(); }

    CMyProactor m_Proactor;
    CMyMessageQueue m_DataQueue;
    CMyMessageQueue m_SendQueue;

private:
    std::atomic<bool> m_bRun{true};
    std::vector<std::thread> m_Threads;
};

// A one-connection loopback peer.
class Peer {
public:
    Peer() {
        m_Listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_Listen, 4);
        socklen_t len = sizeof(a);
        getsockname(m_Listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_nPort = ntohs(a.sin_port);
    }
    ~Peer() {
        if (m_Conn >= 0) {
            close(m_Conn);
        }
        close(m_Listen);
    }
    uint16_t Port() const { return m_nPort; }
    // Waits at most ms for one incoming connection; a later Accept replaces m_Conn.
    bool Accept(int ms = 10000) {
        pollfd p{m_Listen, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return false;
        }
        m_Conn = accept(m_Listen, nullptr, nullptr);
        return m_Conn >= 0;
    }
    bool Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
            // SIGPIPE, and partial sends are looped until all bytes are gone.
            ssize_t n = send(m_Conn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes within ms, or what came.
    std::string Recv(size_t n, int ms = 10000) {
        // Polls in 50 ms slices and never asks for more than the remaining count, so bytes of a
        // following packet stay in the socket. It stops early on close or error.
        std::string out;
        auto start = Clock::now();
        while (out.size() < n && MsSince(start) < ms) {
            pollfd p{m_Conn, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[65536];
                size_t want = std::min(sizeof(buf), n - out.size());
                ssize_t r = recv(m_Conn, buf, want, 0);
                if (r <= 0) {
                    break;
                }
                out.append(buf, static_cast<size_t>(r));
            }
        }
        return out;
    }
    // One whole packet: the head and its payload, deciphered.
    bool RecvMessage(MediaCmdHead& head, std::string& text, Json::Value& root, int ms = 10000) {
        // Reads the head, then exactly length bytes, then checks the XOR checksum, deciphers and
        // parses.
        std::string h = Recv(16, ms);
        if (h.size() != 16) {
            return false;
        }
        head = MediaParseHead(reinterpret_cast<const uint8_t*>(h.data()));
        // A length outside 1 byte to 1 MiB marks a garbage head, so no body is read for it.
        if (head.length <= 0 || head.length > 1 << 20) {
            return false;
        }
        std::string body = Recv(static_cast<size_t>(head.length), ms);
        if (body.size() != static_cast<size_t>(head.length)) {
            return false;
        }
        if (MediaChecksum(reinterpret_cast<const uint8_t*>(body.data()), head.length) != head.checksum) {
            return false;
        }
        return MediaDecodeMessage(reinterpret_cast<const uint8_t*>(body.data()), head.length, root, text) == 0;
    }
    // One packet as it came: its head and the bytes after it (not deciphered).
    bool RecvPacket(MediaCmdHead& head, std::string& body, int ms = 10000) {
        const std::string h = Recv(16, ms);
        if (h.size() != 16) {
            return false;
        }
        head = MediaParseHead(reinterpret_cast<const uint8_t*>(h.data()));
        if (head.length <= 0 || head.length > 1 << 20) {
            return false;
        }
        body = Recv(static_cast<size_t>(head.length), ms);
        return body.size() == static_cast<size_t>(head.length);
    }
    // True when the peer closed the connection (or it broke) within ms.
    bool Closed(int ms = 10000) {
        // Bytes that arrive while waiting are read and discarded; recv returning 0 or an error
        // means closed.
        auto start = Clock::now();
        while (MsSince(start) < ms) {
            pollfd p{m_Conn, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[4096];
                const ssize_t r = recv(m_Conn, buf, sizeof buf, 0);
                if (r <= 0) {
                    return true;
                }
            }
        }
        return false;
    }
    // Lets a test drop the connection as a server would, while the listener stays open.
    void CloseConn() {
        if (m_Conn >= 0) {
            close(m_Conn);
            m_Conn = -1;
        }
    }

private:
    int m_Listen = -1;
    int m_Conn = -1;
    uint16_t m_nPort = 0;
};

// Fills only the server address, port and id, with everything else zeroed.
inline videosdk_userinfo User(uint16_t port, int32_t serverId = 3) {
    videosdk_userinfo u{};
    std::strcpy(u.szServerIp, "127.0.0.1");
    u.nServerPort = port;
    u.nServerId = serverId;
    return u;
}

// The register reply, whose MSGTYPE 61442 is 0xF002, the same as its packet type. A non-empty
// extra goes in as a BIG field before ERRORCODE, which enlarges the packet.
inline std::string RegisterAnswer(int errorCode, const std::string& sessionId, const std::string& extra = "") {
    std::string text = "{\"HEAD\":{\"MSGTYPE\":61442,\"SESSIONID\":\"" + sessionId + "\",\"TRANSNO\":0},\"PARAM\":{" +
                       (extra.empty() ? "" : "\"BIG\":\"" + extra + "\",") + "\"ERRORCODE\":" + std::to_string(errorCode) +
                       "}}\n";
    return Packet(text, 0xF002);
}

class SessionTest : public ::testing::Test {
protected:
    // The group comes first because Init takes its proactor and both queues.
    void SetUp() override {
        m_pGroup = std::make_unique<Group>();
        m_pClient = std::make_unique<CMediaClient>();
        ASSERT_EQ(m_pClient->Init(&m_pGroup->m_Proactor, &m_pGroup->m_DataQueue, &m_pGroup->m_SendQueue, 5), 0u);
        m_pClient->SetCallback(&m_Callback);
    }
    // Order matters: log out, stop the group's threads, and only then destroy the current and
    // retired sessions, so no group thread runs into a destroyed session.
    void TearDown() override {
        if (m_pClient) {
            m_pClient->Logout(nullptr, false);
        }
        m_pGroup->Stop();
        m_pClient.reset();
        m_Retired.clear();
        m_pGroup.reset();
    }
    // A fresh session in place of the current one, which lives on (closed)
    // until the group's threads have stopped.
    void NewClient() {
        m_pClient->Logout(nullptr, false);
        m_Retired.push_back(std::move(m_pClient));
        m_pClient = std::make_unique<CMediaClient>();
        ASSERT_EQ(m_pClient->Init(&m_pGroup->m_Proactor, &m_pGroup->m_DataQueue, &m_pGroup->m_SendQueue, 5), 0u);
        m_pClient->SetCallback(&m_Callback);
    }

    // A media login in a thread, the peer answering the register with answer;
    // on the fixture's session unless another is given.
    uint32_t MediaLogin(Peer& peer, const std::string& answer, const char* param, Json::Value* registerMsg = nullptr,
                        const videosdk_in_clientinfo* ci = nullptr, CMediaClient* client = nullptr) {
        // Login blocks, so it runs in a thread while this one plays the server. The server side
        // accepts, reads the register, checks that its type is the request command, optionally
        // stores it with its raw text under _TEXT, and sends answer. With an empty answer nothing
        // is sent and the result is whatever Login returns on its own. The first field of the
        // default client info is the request command, 0xF002.
        videosdk_userinfo u = User(peer.Port());
        videosdk_in_clientinfo info{0xF002, 0, 77, 12};
        std::atomic<uint32_t> rc{0xFFFFFFFFu};
        CMediaClient* session = client ? client : m_pClient.get();
        std::thread login([&] { rc = session->Login(&u, &m_Handler, param, ci ? ci : &info); });
        bool ok = peer.Accept();
        MediaCmdHead head{};
        std::string text;
        Json::Value root;
        if (ok && peer.RecvMessage(head, text, root)) {
            EXPECT_EQ(head.type, static_cast<uint32_t>(ci ? ci->nRequestCmd : 0xF002));
            if (registerMsg) {
                *registerMsg = root;
                (*registerMsg)["_TEXT"] = text;
            }
            if (!answer.empty()) {
                peer.Send(answer);
            }
        }
        login.join();
        return rc.load();
    }

    std::unique_ptr<Group> m_pGroup;
    std::unique_ptr<CMediaClient> m_pClient;
    std::vector<std::unique_ptr<CMediaClient>> m_Retired;
    RecordingCallback m_Callback;
    RecordingHandler m_Handler;
};

}  // namespace sessionkit
