// Test helpers for the window system: a thread that owns windows and pumps its
// queue, and a gate to hold a thread at a chosen point.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/Window.h"

namespace platform_test {

constexpr auto kWait = std::chrono::seconds(10);

// A one-shot signal.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened_) {
            opened_ = true;
            promise_.set_value();
        }
    }
    // True when opened within the bound.
    bool wait() const { return future_.wait_for(kWait) == std::future_status::ready; }

private:
    std::mutex mutex_;
    bool opened_ = false;
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// Runs a message loop on its own thread. Work can be run there with run(); the
// loop ends at WM_QUIT. The destructor waits a bounded time for the thread and
// detaches it if it hangs, so a broken test fails instead of blocking forever.
class PumpThread {
public:
    static constexpr uint32_t kRunMessage = platform::WM_APP + 0x77;

    explicit PumpThread(std::function<void()> beforePump = {}) {
        std::promise<platform::ThreadId> ready;
        auto readyFuture = ready.get_future();
        thread_ = std::thread([this, beforePump, &ready] {
            platform::EnsureMessageQueue();
            ready.set_value(platform::GetCurrentThreadId());
            if (beforePump) beforePump();
            platform::MSG msg;
            while (platform::GetMessage(&msg)) {
                if (msg.hwnd == nullptr && msg.message == kRunMessage) {
                    (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
                    continue;
                }
                platform::DispatchMessage(&msg);
            }
            exitCode_ = int(msg.wParam);
            done_.set_value();
        });
        id_ = readyFuture.get();
    }

    ~PumpThread() { stop(); }

    platform::ThreadId id() const { return id_; }

    // Runs fn on the pump thread and waits for it (bounded); false when it did not run.
    bool run(std::function<void()> fn) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
        auto future = task->get_future();
        auto* call = new std::function<void()>([task] { (*task)(); });
        if (!platform::PostThreadMessage(id_, kRunMessage, 0, reinterpret_cast<intptr_t>(call))) {
            delete call;
            return false;
        }
        const bool ok = future.wait_for(kWait) == std::future_status::ready;
        if (ok) delete call;  // on a hang the call may still run later: leak it instead
        return ok;
    }

    // Ends the loop and joins; false when the thread did not finish in time.
    bool stop(int code = 0) {
        if (!thread_.joinable()) return true;
        platform::PostThreadMessage(id_, platform::WM_QUIT, uintptr_t(code), 0);
        if (doneFuture_.wait_for(kWait) != std::future_status::ready) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

    int exitCode() const { return exitCode_; }

private:
    std::thread thread_;
    platform::ThreadId id_ = 0;
    int exitCode_ = -1;
    std::promise<void> done_;
    std::future<void> doneFuture_ = done_.get_future();
};

// Polls until pred holds or the bound passes.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = kWait) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace platform_test
