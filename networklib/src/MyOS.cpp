/*
 * Wraps POSIX calls to start threads, wait on sockets, sleep and read the time. StartThread sets
 * the detach state and stack size, then hands the function and argument to the new thread in a
 * heap record that the thread's entry copies and frees. WaitSocket polls one descriptor against a
 * monotonic deadline, so retries after signals never lengthen the total wait. It returns 1 when
 * ready, -5 on timeout and -1 on error. The MY_OS wrappers turn a handle into a descriptor and
 * pass it on to these helpers or to the shared send and receive functions.
 */
#include "networklib/MyOS.h"

#include <poll.h>
#include <pthread.h>
#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "SocketHandle.h"
#include "ThreadStart.h"

namespace networklib_detail {

namespace {

struct StartInfo {
    MY_THREAD_FUNC func;
    void* arg;
};

// Copies the record before deleting it, so the call uses no freed memory; the heap record lets the
// starter's stack go away before the thread runs.
void* ThreadEntry(void* p) {
    StartInfo info = *static_cast<StartInfo*>(p);
    delete static_cast<StartInfo*>(p);
    info.func(info.arg);  // the status has no reader
    return nullptr;
}

}  // namespace

// Returns -3 for a null function and -1 for any attribute, allocation or create failure; handle is
// written only for a joinable thread.
int StartThread(unsigned stackSize, MY_THREAD_FUNC func, void* arg, bool detached, pthread_t* handle) {
    if (func == nullptr) {
        return -3;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    int rc = pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (rc == 0 && stackSize != 0) {
        // The system refuses stacks below its minimum; raise small requests to it
        // and round to whole pages.
        size_t size = stackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN)
                                                                          : static_cast<size_t>(stackSize);
        // Rounds up to a whole 4096-byte page: a request of 20000 becomes 20480.
        size = (size + 4095) & ~static_cast<size_t>(4095);
        rc = pthread_attr_setstacksize(&attr, size);
    }
    StartInfo* info = nullptr;
    if (rc == 0) {
        info = new (std::nothrow) StartInfo{func, arg};
        rc = info == nullptr ? ENOMEM : 0;
    }
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, ThreadEntry, info);
        if (rc != 0) {
            // Freed here only when no thread started; otherwise ThreadEntry owns it.
            delete info;
        }
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return -1;
    }
    if (handle != nullptr && !detached) {
        *handle = thread;
    }
    return 0;
}

int WaitSocket(int fd, short events, int64_t timeoutUsec) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // poll, not select: descriptors above FD_SETSIZE must not write past an fd_set.
    timespec deadline{};
    // A negative timeout leaves wait null, so ppoll blocks without limit. For 1,500,000 us with
    // tv_nsec at 800,000,000, nsec becomes 1,300,000,000, so tv_sec grows by 2 and tv_nsec ends as
    // 300,000,000.
    if (timeoutUsec >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        int64_t nsec = deadline.tv_nsec + (timeoutUsec % 1000000) * 1000;
        deadline.tv_sec += static_cast<time_t>(timeoutUsec / 1000000 + nsec / 1000000000);
        deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    }
    for (;;) {
        timespec left{};
        timespec* wait = nullptr;
        if (timeoutUsec >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                         (deadline.tv_nsec - now.tv_nsec);
            // A passed deadline gives a zero timeout: one more poll that does not block.
            if (ns < 0) {
                ns = 0;
            }
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &left;
        }
        pollfd pfd{fd, events, 0};
        int rc = ppoll(&pfd, 1, wait, nullptr);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;  // resumes with the time still left
            }
            return -1;
        }
        if (rc == 0) {
            return -5;
        }
        if ((pfd.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        // An error or hang-up counts as ready: the next call reports it.
        return 1;
    }
}

}  // namespace networklib_detail

int MY_OS::CreateThread(unsigned stackSize, MY_THREAD_FUNC func, void* arg) {
    return networklib_detail::StartThread(stackSize, func, arg, true, nullptr);
}

CMyTimeValue MY_OS::GetTimeOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Truncates to whole milliseconds: a tv_nsec of 123,456,789 gives 123000 microseconds.
    return CMyTimeValue(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000000) * 1000);
}

int MY_OS::Sleep(unsigned ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // For 2500 ms this gives 2 seconds and 500000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>((static_cast<uint64_t>(ms) * 1000) % 1000000);
    // select() leaves the time not yet waited in tv, so a signal only resumes the wait.
    int rc;
    do {
        rc = select(0, nullptr, nullptr, nullptr, &tv);
    } while (rc < 0 && errno == EINTR && (tv.tv_sec > 0 || tv.tv_usec > 0));
    // An interrupt that arrives after the full time has passed counts as a finished sleep and
    // returns 0.
    return rc < 0 && errno == EINTR ? 0 : rc;
}

using networklib_detail::TimeoutUsec;

int MY_OS::HandleReadReady(MY_HANDLE handle, const CMyTimeValue& timeout) {
    return networklib_detail::WaitSocket(networklib_detail::HandleToFd(handle), POLLIN, TimeoutUsec(timeout));
}

int MY_OS::HandleWriteReady(MY_HANDLE handle, const CMyTimeValue& timeout) {
    return networklib_detail::WaitSocket(networklib_detail::HandleToFd(handle), POLLOUT, TimeoutUsec(timeout));
}

int MY_OS::Send(MY_HANDLE handle, const char* data, int length, const CMyTimeValue* timeout) {
    return networklib_detail::SendOnFd(networklib_detail::HandleToFd(handle), data, length, 0, timeout);
}

int MY_OS::Recv(MY_HANDLE handle, char* buffer, int length, const CMyTimeValue* timeout) {
    return networklib_detail::RecvOnFd(networklib_detail::HandleToFd(handle), buffer, length, 0, timeout);
}

// errno is per thread, so this reports the calling thread's last failure.
int MY_OS::LastError() { return errno; }
