// A host window on the test thread with controls in it, bound to the fake SDK.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeSdk.h"
#include "SdkvAccess.h"
#include "automation/ConnectionPoint.h"
#include "blockpool.h"
#include "platform/TextCodec.h"
#include "platform/Window.h"
#include "qlixctl/qlixctl.h"
#include "qlixctlCtrl.h"
#include "testsupport/Wait.h"

namespace ctltest {

using automation::CVariant;
using automation::DISPID;
using automation::HRESULT;

// Records every event with the platform thread it arrived on.
class RecordingSink : public automation::IEventSink {
public:
    // One delivered event: its DISPID, the arguments as received, and the thread that called
    // Invoke, so tests can check which thread events arrive on.
    struct Event {
        DISPID dispid = 0;
        std::vector<CVariant> args;
        platform::ThreadId thread = 0;
    };

    // Records the event under the lock, then runs onEvent and may throw, both after the lock is
    // released, so a handler that calls Events() or Count() does not lock lock_ twice.
    HRESULT Invoke(DISPID dispid, const std::vector<CVariant>& args) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(Event{dispid, args, platform::GetCurrentThreadId()});
        }
        if (onEvent) onEvent(args);
        // A non-empty throwText makes the sink throw after the event is recorded, so tests can see
        // how the control reacts to a sink that fails.
        if (!throwText.empty()) throw std::runtime_error(throwText);
        return automation::S_OK;
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_.size();
    }

    std::function<void(const std::vector<CVariant>&)> onEvent;
    std::string throwText;

private:
    mutable std::mutex lock_;
    std::vector<Event> events_;
};

inline std::wstring W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

class ControlTest : public ::testing::Test {
protected:
    // The table forwards to FakeSdk::Current(), which is fake_ because fake_ is constructed with
    // the fixture. The pool's outstanding block count is sampled before any control exists, so
    // TearDown can compare against it.
    void SetUp() override {
        table_ = FakeSdk::Table();
        ASSERT_TRUE(SetSdkv(&table_));
        blocksAtStart_ = BKP_OutstandingBlocks();
        platform::WindowDesc desc;
        desc.title = "test host";
        desc.rect = platform::Rect{0, 0, 800, 600};
        host_ = platform::CreateWindow(desc);
        ASSERT_NE(host_, nullptr);
    }

    void TearDown() override {
        // Each control is deactivated before it is released; the reference released here is the
        // one Create returned.
        for (CqlixctlCtrl* c : controls_) {
            c->InPlaceDeactivate();
            c->Release();
        }
        controls_.clear();
        platform::DestroyWindow(host_);
        // After all releases, no control instance may remain, and every pool block taken during
        // the test must be back.
        EXPECT_EQ(CqlixctlCtrl::InstanceCount(), 0);
        EXPECT_EQ(BKP_OutstandingBlocks(), blocksAtStart_) << "blocks left out of the pool";
        // Unbinds the table last, once every control that could call the SDK is gone.
        SetSdkv(nullptr);
    }

    // A control in the host window, released by the fixture.
    CqlixctlCtrl* NewControl(platform::Rect rect = platform::Rect{0, 0, 800, 600}, bool activate = true) {
        CqlixctlCtrl* c = CqlixctlCtrl::Create(nullptr);
        // Stored before activation, so TearDown releases the control even when InPlaceActivate
        // fails.
        controls_.push_back(c);
        if (activate) {
            EXPECT_EQ(c->InPlaceActivate(host_, rect), automation::S_OK);
        }
        return c;
    }

    // Ends and releases a control before the fixture would.
    void DropControl(CqlixctlCtrl* c) {
        // Removed from controls_ first, so TearDown does not release it a second time.
        for (auto it = controls_.begin(); it != controls_.end(); ++it) {
            if (*it == c) {
                controls_.erase(it);
                break;
            }
        }
        c->InPlaceDeactivate();
        c->Release();
    }

    uint32_t Advise(CqlixctlCtrl* c, RecordingSink* sink) {
        automation::IConnectionPoint* point = nullptr;
        // Connects the sink through the control's connection point for the events interface; the
        // returned cookie is what Unadvise needs later.
        EXPECT_EQ(c->FindConnectionPoint(qlixctl::DIID__DqlixctlEvents, &point), automation::S_OK);
        uint32_t cookie = 0;
        EXPECT_EQ(point->Advise(sink, &cookie), automation::S_OK);
        return cookie;
    }

    // Handles this thread's messages until pred holds or the bound passes.
    static bool PumpUntil(const std::function<bool()>& pred,
                          std::chrono::milliseconds bound = testsupport::kWaitBound) {
        const auto deadline = testsupport::Clock::now() + bound;
        for (;;) {
            platform::MSG msg;
            while (platform::PeekMessage(&msg, true)) platform::DispatchMessage(&msg);
            // Queued messages are dispatched before pred is checked, so events posted to this
            // thread are delivered first; the short WaitMessage between rounds keeps the loop from
            // spinning.
            if (pred()) return true;
            if (testsupport::Clock::now() >= deadline) return false;
            platform::WaitMessage(5);
        }
    }

    // Calls a member by name through IDispatch.
    HRESULT Call(CqlixctlCtrl* c, const std::string& name, std::vector<CVariant> args, CVariant* result,
                 uint16_t flags = automation::DISPATCH_METHOD, uint32_t* argErr = nullptr) {
        DISPID id = 0;
        // Resolves the name first, so an unknown name returns the GetIDsOfNames error without
        // calling Invoke; argErr falls back to a local when the caller passes none.
        const HRESULT hr = c->GetIDsOfNames(name, &id);
        if (automation::Failed(hr)) return hr;
        uint32_t err = 0;
        return c->Invoke(id, flags, args, result, argErr ? argErr : &err);
    }

    FakeSdk fake_;
    CSdkvTable table_;
    platform::HWND host_ = nullptr;
    std::vector<CqlixctlCtrl*> controls_;
    int64_t blocksAtStart_ = 0;
};

}  // namespace ctltest
