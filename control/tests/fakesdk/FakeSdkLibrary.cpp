// libqlixfakesdk.so: the twelve sdkv_ functions over the tests' fake SDK, for
// running qlixhost without the SDK core (qlixhost --sdk). Every command is
// answered on a thread of the library, as the SDK's threads do, with three
// events in this order:
//   1. its answer: code + 0x200000 for 0xF000..0xF00B (else the code),
//      text {"ECHO":code,"SEQ":n}, reply kind 3, the command's server;
//   2. a traffic report 0x100017 with reply kind 0, which the control refuses;
//   3. a connection state 0x10000C, text {"CMDTYPE":"CTSSTATE","SEQ":n+1},
//      reply kind 4.
// QLIX_FAKESDK_LOG names a file that gets one line per call.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "FakeSdk.h"

namespace {

// One queued event and the text it carries; pText is set only when the worker fires the event, and
// it points into this struct's own string.
struct Pending {
    int32_t group = 0;
    videosdk_event_info event{};
    std::string text;
};

// Owns the FakeSdk that the exported functions reach, a worker thread that fires queued events,
// and an optional log file; onNetmsg turns each recorded command into three queued events.
class Library {
public:
    FakeSdk fake;

    Library() {
        fake.onNetmsg = [this](const FakeSdk::Command& c) { Answer(c); };
        // The log file is opened in append mode only when QLIX_FAKESDK_LOG is set; otherwise Log
        // returns without writing.
        if (const char* path = std::getenv("QLIX_FAKESDK_LOG")) log_ = std::fopen(path, "a");
    }
    ~Library() {
        Stop();
        if (log_) std::fclose(log_);
    }

    void Log(const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock_);
        if (!log_) return;
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }

    void Start() {
        std::lock_guard<std::mutex> guard(lock_);
        // Calling Start while the worker is running does nothing.
        if (worker_.joinable()) return;
        stop_ = false;
        worker_ = std::thread([this] { Run(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
            // Events still queued are dropped, not fired.
            queue_.clear();
        }
        wake_.notify_all();
        // The join is skipped when Stop runs on the worker itself, as when a fired callback calls
        // sdkv_UnInit, since a thread cannot join itself.
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }

private:
    void Answer(const FakeSdk::Command& c) {
        std::lock_guard<std::mutex> guard(lock_);
        // Codes 0xF000 through 0xF00B get 0x200000 added, so 0xF003 becomes 0x20F003; any other
        // code, such as 0x1234, is echoed unchanged.
        const int32_t answer = (c.cmd >= 0xF000 && c.cmd <= 0xF00B) ? c.cmd + 0x200000 : c.cmd;
        // All three events are pushed under one lock, so another command's events cannot fall
        // between them. The answer carries SEQ n and the state event n+1, and then seq_ moves on
        // by two, giving 1 and 2, then 3 and 4.
        Push(c.groupId, answer, c.transNo, "{\"ECHO\":" + std::to_string(c.cmd) + ",\"SEQ\":" +
                                               std::to_string(seq_) + "}\n", 3, c.serverId);
        Push(c.groupId, 0x100017, c.transNo, "{\"TRAFFIC\":1}\n", 0, c.serverId);
        Push(c.groupId, 0x10000C, c.transNo,
             "{\"CMDTYPE\":\"CTSSTATE\",\"SEQ\":" + std::to_string(seq_ + 1) + "}\n", 4, c.serverId);
        seq_ += 2;
        wake_.notify_all();
    }

    void Push(int32_t group, int32_t code, int32_t trans, const std::string& text, int32_t kind, int32_t server) {
        Pending p;
        p.group = group;
        p.text = text;
        p.event.nCode = code;
        p.event.nTransNo = trans;
        p.event.nTextLen = int32_t(text.size());
        p.event.nValue = 0;
        p.event.nReplyKind = kind;
        p.event.nServerId = server;
        queue_.push_back(std::move(p));
    }

    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            // Waits until there is work or Stop was called; a stop request wins even over a
            // non-empty queue.
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Pending p = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while firing, so a callback that issues sdkv_netmsg can reach
            // Answer and queue more events without blocking on lock_.
            lock.unlock();
            p.event.pText = p.text.c_str();
            // Fired on this worker thread with SDKV_DATA_SERVER; the result, kNoCallback when the
            // group has no callback, is only logged.
            const int32_t result = fake.Fire(p.group, SDKV_DATA_SERVER, p.event);
            Log("Fired " + std::to_string(p.event.nCode) + " kind " + std::to_string(p.event.nReplyKind) +
                " result " + std::to_string(result));
            lock.lock();
        }
    }

    std::mutex logLock_;
    FILE* log_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool stop_ = false;
    int seq_ = 1;
    std::thread worker_;
};

Library& Lib() {
    // Built on first use by any exported function and destroyed at program exit, when its
    // destructor stops the worker and closes the log.
    static Library library;
    return library;
}

// Writes null for a missing text, so log lines keep the same shape.
std::string Text(const char* text) { return text ? std::string(text) : std::string("null"); }

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int32_t sdkv_Init(void) {
    Lib().Log("Init");
    // The worker starts before the fake records Init, so the very first command can already be
    // answered with events.
    Lib().Start();
    return Lib().fake.Init();
}

int32_t sdkv_UnInit(void) {
    Lib().Log("UnInit");
    // Stops the worker and discards pending events before the fake records UnInit.
    Lib().Stop();
    return Lib().fake.UnInit();
}

int32_t sdkv_CreateUi(void* parent) {
    const int32_t id = Lib().fake.CreateUi(parent);
    Lib().Log("CreateUi " + std::to_string(id));
    return id;
}

int32_t sdkv_DeleteUi(int32_t groupId) {
    Lib().Log("DeleteUi " + std::to_string(groupId));
    return Lib().fake.DeleteUi(groupId);
}

int32_t sdkv_login(videosdk_userinfo* user) {
    const int32_t result = Lib().fake.DoLogin(user);
    // Logged after DoLogin, so the line shows the server id the fake wrote back.
    Lib().Log("Login " + std::string(user->szServerIp) + ":" + std::to_string(user->nServerPort) + " server " +
              std::to_string(user->nServerId));
    return result;
}

int32_t sdkv_logout(int32_t groupId, int32_t serverId) { return Lib().fake.Logout(groupId, serverId); }

int32_t sdkv_netmsg(const videosdk_cmd_info* cmd) {
    Lib().Log("Netmsg " + std::to_string(cmd->nCmd) + " " + std::to_string(cmd->nTransNo) + " " +
              std::to_string(cmd->nServerId) + " " + Text(cmd->pText));
    return Lib().fake.Netmsg(cmd);
}

int32_t sdkv_windowmsg(int32_t groupId, const char* text, int32_t length) {
    Lib().Log("WindowMsg " + std::to_string(groupId) + " " + Text(text));
    return Lib().fake.WindowMsg(groupId, text, length);
}

int32_t sdkv_GetInfos(int32_t type, void* buffer) { return Lib().fake.GetInfos(type, buffer); }

int32_t sdkv_SetInfos(int32_t type, const char* text, int32_t groupId) {
    Lib().Log("SetInfos " + std::to_string(type) + " " + Text(text));
    return Lib().fake.SetInfos(type, text, groupId);
}

int32_t sdkv_RegistIntCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId) {
    return Lib().fake.RegistIntCallback(user, callback, groupId);
}

int32_t sdkv_RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId) {
    return Lib().fake.RegistMessage(window, message, wParam, groupId);
}

}  // extern "C"
#pragma GCC visibility pop
