// The epoll port behind a CMyProactor.
//
// Each issued read is an entry keyed by its descriptor, armed in epoll with
// EPOLLONESHOT under a sequence number. The thread that takes the readiness
// event claims the entry, receives outside the lock and completes it; a
// spurious wake-up re-arms it. Completions made without the socket (cancels)
// queue up and are announced through an eventfd; Close wakes every waiter
// through a second eventfd that stays readable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class CMyAsyncReadResult;

namespace networklib_detail {

// One completion taken from the port.
struct Completion {
    CMyAsyncReadResult* result = nullptr;
    int bytes = 0;
    uint32_t error = 0;
};

class ProactorPort {
public:
    // Null when a descriptor cannot be had.
    static std::shared_ptr<ProactorPort> Create();
    ~ProactorPort();
    ProactorPort(const ProactorPort&) = delete;
    ProactorPort& operator=(const ProactorPort&) = delete;

    // 0 when fd is associated now or already was, -1 otherwise.
    int Associate(int fd);
    // Arms a read of result on fd. -1 (errno set) when the port is closed,
    // *closedOp is set, fd already has a read outstanding, or epoll refuses fd.
    int StartRead(int fd, CMyAsyncReadResult* result, const std::atomic<bool>* closedOp);
    // Cancels the read outstanding on fd, first setting *flag (if given) under
    // the port's lock. An armed read completes with ECANCELED; one being received
    // is told to finish as cancelled unless it finds data. With waitBusy, returns
    // only when no receive on fd is under way.
    void CancelReads(int fd, bool waitBusy, std::atomic<bool>* flag);
    // Waits for one completion. 1 with *out filled, 0 for an empty wake-up, -1
    // when the port is closed or the wait fails.
    int Take(Completion* out);
    // Marks the port closed, wakes every waiter, waits until no receive is under
    // way and hands back every result still held, for the caller to destroy.
    std::vector<CMyAsyncReadResult*> Close();

private:
    struct PendingRead {
        CMyAsyncReadResult* result;
        uint32_t seq;
        bool busy;    // a thread is receiving for it
        bool cancel;  // finish as cancelled unless data arrives
    };

    ProactorPort() = default;

    bool Arm(int fd, uint32_t seq);
    void PostLocked(CMyAsyncReadResult* result);
    void RearmPost();

    int m_Epoll = -1;
    int m_PostEvent = -1;   // readable while m_Completed holds results
    int m_CloseEvent = -1;  // readable once closed

    std::mutex m_Lock;
    std::condition_variable m_Idle;  // a receive finished
    bool m_bClosed = false;
    uint32_t m_nNextSeq = 1;
    int m_nBusy = 0;
    std::unordered_map<int, PendingRead> m_Reads;
    std::deque<CMyAsyncReadResult*> m_Completed;
};

// Cancels the reads outstanding on fd in every port and waits for receives on
// it to finish; used before the descriptor is closed.
void CancelReadsEverywhere(int fd);

}  // namespace networklib_detail
