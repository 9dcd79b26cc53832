// A group as a host makes it, in process: a host window, sdkv_CreateUi, a
// registered callback that records every event, and the media server
// simulator to log in to. The decoder side is a recording stand-in.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DecoderSide.h"
#include "MediaDataHandler.h"
#include "PoolText.h"
#include "Qlix3App.h"
#include "RManager3.h"
#include "UiGroupIn3.h"
#include "blockpool.h"
#include "platform/Clock.h"
#include "platform/Window.h"
#include "sdkv.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace sdktest {

using std::chrono::milliseconds;

// One event as the host received it.
struct HostEvent {
    uint32_t dataType = 0;
    int32_t code = 0;
    int32_t transNo = 0;
    std::string text;
    int32_t textLen = 0;
    int32_t value = 0;
    int32_t replyKind = 0;
    int32_t serverId = 0;
    testsupport::Clock::time_point at;
};

// Everything delivered to a callback, from any thread.
class EventLog {
public:
    static int32_t Callback(void* user, void* delivery) {
        auto* log = static_cast<EventLog*>(user);
        const auto* pair = static_cast<const videosdk_delivery*>(delivery);
        HostEvent e;
        e.dataType = pair->nDataType;
        const videosdk_event_info* ev = pair->pEvent;
        e.code = ev->nCode;
        e.transNo = ev->nTransNo;
        if (ev->pText) {
            e.text.assign(ev->pText, static_cast<size_t>(ev->nTextLen));
        }
        e.textLen = ev->nTextLen;
        e.value = ev->nValue;
        e.replyKind = ev->nReplyKind;
        e.serverId = ev->nServerId;
        e.at = testsupport::Clock::now();
        std::lock_guard<std::mutex> lock(log->mutex_);
        log->events_.push_back(std::move(e));
        return log->result_;
    }

    std::vector<HostEvent> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<HostEvent> WithCode(int32_t code) {
        std::vector<HostEvent> out;
        for (HostEvent& e : All()) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The first event with that code, waiting up to the bound.
    std::optional<HostEvent> Wait(int32_t code, milliseconds bound = testsupport::kWaitBound) {
        std::optional<HostEvent> found;
        testsupport::WaitUntil(
            [&] {
                auto list = WithCode(code);
                if (list.empty()) {
                    return false;
                }
                found = list.front();
                return true;
            },
            bound);
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    void SetResult(int32_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
    }

private:
    std::mutex mutex_;
    std::vector<HostEvent> events_;
    int32_t result_ = 0;
};

// A stream's data handler that passes stream notifications to its group as the
// decoder library does, and records what it is told.
class RecordingHandler : public CMediaDataHandler {
public:
    explicit RecordingHandler(CCallbackInterface* group) : group_(group) {}
    void InputData(const MediaFrameRecord*) override {}
    void Notify(int32_t message, void* value) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int64_t v = 0;
            if (message == MEDIA_NOTIFY_DOWNLOAD_PROGRESS && value) {
                int32_t first = 0;
                std::memcpy(&first, value, sizeof first);
                v = first;
            }
            notifications_.emplace_back(message, v);
            if (message == MEDIA_NOTIFY_CONNECTION_BREAK) {
                breakAt_ = testsupport::Clock::now();
            }
        }
        if (message != MEDIA_NOTIFY_DOWNLOAD_PROGRESS && group_) {
            group_->Notify(1, this, message, value);
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info* cmd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        controls_.push_back(cmd->pText ? std::string(cmd->pText, static_cast<size_t>(cmd->nTextLen)) : "");
        return controlResult_;
    }
    std::vector<std::pair<int32_t, int64_t>> Notifications() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notifications_;
    }
    void SetControlResult(uint32_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        controlResult_ = result;
    }
    testsupport::Clock::time_point BreakAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return breakAt_;
    }
    std::vector<std::string> Controls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return controls_;
    }

private:
    CCallbackInterface* group_;
    std::mutex mutex_;
    std::vector<std::pair<int32_t, int64_t>> notifications_;
    std::vector<std::string> controls_;
    uint32_t controlResult_ = 0;
    testsupport::Clock::time_point breakAt_;
};

// The decoder side as the tests see it: the group's sound state is 0 (sound
// available), every request is recorded, and each opened decoder is a
// recording handler that reports to the group as the decoder library does.
class RecordingDecoderSide : public CDecoderSide {
public:
    struct Open {
        int32_t groupId = 0;
        std::vector<int32_t> windows;
        int32_t kind = -1;
        bool multi = false;
        std::string text;
        CMediaDataHandler* handler = nullptr;
    };
    struct Capture {
        CMediaDataHandler* handler = nullptr;
        std::string text;
    };

    uint32_t Init(const OCX_BASECONFIG*) override { return 0; }
    uint32_t UnInit() override { return 0; }
    uint32_t CreateUiGroup(int32_t, CCallbackInterface* group, uint32_t* soundState) override {
        std::lock_guard<std::mutex> lock(mutex);
        group_ = group;
        *soundState = soundState_;
        return 0;
    }
    uint32_t DeleteUiGroup(int32_t groupId) override {
        std::lock_guard<std::mutex> lock(mutex);
        deletedGroups.push_back(groupId);
        return 0;
    }
    uint32_t OpenDecoder(int32_t groupId, CMediaDataHandler** handler, int32_t window, const videosdk_cmd_info* cmd,
                         int32_t kind) override {
        return Record(groupId, handler, {window}, cmd, kind, false);
    }
    uint32_t OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler, const int32_t* windows, int32_t count,
                            const videosdk_cmd_info* cmd, int32_t kind) override {
        return Record(groupId, handler, std::vector<int32_t>(windows, windows + count), cmd, kind, true);
    }
    uint32_t CloseDecoder(int32_t, CMediaDataHandler* handler) override {
        std::lock_guard<std::mutex> lock(mutex);
        closed.push_back(handler);
        return 0;
    }
    uint32_t EnableSound(int32_t, uint8_t on, int32_t window) override {
        std::lock_guard<std::mutex> lock(mutex);
        soundWindows.push_back(window);
        soundOn.push_back(on);
        return 0;
    }
    uint32_t SetSoundVolume(int32_t, int32_t volume) override {
        std::lock_guard<std::mutex> lock(mutex);
        volumes.push_back(volume);
        return volume > 100 ? 0x80060000u : 0;
    }
    uint32_t CapturePicture(int32_t, CMediaDataHandler* handler, const videosdk_cmd_info* cmd) override {
        std::lock_guard<std::mutex> lock(mutex);
        captures.push_back(Capture{handler, cmd && cmd->pText ? cmd->pText : ""});
        return 0;
    }

    std::vector<CMediaDataHandler*> Closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    std::vector<int32_t> SoundWindows() {
        std::lock_guard<std::mutex> lock(mutex);
        return soundWindows;
    }
    std::vector<Open> Opens() {
        std::lock_guard<std::mutex> lock(mutex);
        return opens;
    }
    // Set before the group is made.
    void SetSoundState(uint32_t state) { soundState_ = state; }
    void FailOpens(uint32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        openResult_ = code;
    }

    std::mutex mutex;
    std::vector<CMediaDataHandler*> closed;
    std::vector<int32_t> soundWindows;
    std::vector<uint8_t> soundOn;
    std::vector<int32_t> volumes;
    std::vector<Capture> captures;
    std::vector<int32_t> deletedGroups;
    std::vector<Open> opens;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;

private:
    uint32_t Record(int32_t groupId, CMediaDataHandler** handler, std::vector<int32_t> windows,
                    const videosdk_cmd_info* cmd, int32_t kind, bool multi) {
        std::lock_guard<std::mutex> lock(mutex);
        Open o;
        o.groupId = groupId;
        o.windows = std::move(windows);
        o.kind = kind;
        o.multi = multi;
        o.text = cmd && cmd->pText ? cmd->pText : "";
        if (openResult_ != 0) {
            opens.push_back(o);
            return openResult_;
        }
        handlers.push_back(std::make_unique<RecordingHandler>(group_));
        o.handler = handlers.back().get();
        *handler = o.handler;
        opens.push_back(o);
        return 0;
    }

    CCallbackInterface* group_ = nullptr;
    uint32_t soundState_ = 0;
    uint32_t openResult_ = 0;
};

// An event record as a library hands it to the group.
inline videosdk_cmd_info Record(int32_t group, int32_t source, int32_t code, int32_t transNo, const char* text,
                                int32_t replyKind = 3) {
    videosdk_cmd_info r{};
    r.nCmd = code;
    r.nTransNo = transNo;
    r.pText = const_cast<char*>(text);
    r.nTextLen = text ? static_cast<int32_t>(std::strlen(text)) : 0;
    r.nGroupId = group;
    r.nServerId = 4;
    r.nSource = source;
    r.nReplyKind = replyKind;
    return r;
}

inline videosdk_userinfo UserFor(int32_t groupId, int port) {
    videosdk_userinfo user{};
    std::strcpy(user.szServerIp, "127.0.0.1");
    user.nServerPort = static_cast<uint16_t>(port);
    std::strcpy(user.szClientKey, "~korbelin~");
    user.nGroupId = groupId;
    return user;
}

// A port on loopback where nothing listens.
inline int DeadPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Talk needs a microphone and sound needs a speaker: SDL's disk driver, the
// microphone a minute of a 1 kHz tone, four times faster than real time.
inline void UseDiskAudio(const testsupport::TempDir& dir) {
    std::string tone(8000 * 60 * 2, '\0');
    for (size_t i = 0; i < tone.size() / 2; ++i) {
        const int16_t s = int16_t(std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / 8000.0)));
        std::memcpy(&tone[i * 2], &s, 2);
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "10", 1);
    setenv("SDL_DISKAUDIOFILE", dir.write("speaker.raw", "").c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", dir.write("microphone.raw", tone).c_str(), 1);
}

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The decoder library empties "qlix" under the temporary folder at
        // sdkv_Init: this process keeps its own.
        static testsupport::TempDir tmp("sdk-tmp");
        static const bool initialised = (setenv("TMPDIR", tmp.path().c_str(), 1), UseDiskAudio(tmp), sdkv_Init(), true);
        (void)initialised;
        // The decoder library itself, or the recording stand-in.
        SetDecoderSide(RealDecoder() ? nullptr : &decoder_);
        blocksAtStart_ = BKP_OutstandingBlocks();
        platform::WindowDesc desc;
        desc.title = "host";
        desc.rect = platform::Rect{0, 0, 640, 480};
        host_ = platform::CreateWindow(desc);
        ASSERT_TRUE(host_);
        id_ = sdkv_CreateUi(host_);
        ASSERT_GT(id_, 0);
        ASSERT_EQ(sdkv_RegistIntCallback(&log_, &EventLog::Callback, id_), 0);
    }
    void TearDown() override {
        if (id_ > 0) {
            // Registrations outlive groups: a test leaves none behind.
            sdkv_RegistIntCallback(nullptr, nullptr, id_);
            sdkv_RegistMessage(nullptr, 0, 0, id_);
            EXPECT_EQ(sdkv_DeleteUi(id_), 0);
        }
        CUiGroupIn3::SetResendDelayForTests(0);
        SetDecoderSide(nullptr);
        if (host_) {
            platform::DestroyWindow(host_);
        }
        EXPECT_EQ(BKP_OutstandingBlocks(), blocksAtStart_) << "blocks left out of the pool";
    }

    virtual bool RealDecoder() const { return false; }

    // Takes what waits for this thread: the decoders send their windows (which
    // this thread owns) some messages and wait for them.
    static void Pump() {
        platform::MSG msg;
        for (int i = 0; i < 1000 && platform::PeekMessage(&msg, true); ++i) {
            platform::DispatchMessage(&msg);
        }
    }
    static bool WaitPumping(const std::function<bool()>& pred, milliseconds bound = testsupport::kWaitBound) {
        return testsupport::WaitUntil(
            [&] {
                Pump();
                return pred();
            },
            bound);
    }

    CUiGroupIn3* Group() {
        void* object = nullptr;
        if (TheRegistry().GetItem(id_, &object) != 0) {
            return nullptr;
        }
        TheRegistry().ReleaseItem(id_);
        return static_cast<CUiGroupIn3*>(object);
    }

    // Starts the simulator (verbose) and logs the group in to it; the server id.
    int32_t StartAndLogin(std::vector<std::string> args = {}) {
        args.push_back("-v");
        sim_ = std::make_unique<mediasimtest::Sim>(args);
        const int port = sim_->Port();
        EXPECT_GT(port, 0);
        return LoginTo(port);
    }
    int32_t LoginTo(int port) {
        videosdk_userinfo user = UserFor(id_, port);
        EXPECT_EQ(sdkv_login(&user), 0);
        return user.nServerId;
    }

    int32_t Send(int32_t code, int32_t hostNo, const char* text, int32_t serverId = 0) {
        videosdk_cmd_info cmd{};
        cmd.nCmd = code;
        cmd.nTransNo = hostNo;
        cmd.pText = const_cast<char*>(text);
        cmd.nTextLen = text ? static_cast<int32_t>(std::strlen(text)) : 0;
        cmd.nGroupId = id_;
        cmd.nServerId = serverId;
        cmd.nReplyKind = 3;
        return sdkv_netmsg(&cmd);
    }

    // A running request as the live and playback start leaves it in the history:
    // numbered for the SDK, its text in a pool block. The SDK number.
    int32_t AddTask(int32_t code, int32_t hostNo, const std::string& text, int32_t serverId,
                    CMediaDataHandler* handler, bool saveToFile = false) {
        CmdHistoryEntry e;
        e.cmd.nCmd = code;
        e.cmd.nTransNo = hostNo;
        e.cmd.nGroupId = id_;
        e.cmd.nServerId = serverId;
        e.cmd.nReplyKind = 3;
        TheApp().FixToSdk(&e.cmd);
        e.cmd.pText = pooltext::Copy(text, "UiGroupIn3.sendnetcmd3", "CUiGroupIn3::PrepareLiveVideo", __LINE__);
        e.cmd.nTextLen = static_cast<int32_t>(text.size());
        e.pHandler = handler;
        e.bSaveToFile = saveToFile ? 1 : 0;
        Group()->StoreHistoryEntry(e);
        return e.cmd.nTransNo;
    }
    // Schedules a task's resend after delayMs, as a broken stream or a download
    // restart does.
    void ScheduleResend(int32_t sdkNo, int16_t delayMs) {
        CmdHistoryEntry e;
        std::string text;
        ASSERT_TRUE(Group()->GetHistoryEntry(sdkNo, &e, &text));
        e.cmd.pText = pooltext::Copy(text, "UiGroupIn3.sendnetcmd3", "CUiGroupIn3::PrepareNextTry", __LINE__);
        e.nResendDelay = delayMs;
        e.nFailTick = platform::GetTickCount();
        e.nScheduleTick = e.nFailTick;
        e.nStreamId = -1;
        ASSERT_TRUE(Group()->ReplaceHistoryEntry(e));
    }
    // The media login of a task's stream.
    uint32_t LoginTask(int32_t sdkNo) {
        CmdHistoryEntry e;
        std::string text;
        if (!Group()->GetHistoryEntry(sdkNo, &e, &text)) {
            return 0xFFFFFFFFu;
        }
        e.cmd.pText = text.data();
        e.cmd.nTextLen = static_cast<int32_t>(text.size());
        return Group()->ProcessRealVideoResp(&e.cmd, false);
    }
    // The history entry of the task the host numbered hostNo, by way of its
    // first event (the connection state after its login).
    int32_t TaskOf(int32_t hostNo) {
        CUiGroupIn3* g = Group();
        int32_t found = -1;
        testsupport::WaitUntil([&] {
            videosdk_cmd_info probe{};
            probe.nCmd = 0xF003;
            probe.nTransNo = hostNo;
            probe.nGroupId = id_;
            TheApp().FixToSdk(&probe);
            if (probe.nTransNo != hostNo && g->GetHistoryEntry(probe.nTransNo, nullptr)) {
                found = probe.nTransNo;
                return true;
            }
            return false;
        });
        return found;
    }
    // Waits for the worker to have started the request: its connection state event.
    bool Logined(int32_t hostNo) {
        return testsupport::WaitUntil([&] {
            for (const HostEvent& e : log_.WithCode(0x10000C)) {
                if (e.transNo == hostNo) {
                    return true;
                }
            }
            return false;
        });
    }
    // A data handler that lives as long as the test's group and its streams,
    // which go on feeding it until the group is deleted.
    RecordingHandler& NewHandler(CCallbackInterface* group) {
        handlers_.push_back(std::make_unique<RecordingHandler>(group));
        return *handlers_.back();
    }
    CmdHistoryEntry Entry(int32_t sdkNo) {
        CmdHistoryEntry e;
        Group()->GetHistoryEntry(sdkNo, &e, nullptr);
        return e;
    }

    std::vector<std::unique_ptr<RecordingHandler>> handlers_;  // destroyed after TearDown deleted the group
    RecordingDecoderSide decoder_;
    EventLog log_;
    platform::HWND host_ = nullptr;
    int32_t id_ = -1;
    int64_t blocksAtStart_ = 0;
    std::unique_ptr<mediasimtest::Sim> sim_;
};

}  // namespace sdktest
