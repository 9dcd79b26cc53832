// The script host: a top-level window with controls side by side in it, run by
// JSON lines. Everything happens on the thread that calls Run (the window
// thread): calls, host commands, and every IntDataNotify, written to standard
// output in the order fired.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/ConnectionPoint.h"
#include "automation/Dispatch.h"
#include "automation/InPlaceObject.h"
#include "platform/Types.h"

struct HostOptions {
    int width = 1280;
    int height = 720;
    int controls = 1;
    bool window = false;  // show the host window in a real SDL window
};

class CScriptHost {
public:
    CScriptHost(const HostOptions& options, FILE* out);
    ~CScriptHost();
    CScriptHost(const CScriptHost&) = delete;
    CScriptHost& operator=(const CScriptHost&) = delete;

    // The window and its controls; false with the reason.
    bool Start(std::string* error);
    // Lines from fd until "quit" or the end of the input; the exit status.
    int Run(int inputFd);
    // Asks Run to end (a signal); safe from any thread.
    static void RequestStop();

private:
    class CControlSink final : public automation::IEventSink {
    public:
        CControlSink(CScriptHost* host, int index) : m_pHost(host), m_nIndex(index) {}
        automation::HRESULT Invoke(automation::DISPID dispid, const std::vector<automation::CVariant>& args) override;

    private:
        CScriptHost* m_pHost;
        int m_nIndex;
    };

    struct CHosted {
        automation::CComPtr<automation::IDispatch> dispatch;
        automation::CComPtr<automation::IInPlaceObject> inPlace;
        automation::IConnectionPoint* point = nullptr;
        uint32_t cookie = 0;
        std::unique_ptr<CControlSink> sink;
    };

    struct CEventRecord {
        int control = 0;
        int64_t msgType = 0;
        Json::Value args;
        bool claimed = false;
    };

    void HandleLine(const std::string& line);
    void HandleCall(const Json::Value& id, const Json::Value& line);
    void HandleHost(const Json::Value& id, const Json::Value& line);
    void Screenshot(const Json::Value& id, const Json::Value& args);
    void Resize(const Json::Value& id, const Json::Value& args);
    void Click(const Json::Value& id, const Json::Value& args);
    void Sleep(const Json::Value& id, const Json::Value& args);
    void Wait(const Json::Value& id, const Json::Value& line);

    void OnEvent(int control, automation::DISPID dispid, const std::vector<automation::CVariant>& args);
    void Answer(const Json::Value& id, const Json::Value& result);
    void Fail(const Json::Value& id, const std::string& message);
    void Emit(const std::string& text);

    void Layout();
    platform::Rect ControlRect(int index) const;
    // Handles this thread's messages until pred holds or the deadline passes.
    bool PumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& pred);
    void PumpPending();
    void Shutdown();

    HostOptions m_options;
    FILE* m_out;
    platform::HWND m_hHost = nullptr;
    std::vector<CHosted> m_controls;
    std::deque<CEventRecord> m_events;
    bool m_bQuit = false;
    int m_nExitCode = 0;
    bool m_bPresenter = false;
};
