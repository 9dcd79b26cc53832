#include "common/ThreadRoot.h"

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/DebugSink.h"
#include "platform/Window.h"

// Shared by the object and its thread, so that an abandoned thread never needs
// the object to find out that it has to leave.
struct CThreadRoot::LoopState {
    std::mutex mutex;
    std::condition_variable cv;
    CThreadRoot* owner = nullptr;
    platform::ThreadId threadId = 0;
    bool idReady = false;
    bool done = false;
    bool abandoned = false;
    std::thread thread;
};

namespace {

void DebugLineW(const wchar_t* format, unsigned id) {
    wchar_t line[96];
    std::swprintf(line, sizeof line / sizeof line[0], format, static_cast<int>(id));
    platform::OutputDebugStringW(line);
}

// Consecutive zero pauses allowed before the thread gives way for 10 ms.
constexpr int kZeroBurst = 12;
constexpr uint32_t kMaxPauseMs = 100;
constexpr uint32_t kBurstPauseMs = 10;
constexpr auto kStopWait = std::chrono::milliseconds(1500);

}  // namespace

CThreadRoot::CThreadRoot() : m_dwThreadId(0), m_bStopping(0) {}

CThreadRoot::~CThreadRoot() { StopThread(); }

uint32_t CThreadRoot::threadProcess() { return 10; }

void CThreadRoot::ThreadLoop(std::shared_ptr<LoopState> st) {
    platform::EnsureMessageQueue();
    const platform::ThreadId self = platform::GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> lk(st->mutex);
        st->threadId = self;
        st->idReady = true;
    }
    st->cv.notify_all();
    DebugLineW(L"thread class threadid=%d started.\n", self);

    int zeros = 0;
    for (;;) {
        platform::MSG msg;
        if (platform::PeekMessage(&msg, true) && msg.message == platform::WM_QUIT) {
            DebugLineW(L"thread class threadid=%d stopped.\n", self);
            break;
        }
        CThreadRoot* owner;
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            if (st->abandoned) {
                break;
            }
            owner = st->owner;
        }
        uint32_t pause = owner->threadProcess();
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            if (st->abandoned) {
                break;  // the owner may be gone: do not look at it again
            }
        }
        if (pause > kMaxPauseMs) {
            pause = kMaxPauseMs;
        }
        if (pause == 0) {
            if (++zeros < kZeroBurst) {
                continue;
            }
            pause = kBurstPauseMs;
        }
        zeros = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }

    {
        std::lock_guard<std::mutex> lk(st->mutex);
        st->done = true;
    }
    st->cv.notify_all();
}

int CThreadRoot::StartThread() {
    if (m_hThread != nullptr) {
        return 0;
    }
    m_bStopping = 0;
    auto st = std::make_shared<LoopState>();
    st->owner = this;
    try {
        st->thread = std::thread(&CThreadRoot::ThreadLoop, st);
    } catch (...) {
        return -1;
    }
    {
        // The id is what StopThread posts its quit message to.
        std::unique_lock<std::mutex> lk(st->mutex);
        st->cv.wait(lk, [&] { return st->idReady; });
        m_dwThreadId = st->threadId;
    }
    m_hThread = std::move(st);
    return 0;
}

int CThreadRoot::StopThread() {
    m_bStopping = 1;
    std::shared_ptr<LoopState> st = std::move(m_hThread);
    m_hThread = nullptr;
    if (st == nullptr) {
        m_bStopping = 0;
        return 0;
    }

    if (st->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own threadProcess: it cannot wait for itself, so it
        // leaves the loop as soon as that call returns.
        {
            std::lock_guard<std::mutex> lk(st->mutex);
            st->abandoned = true;
        }
        st->thread.detach();
        m_dwThreadId = 0;
        m_bStopping = 0;
        return 1;
    }

    platform::PostThreadMessage(st->threadId, platform::WM_QUIT, 0, 0);
    bool ended;
    {
        std::unique_lock<std::mutex> lk(st->mutex);
        ended = st->cv.wait_for(lk, kStopWait, [&] { return st->done; });
        if (!ended) {
            st->abandoned = true;
        }
    }
    if (ended) {
        st->thread.join();
    } else {
        platform::OutputDebugStringW(L"terminate thread.\n");
        st->thread.detach();
    }
    m_dwThreadId = 0;
    m_bStopping = 0;
    return 1;
}
