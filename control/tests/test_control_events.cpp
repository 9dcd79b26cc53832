// SDK events to IntDataNotify: moved to the window thread with a synchronous
// message, refused unless their reply kind is 3 or 4, and safe against the
// control ending while they are on their way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "ControlFixture.h"
#include "platform/DebugSink.h"

using namespace automation;
using namespace ctltest;

namespace {

// The status a refused delivery returns; the cast keeps the unsigned literal's bit pattern in a
// signed int32_t, so it can be compared with Fire's result.
constexpr int32_t kRefused = static_cast<int32_t>(0x80F00051u);

// Builds an event with every other field zeroed; a null text gives a length of 0, so tests can
// also send events that carry no text.
videosdk_event_info Event(int32_t code, int32_t trans, const char* text, int32_t replyKind, int32_t serverId) {
    videosdk_event_info e{};
    e.nCode = code;
    e.nTransNo = trans;
    e.pText = text;
    e.nTextLen = text ? int32_t(std::strlen(text)) : 0;
    e.nValue = 3;
    e.nReplyKind = replyKind;
    e.nServerId = serverId;
    return e;
}

}  // namespace

class ControlEvents : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        ctrl_ = NewControl();
        // The sink must be connected before any event fires, or its count would stay at zero.
        Advise(ctrl_, &sink_);
        // Server 1 of the control: 127.0.0.1:6605.
        ASSERT_EQ(ctrl_->StartLiveTask(7, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1}"), 0u);
    }

    // Fires from an SDK thread while this (the window) thread pumps.
    int32_t FireFromThread(const videosdk_event_info& event, uint32_t dataType = SDKV_DATA_LOCAL) {
        // Fire blocks on the SDK thread until the window thread handles the synchronous message,
        // so this thread has to pump; done is atomic because the two threads share it.
        std::atomic<bool> done{false};
        // Written by the SDK thread and read only after join, which orders the two accesses.
        int32_t result = 0;
        std::thread sdk([&] {
            result = fake_.Fire(ctrl_->GroupId(), dataType, event);
            done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
        // Joining before returning keeps the lambda's references to this frame from outliving it.
        sdk.join();
        return result;
    }

    RecordingSink sink_;
    // Tests that drop the control themselves set this to nullptr.
    CqlixctlCtrl* ctrl_ = nullptr;
};

// Kinds 0, 1, 2, 5 and -1 cover both sides of the accepted pair and a negative value.
TEST_F(ControlEvents, ReplyKindsThreeAndFourAreFiredOnTheWindowThreadOthersRefused) {
    const char text[] = "{\"CMDTYPE\":\"CTSSTATE\"}\n";
    for (int32_t kind : {0, 1, 2, 3, 4, 5, -1}) {
        const size_t before = sink_.Count();
        const int32_t result = FireFromThread(Event(0x10000C, 7, text, kind, 1));
        if (kind == 3 || kind == 4) {
            EXPECT_EQ(result, 0) << kind;
            ASSERT_EQ(sink_.Count(), before + 1) << kind;
            const RecordingSink::Event e = sink_.Events().back();
            EXPECT_EQ(e.dispid, 1);
            // The test thread is the one pumping, so it is the window thread.
            EXPECT_EQ(e.thread, platform::GetCurrentThreadId()) << "fired on the window thread";
            // The arguments are code, transaction, reply kind, address, port, text and byte
            // length; the text here is 23 bytes, since sizeof counts the terminator.
            EXPECT_EQ(e.args, (std::vector<CVariant>{CVariant::I4(0x10000C), CVariant::I4(7), CVariant::I4(kind),
                                                      CVariant::Bstr(L"127.0.0.1"), CVariant::UI2(6605),
                                                      CVariant::Bstr(W(text)), CVariant::I4(int32_t(sizeof text - 1))}));
        } else {
            EXPECT_EQ(result, kRefused) << kind;
            EXPECT_EQ(sink_.Count(), before) << kind;
        }
    }
}

TEST_F(ControlEvents, TheTextAndServerOfAnEventAsTheScriptSeesThem) {
    struct Case {
        const char* text;
        int32_t serverId;
        std::wstring wide;
        std::wstring address;
        uint16_t port;
    } cases[] = {
        {"{\"A\":1}\n", 1, L"{\"A\":1}\n", L"127.0.0.1", 6605},
        {"{\"PLATE\":\"\xE4\xBA\xAC" "A1\"}", 1, L"{\"PLATE\":\"\u4EAC" L"A1\"}", L"127.0.0.1", 6605},
        {nullptr, 1, L"", L"127.0.0.1", 6605},
        {"{}", 9, L"{}", L"", 0},  // a server the control never logged in to
        {"{}", 0, L"{}", L"", 0},
    };
    for (const Case& k : cases) {
        // Server deliveries are accepted as well as local ones.
        EXPECT_EQ(FireFromThread(Event(0x20F002, 3, k.text, 3, k.serverId), SDKV_DATA_SERVER), 0);
        const std::vector<CVariant> args = sink_.Events().back().args;
        // The text reaches the script as wide characters: the UTF-8 case becomes 15 characters.
        EXPECT_EQ(args[5], CVariant::Bstr(k.wide));
        // The length stays the byte count: the UTF-8 case gives 17, a null text gives 0.
        EXPECT_EQ(args[6], CVariant::I4(k.text ? int32_t(std::strlen(k.text)) : 0));
        // Server 1 maps to the logged-in address; servers 9 and 0 give an empty address and port
        // 0.
        EXPECT_EQ(args[3], CVariant::Bstr(k.address));
        EXPECT_EQ(args[4], CVariant::UI2(k.port));
    }
    // Events fired in the order the SDK delivered them.
    for (int i = 0; i < 5; ++i) FireFromThread(Event(0x100008, i, "{}", 3, 0));
    const auto events = sink_.Events();
    // args[1] holds the transaction number, counted from the end of the recorded list.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(events[events.size() - 5 + size_t(i)].args[1], CVariant::I4(i));
}

TEST_F(ControlEvents, ASinkThatThrowsIsReportedAndTheDeliveryStillSucceeds) {
    // Collects the debug output while it lives.
    platform::DebugCapture debug;
    sink_.throwText = "boom";
    EXPECT_EQ(FireFromThread(Event(0x10000B, 1, "{}", 3, 1)), 0);
    EXPECT_TRUE(debug.contains("fire event failed:boom\n")) << debug.text();
    sink_.throwText = std::string(300, 'x');
    EXPECT_EQ(FireFromThread(Event(0x10000B, 1, "{}", 3, 1)), 0);
    // 300 characters are cut so the message holds only the first 127.
    EXPECT_TRUE(debug.contains("fire event failed:" + std::string(127, 'x') + "\n")) << "cut to 127 characters";
    // Both deliveries are counted although the sink threw each time.
    EXPECT_EQ(sink_.Count(), 2u);
}

TEST_F(ControlEvents, AnEndedControlTakesNoMoreEvents) {
    // The user pointer and callback the control registered for its group.
    const auto [user, callback] = fake_.LastRegistration();
    ASSERT_NE(callback, nullptr);
    const int32_t group = ctrl_->GroupId();
    ASSERT_EQ(ctrl_->InPlaceDeactivate(), S_OK);
    EXPECT_FALSE(fake_.HasCallback(group)) << "the callback was taken back";
    // A late delivery from a thread that looked the callback up before that.
    const videosdk_event_info e = Event(0x10000C, 7, "{}", 3, 1);
    // Built by hand to call the callback just as the SDK would.
    videosdk_delivery pair{SDKV_DATA_LOCAL, &e};
    // A late delivery returns 0, not kRefused, even though it fires nothing.
    EXPECT_EQ(callback(user, &pair), 0);
    EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(ControlEvents, AControlDestroyedWhileAnEventIsDeliveredWaitsForIt) {
    const int32_t group = ctrl_->GroupId();
    // Note puts "fired" into the fake's call log so its place against Unregist and DeleteUi can be
    // checked.
    sink_.onEvent = [&](const std::vector<CVariant>&) { fake_.Note("fired"); };
    std::atomic<bool> done{false};
    int32_t result = -1;
    std::thread sdk([&] {
        result = fake_.Fire(group, SDKV_DATA_LOCAL, Event(0x10000C, 7, "{}", 3, 1));
        done = true;
    });
    // The SDK thread is inside the control, waiting for this thread.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ctrl_->DeliveriesInProgress() == 1; }));
    DropControl(ctrl_);
    ctrl_ = nullptr;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); }));
    sdk.join();
    EXPECT_EQ(result, 0);
    const auto calls = fake_.Calls();
    // Gives the index of the first match, or calls.size() when absent; the next assertion guards
    // the comparisons for that case.
    const auto at = [&](const std::string& what) { return std::find(calls.begin(), calls.end(), what) - calls.begin(); };
    const std::string g = std::to_string(group);
    ASSERT_LT(at("fired"), std::ptrdiff_t(calls.size()));
    // The drop takes the callback back first, lets the pending delivery finish, then deletes the
    // group.
    EXPECT_LT(at("Unregist " + g), at("fired"));
    EXPECT_LT(at("fired"), at("DeleteUi " + g)) << "the group goes after the delivery under way";
}

TEST_F(ControlEvents, AControlEndedFromItsOwnEventHandlerDoesNotWaitForThatEvent) {
    const int32_t group = ctrl_->GroupId();
    sink_.onEvent = [&](const std::vector<CVariant>&) { ctrl_->InPlaceDeactivate(); };
    const auto start = testsupport::Clock::now();
    EXPECT_EQ(FireFromThread(Event(0x10000C, 7, "{}", 3, 1)), 0);
    // Well under the two-second limit of the next test: the control does not wait for the delivery
    // it is inside.
    EXPECT_LT(testsupport::MsSince(start), 1500);
    EXPECT_EQ(fake_.Count("DeleteUi " + std::to_string(group)), 1);
    // The window is gone once the handler returns.
    EXPECT_EQ(ctrl_->Window(), nullptr);
    EXPECT_EQ(sink_.Count(), 1u);
}

TEST_F(ControlEvents, ADeliveryThatCannotFinishHoldsTheGroupAtMostTwoSeconds) {
    const int32_t group = ctrl_->GroupId();
    sink_.onEvent = [&](const std::vector<CVariant>&) { fake_.Note("fired"); };
    // The window thread (this one) is busy and pumps nothing while the host's
    // last reference goes on another thread.
    std::atomic<bool> delivered{false};
    int32_t result = -1;
    std::thread sdk([&] {
        result = fake_.Fire(group, SDKV_DATA_LOCAL, Event(0x10000C, 7, "{}", 3, 1));
        delivered = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ctrl_->DeliveriesInProgress() == 1; }));
    // Takes the instance out of the fixture's list so the only release left is the one on the host
    // thread.
    CqlixctlCtrl* c = ctrl_;
    controls_.clear();
    ctrl_ = nullptr;
    const auto start = testsupport::Clock::now();
    std::atomic<bool> released{false};
    std::thread host([&] {
        // The release ends the control and waits on the delivery the window thread cannot run.
        c->Release();
        released = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake_.Count("DeleteUi " + std::to_string(group)) == 1; }));
    const int64_t waited = testsupport::MsSince(start);
    // The group is deleted only after the wait of about two seconds runs out; 5000 ms is a loose
    // upper bound.
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 5000);
    // The event is still stuck, since nothing pumped.
    EXPECT_FALSE(delivered.load());
    // Now the window thread pumps again: the event and the window's end come through.
    EXPECT_TRUE(PumpUntil([&] { return released.load() && delivered.load(); }));
    host.join();
    sdk.join();
    EXPECT_EQ(result, 0);
    // The last instance ended, so the SDK was ended once.
    EXPECT_EQ(fake_.Count("UnInit"), 1);
}
