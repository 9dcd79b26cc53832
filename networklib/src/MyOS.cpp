#include "networklib/MyOS.h"

#include <pthread.h>
#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "ThreadStart.h"

namespace networklib_detail {

namespace {

struct StartInfo {
    MY_THREAD_FUNC func;
    void* arg;
};

void* ThreadEntry(void* p) {
    StartInfo info = *static_cast<StartInfo*>(p);
    delete static_cast<StartInfo*>(p);
    info.func(info.arg);  // the status has no reader
    return nullptr;
}

}  // namespace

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

}  // namespace networklib_detail

int MY_OS::CreateThread(unsigned stackSize, MY_THREAD_FUNC func, void* arg) {
    return networklib_detail::StartThread(stackSize, func, arg, true, nullptr);
}

CMyTimeValue MY_OS::GetTimeOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return CMyTimeValue(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000000) * 1000);
}

int MY_OS::Sleep(unsigned ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((static_cast<uint64_t>(ms) * 1000) % 1000000);
    // select() leaves the time not yet waited in tv, so a signal only resumes the wait.
    int rc;
    do {
        rc = select(0, nullptr, nullptr, nullptr, &tv);
    } while (rc < 0 && errno == EINTR && (tv.tv_sec > 0 || tv.tv_usec > 0));
    return rc < 0 && errno == EINTR ? 0 : rc;
}
