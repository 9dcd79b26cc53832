#include "ProactorPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "networklib/MyAsyncReadResult.h"
#include "networklib/MyMessageBlock.h"

namespace networklib_detail {

namespace {

// epoll data of the port's own descriptors and of disarmed sockets; socket reads
// carry (seq << 32) | fd with seq never 0.
constexpr uint64_t kTagIgnore = 0;
constexpr uint64_t kTagPost = 1;
constexpr uint64_t kTagClose = 2;

uint64_t ReadTag(int fd, uint32_t seq) { return (static_cast<uint64_t>(seq) << 32) | static_cast<uint32_t>(fd); }

// Every live port, so closing a socket can cancel its reads wherever they wait.
std::mutex& PortsLock() {
    static std::mutex lock;
    return lock;
}

std::vector<ProactorPort*>& Ports() {
    static std::vector<ProactorPort*> ports;
    return ports;
}

}  // namespace

std::shared_ptr<ProactorPort> ProactorPort::Create() {
    std::shared_ptr<ProactorPort> port(new ProactorPort());
    port->m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    port->m_PostEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    port->m_CloseEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->m_Epoll < 0 || port->m_PostEvent < 0 || port->m_CloseEvent < 0) {
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;  // one waiter per announcement
    ev.data.u64 = kTagPost;
    if (epoll_ctl(port->m_Epoll, EPOLL_CTL_ADD, port->m_PostEvent, &ev) != 0) {
        return nullptr;
    }
    ev.events = EPOLLIN;  // level-triggered and never drained: wakes every waiter
    ev.data.u64 = kTagClose;
    if (epoll_ctl(port->m_Epoll, EPOLL_CTL_ADD, port->m_CloseEvent, &ev) != 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(PortsLock());
    Ports().push_back(port.get());
    return port;
}

ProactorPort::~ProactorPort() {
    {
        std::lock_guard<std::mutex> guard(PortsLock());
        auto& ports = Ports();
        ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
    }
    for (int fd : {m_Epoll, m_PostEvent, m_CloseEvent}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Results left here belong to a port that was never closed (its proactor
    // failed to open); nothing else holds them.
    for (auto& entry : m_Reads) {
        delete entry.second.result;
    }
    for (CMyAsyncReadResult* result : m_Completed) {
        delete result;
    }
}

int ProactorPort::Associate(int fd) {
    if (fd < 0) {
        return -1;
    }
    // Disarmed until a read is issued; EPOLLONESHOT keeps a hang-up of an idle
    // socket to a single ignored wake-up.
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = kTagIgnore;
    if (epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &ev) == 0 || errno == EEXIST) {
        return 0;
    }
    return -1;
}

bool ProactorPort::Arm(int fd, uint32_t seq) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = ReadTag(fd, seq);
    if (epoll_ctl(m_Epoll, EPOLL_CTL_MOD, fd, &ev) == 0) {
        return true;
    }
    // Not associated (or closed and its number reused): associate now.
    return errno == ENOENT && epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int ProactorPort::StartRead(int fd, CMyAsyncReadResult* result, const std::atomic<bool>* closedOp) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_bClosed) {
        errno = ESHUTDOWN;
        return -1;
    }
    if (closedOp != nullptr && closedOp->load()) {
        errno = ECANCELED;
        return -1;
    }
    if (m_Reads.count(fd) != 0) {
        errno = EBUSY;
        return -1;
    }
    const uint32_t seq = m_nNextSeq;
    m_nNextSeq = m_nNextSeq == UINT32_MAX ? 1 : m_nNextSeq + 1;
    m_Reads.emplace(fd, PendingRead{result, seq, false, false});
    if (!Arm(fd, seq)) {
        const int err = errno;
        m_Reads.erase(fd);
        errno = err;
        return -1;
    }
    return 0;
}

void ProactorPort::PostLocked(CMyAsyncReadResult* result) {
    m_Completed.push_back(result);
    const uint64_t one = 1;
    // Cannot fail short of counter overflow; written under the lock so the
    // counter is non-zero whenever the queue is not empty.
    [[maybe_unused]] ssize_t rc = ::write(m_PostEvent, &one, sizeof(one));
}

void ProactorPort::RearmPost() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTagPost;
    epoll_ctl(m_Epoll, EPOLL_CTL_MOD, m_PostEvent, &ev);
}

void ProactorPort::CancelReads(int fd, bool waitBusy, std::atomic<bool>* flag) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (flag != nullptr) {
        flag->store(true);
    }
    for (;;) {
        auto it = m_Reads.find(fd);
        if (it == m_Reads.end()) {
            return;
        }
        if (it->second.busy) {
            it->second.cancel = true;
            if (!waitBusy) {
                return;
            }
            m_Idle.wait(lock);
            continue;
        }
        // Disarm first so the socket cannot wake anybody for this read again; an
        // event already taken finds its entry gone and is ignored.
        epoll_event ev{};
        ev.events = EPOLLONESHOT;
        ev.data.u64 = kTagIgnore;
        epoll_ctl(m_Epoll, EPOLL_CTL_MOD, fd, &ev);
        CMyAsyncReadResult* result = it->second.result;
        m_Reads.erase(it);
        result->SetError(ECANCELED);
        PostLocked(result);
        return;
    }
}

int ProactorPort::Take(Completion* out) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_bClosed) {
            return -1;
        }
        if (!m_Completed.empty()) {
            out->result = m_Completed.front();
            m_Completed.pop_front();
            out->bytes = 0;
            out->error = 0;
            return 1;
        }
    }

    epoll_event ev{};
    const int n = epoll_wait(m_Epoll, &ev, 1, -1);
    if (n < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (n == 0) {
        return 0;
    }
    const uint64_t tag = ev.data.u64;
    if (tag == kTagClose) {
        return -1;
    }
    if (tag == kTagPost) {
        bool got = false;
        bool closed;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            closed = m_bClosed;
            if (!closed && !m_Completed.empty()) {
                out->result = m_Completed.front();
                m_Completed.pop_front();
                out->bytes = 0;
                out->error = 0;
                got = true;
            }
            if (m_Completed.empty()) {
                uint64_t count;
                [[maybe_unused]] ssize_t rc = ::read(m_PostEvent, &count, sizeof(count));
            }
        }
        // Passes the announcement on when more results wait.
        RearmPost();
        if (got) {
            return 1;
        }
        return closed ? -1 : 0;
    }
    const uint32_t seq = static_cast<uint32_t>(tag >> 32);
    if (seq == 0) {
        return 0;
    }
    const int fd = static_cast<int>(static_cast<uint32_t>(tag));

    CMyAsyncReadResult* result;
    char* into;
    int length;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        auto it = m_Reads.find(fd);
        if (m_bClosed) {
            return -1;
        }
        if (it == m_Reads.end() || it->second.seq != seq || it->second.busy) {
            return 0;  // cancelled or replaced since the event was queued
        }
        it->second.busy = true;
        ++m_nBusy;
        result = it->second.result;
        into = result->GetMsgBlock().WritePtr();
        length = result->GetBytesToRead();
    }

    // Straight into the block; MSG_DONTWAIT so a blocking socket cannot stall
    // the thread when the readiness was spurious.
    ssize_t got;
    do {
        got = ::recv(fd, into, static_cast<size_t>(length), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    int error = got < 0 ? errno : 0;

    std::lock_guard<std::mutex> guard(m_Lock);
    --m_nBusy;
    m_Idle.notify_all();
    auto it = m_Reads.find(fd);
    if (m_bClosed) {
        it->second.busy = false;  // Close destroys it
        return -1;
    }
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        if (!it->second.cancel) {
            it->second.busy = false;
            if (Arm(fd, seq)) {
                return 0;
            }
            error = errno;
        } else {
            error = ECANCELED;
        }
    }
    m_Reads.erase(it);
    out->result = result;
    out->bytes = got > 0 ? static_cast<int>(got) : 0;
    out->error = static_cast<uint32_t>(error);
    return 1;
}

std::vector<CMyAsyncReadResult*> ProactorPort::Close() {
    std::vector<CMyAsyncReadResult*> results;
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_bClosed) {
        return results;
    }
    m_bClosed = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(m_CloseEvent, &one, sizeof(one));
    // A receive under way writes into its block; the caller may free the block
    // as soon as this returns.
    m_Idle.wait(lock, [this] { return m_nBusy == 0; });
    results.reserve(m_Reads.size() + m_Completed.size());
    for (auto& entry : m_Reads) {
        results.push_back(entry.second.result);
    }
    m_Reads.clear();
    results.insert(results.end(), m_Completed.begin(), m_Completed.end());
    m_Completed.clear();
    return results;
}

void CancelReadsEverywhere(int fd) {
    std::lock_guard<std::mutex> guard(PortsLock());
    for (ProactorPort* port : Ports()) {
        port->CancelReads(fd, true, nullptr);
    }
}

}  // namespace networklib_detail
