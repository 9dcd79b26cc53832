// Events to the host: the group's rules by source, the SDK's own reports, and
// delivery to the callback and the window message.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "GroupFixture.h"
#include "JsonText.h"
#include "wndgrid.h"

using namespace sdktest;
using namespace platform;

namespace {

// PumpCmdMessage returns this when the callback throws and the registered window is gone, as the
// delivery case table shows.
constexpr int32_t kNotDelivered = static_cast<int32_t>(0x80F00051u);

// A window of the calling thread that records the window messages of events.
struct MessageWindow {
    // Each message's fields and text are copied, so they remain readable after the event that sent
    // them is gone.
    struct Got {
        uint32_t message = 0;
        uintptr_t wParam = 0;
        uint32_t dataType = 0;
        int32_t code = 0;
        int32_t transNo = 0;
        std::string text;
    };
    MessageWindow() {
        WindowDesc desc;
        desc.title = "events";
        // The proc runs on the window's thread and returns 0 for messages below WM_USER. Other
        // messages carry a videosdk_delivery pointer in lParam.
        desc.proc = [this](HWND, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
            if (message < WM_USER) {
                return 0;
            }
            const auto* pair = reinterpret_cast<const videosdk_delivery*>(lParam);
            Got g;
            g.message = message;
            g.wParam = wParam;
            g.dataType = pair->nDataType;
            g.code = pair->pEvent->nCode;
            g.transNo = pair->pEvent->nTransNo;
            // The text is copied by nTextLen, and is empty when pText is null.
            g.text.assign(pair->pEvent->pText ? pair->pEvent->pText : "",
                          static_cast<size_t>(pair->pEvent->nTextLen));
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back(g);
            // The returned value is set by the test. In the delivery cases, 0 counts as the window
            // taking the event.
            return result;
        };
        // The window belongs to the constructing thread, which must pump to receive messages.
        hwnd = CreateWindow(desc);
    }
    ~MessageWindow() { DestroyWindow(hwnd); }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    // Pumps the calling thread's messages until n messages came, within the bound.
    bool PumpUntil(size_t n) {
        // Each round waits briefly for a message so that queued sends can be handled, then checks
        // the count.
        return testsupport::WaitUntil([&] {
            WaitMessage(1);
            return Count() >= n;
        });
    }
    HWND hwnd = nullptr;
    intptr_t result = 0;
    std::mutex mutex;
    std::vector<Got> got;
};

// These three callbacks give the delivery cases a callback that returns 0, one that returns 7, and
// one that throws.
int32_t Returns0(void*, void*) { return 0; }
int32_t Returns7(void*, void*) { return 7; }
int32_t Throws(void*, void*) { throw std::runtime_error("host failure"); }

class Events : public GroupTest {};

}  // namespace

TEST_F(Events, AnswerCodesAreRaisedAndNumbersMappedBack) {
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0xF00A;
    cmd.nTransNo = 33;
    cmd.nGroupId = id_;
    // FixToSdk replaces host number 33 with an SDK number and records the mapping. Every event
    // below uses that number and must arrive back as 33.
    TheApp().FixToSdk(&cmd);
    const int32_t sdkNo = cmd.nTransNo;
    // Codes 0xF000–0xF00B and 2–11 are raised by 0x200000, for example 11 becomes 0x20000B. Codes
    // 0xEFFF, 0xF00C, 1, 12 and 0x100007 stay as they are.
    const struct {
        int32_t code;
        int32_t delivered;
    } cases[] = {
        {0xEFFF, 0xEFFF}, {0xF000, 0x20F000}, {0xF002, 0x20F002}, {0xF00B, 0x20F00B}, {0xF00C, 0xF00C},
        {1, 1},           {2, 0x200002},      {11, 0x20000B},     {12, 12},           {0x100007, 0x100007},
    };
    for (const auto& c : cases) {
        log_.Clear();
        const videosdk_cmd_info r = Record(id_, 1, c.code, sdkNo, nullptr, 5);
        // PumpCmdMessage passes the value 9 and data type 0x1234 through unchanged, and returns 0
        // because the fixture's callback took the event.
        EXPECT_EQ(Group()->PumpCmdMessage(&r, nullptr, 9, 0x1234), 0u);
        const auto got = log_.All();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, c.delivered) << c.code;
        EXPECT_EQ(got[0].transNo, 33);
        EXPECT_EQ(got[0].textLen, 0);
        EXPECT_EQ(got[0].value, 9);
        EXPECT_EQ(got[0].dataType, 0x1234u);
        EXPECT_EQ(got[0].replyKind, 5);
        EXPECT_EQ(got[0].serverId, 4);
    }
}

TEST_F(Events, EachSourceFollowsItsRule) {
    const char* state2 = "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":2,\"TIME\":5}}";
    const char* state0 = "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":0}}";
    // Each case gives an event's source, code, reply kind and text, and whether it reaches the
    // host and with which code, value and data type.
    const struct {
        int32_t source;
        int32_t code;
        int32_t replyKind;
        const char* text;
        bool delivered;
        int32_t deliveredCode;
        int32_t value;
        uint32_t dataType;
        const char* why;
    } cases[] = {
        {1, 0xF00B, 3, "{}", true, 0x20F00B, 0, SDKV_DATA_SERVER, "a server answer"},
        {1, 0xF00A, 0, "{}", false, 0, 0, 0, "reply kind 0 is not for the host"},
        {1, 0xF00A, 4, "{}", false, 0, 0, 0, "only reply kind 3 from the media library"},
        {2, 7, 3, "{}", true, 0x200007, 0, SDKV_DATA_SERVER, "source 2 as the server's"},
        {3, 0x10000B, 0, "{}", true, 0x10000B, 3, SDKV_DATA_LOCAL, "the decoder side, whatever the reply kind"},
        {3, 0x100017, 3, "{}", true, 0x100017, 3, SDKV_DATA_LOCAL, "another decoder-side event"},
        {7, 0x100017, 3, "{}", true, 0x100017, 0, 0, "an unknown source with reply kind 3"},
        {3, 0x10000A, 3, "not json", false, 0, 0, 0, "a download state that is not JSON is dropped"},
        {3, 0x10000A, 3, state2, true, 0x10000A, 3, SDKV_DATA_LOCAL, "download progress"},
        {3, 0x10000A, 3, state0, true, 0x10000A, 3, SDKV_DATA_LOCAL, "a failed download, not restarted"},
        {3, 0x10000A, 3, "{\"CMDTYPE\":\"X\"}", true, 0x10000A, 3, SDKV_DATA_LOCAL, "no DOWNLOADSTATE member"},
    };
    // The log is cleared for each case, so exactly one or zero events is expected. A delivered
    // text must arrive unchanged.
    for (const auto& c : cases) {
        log_.Clear();
        videosdk_cmd_info r = Record(id_, c.source, c.code, 1234, c.text, c.replyKind);
        Group()->Event(&r);
        const auto got = log_.All();
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.why;
        if (c.delivered) {
            EXPECT_EQ(got[0].code, c.deliveredCode) << c.why;
            EXPECT_EQ(got[0].value, c.value) << c.why;
            EXPECT_EQ(got[0].dataType, c.dataType) << c.why;
            EXPECT_EQ(got[0].text, c.text) << c.why;
        }
    }
}

TEST_F(Events, DownloadStatesActOnTheirTask) {
    // This handler belongs to no group. It only receives the decoder notifications and the close.
    RecordingHandler& handler = NewHandler(nullptr);
    const int32_t task = AddTask(0xF007, 61, "{\"CHANNEL\":1,\"VEHICLEID\":2}", 1, &handler);

    // The end of a section goes to the stream's decoder, not to the host.
    videosdk_cmd_info r = Record(id_, 3, 0x10000A, task, "{\"DOWNLOADSTATE\":{\"STATE\":3}}");
    Group()->Event(&r);
    EXPECT_TRUE(log_.All().empty());
    ASSERT_EQ(handler.Notifications().size(), 1u);
    // The end of a section reaches the decoder as the pair (23, 2), and the task stays in the
    // history.
    EXPECT_EQ(handler.Notifications()[0], (std::pair<int32_t, int64_t>{23, 2}));
    EXPECT_TRUE(Group()->GetHistoryEntry(task, nullptr));

    // Success ends the task with its decoder.
    r = Record(id_, 3, 0x10000A, task, "{\"DOWNLOADSTATE\":{\"STATE\":1}}");
    Group()->Event(&r);
    const auto got = log_.All();
    ASSERT_EQ(got.size(), 1u);
    // The success report reaches the host with the host's number 61. The task and its decoder are
    // then gone.
    EXPECT_EQ(got[0].transNo, 61);
    EXPECT_FALSE(Group()->GetHistoryEntry(task, nullptr));
    EXPECT_EQ(decoder_.Closed(), std::vector<CMediaDataHandler*>{&handler});
}

TEST_F(Events, WindowEventsGetTheServerIdAndSoundFollowsTheSelection) {
    // The task is registered under server id 7, which the rewritten texts below gain as SERVERID.
    const int32_t task = AddTask(0xF002, 62, "{\"CHANNEL\":1,\"VEHICLEID\":2}", 7, nullptr);
    const std::string closeText =
        "{\"CLOSERVIDEO\":{\"TRANSNO\":" + std::to_string(task) + ",\"VIDEOWHANDLE\":5},\"CMDTYPE\":\"CLOSERVIDEO\"}";
    const struct {
        int32_t code;
        int32_t transNo;
        std::string text;
        std::string delivered;
    } cases[] = {
        {0x100007, task, closeText,
         "{\"CLOSERVIDEO\":{\"SERVERID\":7,\"TRANSNO\":" + std::to_string(task) +
             ",\"VIDEOWHANDLE\":5},\"CMDTYPE\":\"CLOSERVIDEO\"}\n"},
        {0x10000E, task, "{\"CAPTURESTATE\":1}", "{\"CAPTURESTATE\":1,\"CLOSERVIDEO\":{\"SERVERID\":7}}\n"},
        {0x100007, 999, closeText, closeText},  // no such task: as it came
        {0x100007, task, "not json", "not json"},
    };
    for (const auto& c : cases) {
        log_.Clear();
        videosdk_cmd_info r = Record(id_, 3, c.code, c.transNo, c.text.c_str());
        Group()->Event(&r);
        const auto got = log_.All();
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0].text, c.delivered);
        // Only the known task's number is mapped back to the host's 62. The unknown 999 passes as
        // it came.
        EXPECT_EQ(got[0].transNo, c.transNo == task ? 62 : c.transNo);
        EXPECT_EQ(got[0].dataType, SDKV_DATA_LOCAL);
    }

    // A click on another window of the video area: the host hears of it and
    // the group's sound goes to that window.
    int32_t windows[64] = {};
    // The layout fills the handles of the video area's windows. The click below goes to the third
    // one.
    WGM_GetLayout(Group()->WindowManager(), windows, 64);
    ASSERT_NE(windows[2], 0);
    log_.Clear();
    // SendMessage runs the click on this thread before it returns. The selection report is then
    // awaited in the log.
    SendMessage(reinterpret_cast<HWND>(static_cast<uintptr_t>(windows[2])), WM_LBUTTONDOWN, 0, MAKELONG(5, 5));
    const auto selected = log_.Wait(0x100008);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->text,
              "{\"VIDEOWINSELCHANGE\":{\"VIDEOWHANDLE\":" + std::to_string(windows[2]) + "}}\n");
    EXPECT_EQ(decoder_.SoundWindows(), std::vector<int32_t>{windows[2]});
}

TEST_F(Events, TheResultOfADeliveryFollowsItsTargets) {
    // The fixture's log callback is removed so that each case controls the callback alone. It is
    // restored at the end.
    ASSERT_EQ(sdkv_RegistIntCallback(nullptr, nullptr, id_), 0);
    MessageWindow live;
    MessageWindow gone;
    // The gone window is destroyed at once, so its handle names no window when registered.
    DestroyWindow(gone.hwnd);
    const struct {
        SDKV_EVENT_CALLBACK callback;
        HWND window;
        intptr_t windowResult;
        int32_t result;
        const char* why;
    } cases[] = {
        {&Returns0, nullptr, 0, 0, "taken by the callback"},
        {&Returns7, nullptr, 0, 0, "no window message registered counts as taken"},
        {&Returns7, live.hwnd, 9, 7, "neither took it: the callback's answer"},
        {&Returns7, live.hwnd, 0, 0, "the window took it"},
        {&Throws, gone.hwnd, 0, kNotDelivered, "a throwing callback and a window that is gone"},
        {&Throws, live.hwnd, 0, 0, "a throwing callback does not keep the window from it"},
        {nullptr, gone.hwnd, 0, 0, "no callback registered counts as taken"},
    };
    // Each case registers its callback and window, pumps one event, and unregisters both. The live
    // window's count then shows whether it received the message.
    for (const auto& c : cases) {
        if (c.callback) {
            ASSERT_EQ(sdkv_RegistIntCallback(nullptr, c.callback, id_), 0);
        }
        if (c.window) {
            ASSERT_EQ(sdkv_RegistMessage(c.window, WM_USER + 1, 77, id_), 0);
        }
        // The live window's answer is set before each pump, so the window-taken and not-taken
        // cases differ only in this value.
        live.result = c.windowResult;
        const size_t before = live.Count();
        const videosdk_cmd_info r = Record(id_, 1, 0xF00A, 5, "{}");
        // In the case where neither took the event, the result is the callback's 7. A throwing
        // callback counts as taken when the live window takes the event.
        EXPECT_EQ(static_cast<int32_t>(Group()->PumpCmdMessage(&r, r.pText, 0, SDKV_DATA_SERVER)), c.result)
            << c.why;
        EXPECT_EQ(live.Count(), before + (c.window == live.hwnd ? 1 : 0)) << c.why;
        if (c.callback) {
            sdkv_RegistIntCallback(nullptr, nullptr, id_);
        }
        if (c.window) {
            sdkv_RegistMessage(nullptr, 0, 0, id_);
        }
    }
    ASSERT_EQ(sdkv_RegistIntCallback(&log_, &EventLog::Callback, id_), 0);
}

TEST_F(Events, TheWindowMessageTargetGetsTheDeliveryPairFromAnyThread) {
    MessageWindow window;
    ASSERT_EQ(sdkv_RegistMessage(window.hwnd, WM_USER + 5, 77, id_), 0);
    // Events carrying this task's SDK number must reach the window with the host's 63.
    const int32_t task = AddTask(0xF002, 63, "{\"CHANNEL\":1}", 1, nullptr);
    auto produce = [&](int32_t code) {
        // The producer copies task and code, so each thread keeps its own values. The test thread
        // pumps the window meanwhile.
        return std::thread([this, task, code] {
            videosdk_cmd_info r = Record(id_, 1, code, task, "{\"X\":1}");
            Group()->Event(&r);
        });
    };
    std::thread producer = produce(0xF002);
    ASSERT_TRUE(window.PumpUntil(1));
    producer.join();
    {
        // The lock is held while reading, because the window proc writes got under the same mutex.
        std::lock_guard<std::mutex> lock(window.mutex);
        const MessageWindow::Got& g = window.got[0];
        EXPECT_EQ(g.message, WM_USER + 5);
        EXPECT_EQ(g.wParam, 77u);
        EXPECT_EQ(g.dataType, SDKV_DATA_SERVER);
        EXPECT_EQ(g.code, 0x20F002);
        EXPECT_EQ(g.transNo, 63);
        EXPECT_EQ(g.text, "{\"X\":1}");
    }
    EXPECT_EQ(log_.WithCode(0x20F002).size(), 1u) << "the callback got it too";

    // Registered for another group only: the lowest-numbered registration gets it.
    ASSERT_EQ(sdkv_RegistMessage(nullptr, 0, 0, id_), 0);
    // Only a registration for id_ + 1000 remains, and it still receives this group's event.
    ASSERT_EQ(sdkv_RegistMessage(window.hwnd, WM_USER + 6, 78, id_ + 1000), 0);
    producer = produce(0xF003);
    ASSERT_TRUE(window.PumpUntil(2));
    producer.join();
    EXPECT_EQ(window.got[1].message, WM_USER + 6);
    EXPECT_EQ(window.got[1].code, 0x20F003);

    // The window's thread unregisters while an event may be waiting for it to
    // take the message: the registration must not wait for that event.
    log_.Clear();
    std::atomic<bool> done{false};
    producer = std::thread([&] {
        videosdk_cmd_info r = Record(id_, 1, 0xF004, task, "{\"X\":1}");
        Group()->Event(&r);
        done = true;
    });
    // The callback has already logged the event, so the producer has reached the window message.
    ASSERT_TRUE(log_.Wait(0x20F004)) << "the producer is past the callback, at the window message";
    EXPECT_EQ(sdkv_RegistMessage(nullptr, 0, 0, id_ + 1000), 0);
    // This thread pumps after unregistering, so a message the producer is waiting on can still be
    // taken and the producer can finish.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        WaitMessage(1);
        return done.load();
    }));
    producer.join();
    // The third message may or may not have been taken before the registration ended, so the count
    // is bounded from above only.
    EXPECT_LE(window.Count(), 3u);
}

TEST_F(Events, AnEventTextOfAnyLengthIsDeliveredWhole) {
    MessageWindow window;
    ASSERT_EQ(sdkv_RegistMessage(window.hwnd, WM_USER + 2, 0, id_), 0);
    // The text is just over 100 KiB of payload wrapped in JSON.
    const std::string big = "{\"DATA\":\"" + std::string(100 * 1024, 'a') + "\"}";
    videosdk_cmd_info r = Record(id_, 1, 0xF00A, 8, big.c_str());
    r.nTextLen = 12;  // a producer's short length does not cut the text
    Group()->Event(&r);
    auto got = log_.WithCode(0x20F00A);
    ASSERT_EQ(got.size(), 1u);
    // The delivered length is the whole text's length, not the record's 12.
    EXPECT_EQ(got[0].textLen, static_cast<int32_t>(big.size()));
    EXPECT_EQ(got[0].text, big);
    ASSERT_EQ(window.Count(), 1u);
    EXPECT_EQ(window.got[0].text, big);

    // Rewritten with the server id, still whole.
    const int32_t task = AddTask(0xF002, 64, "{\"CHANNEL\":1}", 3, nullptr);
    // This close text has no SERVERID. The rewrite adds server id 3 from the task and keeps the
    // long DATA intact.
    const std::string close = "{\"CLOSERVIDEO\":{\"DATA\":\"" + std::string(100 * 1024, 'b') + "\"}}";
    r = Record(id_, 3, 0x100007, task, close.c_str());
    Group()->Event(&r);
    got = log_.WithCode(0x100007);
    ASSERT_EQ(got.size(), 1u);
    Json::Value parsed;
    ASSERT_TRUE(jsontext::Parse(got[0].text.c_str(), &parsed));
    EXPECT_EQ(parsed["CLOSERVIDEO"]["DATA"].asString().size(), 100u * 1024u);
    EXPECT_EQ(parsed["CLOSERVIDEO"]["SERVERID"].asInt(), 3);
    // The reported length follows the rewritten text, not the original.
    EXPECT_EQ(got[0].textLen, static_cast<int32_t>(got[0].text.size()));
}

TEST_F(Events, ClosingTheLiveVideosReportsEachLiveTask) {
    // The report keeps CHANNEL, DEVICEID and VEHICLEID and adds TRANSNO. The unknown member X is
    // left out.
    const int32_t a = AddTask(0xF002, 71, "{\"CHANNEL\":2,\"DEVICEID\":\"D1\",\"VEHICLEID\":5,\"X\":1}", 6, nullptr);
    const int32_t b = AddTask(0xF002, 72, "{\"CHANNEL\":3,\"VEHICLEID\":5}", 6, nullptr);
    // A playback task gets no close report.
    AddTask(0xF007, 73, "{\"CHANNEL\":4,\"VEHICLEID\":5}", 6, nullptr);
    ASSERT_EQ(Send(0x100004, 74, nullptr), 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.WithCode(0x100007).size() >= 2; }));
    auto got = log_.WithCode(0x100007);
    ASSERT_EQ(got.size(), 2u) << "none for the playback";
    // The two reports may arrive in either order, so they are sorted by host number before
    // comparing.
    if (got[0].transNo != 71) {
        std::swap(got[0], got[1]);
    }
    EXPECT_EQ(got[0].transNo, 71);
    EXPECT_EQ(got[0].text, "{\"CLOSERVIDEO\":{\"CHANNEL\":2,\"DEVICEID\":\"D1\",\"TRANSNO\":" + std::to_string(a) +
                               ",\"VEHICLEID\":5},\"CMDTYPE\":\"CLOSERVIDEO\"}\n");
    EXPECT_EQ(got[1].transNo, 72);
    EXPECT_EQ(got[1].text, "{\"CLOSERVIDEO\":{\"CHANNEL\":3,\"TRANSNO\":" + std::to_string(b) +
                               ",\"VEHICLEID\":5},\"CMDTYPE\":\"CLOSERVIDEO\"}\n");
    for (const HostEvent& e : got) {
        // Each report carries reply kind 4, value 3, the tasks' server id 6, and local data type.
        EXPECT_EQ(e.replyKind, 4);
        EXPECT_EQ(e.value, 3);
        EXPECT_EQ(e.serverId, 6);
        EXPECT_EQ(e.dataType, SDKV_DATA_LOCAL);
    }
    // The tasks remain in the history, for the host to close.
    EXPECT_EQ(Group()->HistoryCount(), 3) << "the host closes them";
}

TEST_F(Events, AGroupIsDeletedWhileItsWorkerWaitsForTheHostsWindow) {
    MessageWindow window;
    ASSERT_EQ(sdkv_RegistMessage(window.hwnd, WM_USER + 3, 0, id_), 0);
    AddTask(0xF002, 75, "{\"CHANNEL\":2,\"VEHICLEID\":5}", 6, nullptr);
    // The worker sends the close report to this thread's window and waits for
    // this thread to take it; this thread deletes the group meanwhile.
    ASSERT_EQ(Send(0x100004, 76, nullptr), 0);
    // The callback runs before the window message, so seeing the report in the log means the
    // worker is now waiting at the window.
    ASSERT_TRUE(log_.Wait(0x100007)) << "the worker is at the window message";
    const int32_t id = id_;
    id_ = -1;
    EXPECT_EQ(sdkv_DeleteUi(id), 0);
    EXPECT_EQ(window.Count(), 1u) << "taken while the deletion waited for the worker";
    // The registrations are cleared for the deleted id, and their results are ignored.
    sdkv_RegistMessage(nullptr, 0, 0, id);
    sdkv_RegistIntCallback(nullptr, nullptr, id);
}
