// The video control: one instance per video area of the host. Each instance
// owns one user-interface group of the SDK, turns script calls with JSON
// parameter texts into SDK commands, logs in to media servers on demand,
// remembers which vehicle channel each transaction started, and raises every
// SDK event as IntDataNotify on its window thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "automation/ConnectionPoint.h"
#include "automation/Dispatch.h"
#include "automation/DispatchTable.h"
#include "automation/InPlaceObject.h"
#include "automation/ObjectSafety.h"
#include "automation/ServerModule.h"
#include "common/CriticalSect.h"
#include "platform/Types.h"
#include "sdkv.h"

class CDeliveryGate;

class CqlixctlCtrl final : public automation::IDispatch,
                           public automation::IInPlaceObject,
                           public automation::IConnectionPointContainer {
public:
    // The message that carries an SDK event to the window thread (wParam: the
    // address of the delivery pair).
    static constexpr uint32_t kMsgDeliver = 1125;
    // The timer of the ninth and later instances.
    static constexpr uintptr_t kManyInstancesTimer = 1;
    static constexpr int32_t kMaxDrawnInstances = 8;

    // A new instance with one reference; module counts live objects (may be null).
    static CqlixctlCtrl* Create(automation::CServerModule* module);
    // Instances that have a window and a group.
    static int32_t InstanceCount();

    // ---- IUnknown
    automation::HRESULT QueryInterface(const automation::CGuid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // ---- IDispatch (_Dqlixctl)
    automation::HRESULT GetTypeInfo(const automation::CTypeInfo** out) override;
    automation::HRESULT GetIDsOfNames(std::string_view name, automation::DISPID* out) override;
    automation::HRESULT Invoke(automation::DISPID dispid, uint16_t flags, const std::vector<automation::CVariant>& args,
                               automation::CVariant* result, uint32_t* argErr) override;

    // ---- IInPlaceObject
    automation::HRESULT InPlaceActivate(platform::HWND parent, const platform::Rect& rect) override;
    automation::HRESULT InPlaceDeactivate() override;
    automation::HRESULT SetObjectRects(const platform::Rect& rect) override;
    automation::HRESULT GetWindow(platform::HWND* out) override;

    // ---- IConnectionPointContainer (_DqlixctlEvents)
    automation::HRESULT FindConnectionPoint(const automation::CGuid& iid, automation::IConnectionPoint** out) override;

    // ---- _Dqlixctl methods (codes of the SDK family; 0 is success)
    uint32_t StartLiveTask(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                           const std::wstring& parEx);
    uint32_t StartFilePlay(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                           const std::wstring& parEx);
    uint32_t PlayControl(int32_t transNo, const std::wstring& parEx);
    uint32_t StopMediaTask(int32_t transNo);
    uint32_t OpenSound();
    uint32_t CloseSound();
    uint32_t SetSoundVolume(int32_t volume);
    uint32_t CloseAllMedia(int32_t opeDirect);
    uint32_t SearchCalendar(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                            const std::wstring& parEx);
    uint32_t SearchTimeBar(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                           const std::wstring& parEx);
    uint32_t WindowSet(const std::wstring& cmdStr);
    uint32_t ScreenControl(int32_t transNo, int32_t msgType, const std::wstring& parEx);
    std::wstring GetVideoWinLayoutList();
    uint32_t DownloadFile(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                          const std::wstring& parEx);
    std::wstring GetocxInformation(int32_t infoType);
    void SetocxInformation(int32_t infoType, const std::wstring& value);

    // ---- state, for hosts and tests
    int32_t GroupId() const { return m_nGroupId; }
    bool ManyInstances() const { return m_bManyInstances; }
    size_t TaskCount();
    size_t LoginCount();
    platform::HWND Window() const { return m_hWnd; }
    int32_t DeliveriesInProgress();

    // The event callback given to the SDK (user: the control's delivery gate).
    static int32_t EventCallback(void* user, void* delivery);

private:
    // IObjectSafety answers through a nested object that shares the control's
    // identity and reference count.
    class XObjSafe final : public automation::IObjectSafety {
    public:
        explicit XObjSafe(CqlixctlCtrl* owner) : m_pOwner(owner) {}
        automation::HRESULT QueryInterface(const automation::CGuid& iid, void** out) override;
        uint32_t AddRef() override;
        uint32_t Release() override;
        automation::HRESULT GetInterfaceSafetyOptions(const automation::CGuid& iid, uint32_t* supported,
                                                      uint32_t* enabled) override;
        automation::HRESULT SetInterfaceSafetyOptions(const automation::CGuid& iid, uint32_t optionSetMask,
                                                      uint32_t enabledOptions) override;

    private:
        CqlixctlCtrl* m_pOwner;
    };

    struct CLoginEntry {
        std::wstring address;
        uint16_t port = 0;
        uint16_t reserved = 0;
    };

    struct CTaskRecord {
        int32_t vehicleId = 0;
        int32_t channel = 0;
        int32_t plateColor = 0;
        char* licence = nullptr;   // pool copy or null
        char* deviceNo = nullptr;  // pool copy or null
        uint32_t command = 0;
        int32_t transNo = 0;
    };

    explicit CqlixctlCtrl(automation::CServerModule* module);
    ~CqlixctlCtrl();

    void BindMethods();
    intptr_t WindowProc(platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnCreate();
    void OnSize();
    void OnDraw();
    intptr_t OnDeliver(uintptr_t wParam);
    // Instance end: once; waits for deliveries under way, then deletes the group.
    void EndInstance();

    uint32_t LoginServer(const std::wstring& serverIp, uint16_t serverPort, int32_t* serverId);
    uint32_t TryAddVehiclePar(const std::wstring& parEx, Json::Value* root);
    uint32_t TryAddATask(int32_t transNo, uint32_t command, const Json::Value& par);
    // Takes the record of transNo out of the task table; false when there is none.
    bool TakeTask(int32_t transNo, CTaskRecord* out);
    static void FreeTaskCopies(CTaskRecord* record);
    // One command record to sdkv_netmsg, its text in a pool copy extraBytes larger.
    uint32_t SendCommand(int32_t command, int32_t transNo, const std::string& text, int32_t serverId,
                         const char* method, int32_t extraBytes = 0);
    // A live or file request; once the SDK has taken it, the task is kept for StopMediaTask.
    uint32_t SendMediaTask(int32_t command, int32_t transNo, const Json::Value& par, int32_t serverId,
                           const char* method);
    // The login, then the parameters, for the methods that go to a server.
    uint32_t ServerCall(const std::wstring& serverIp, uint16_t serverPort, const std::wstring& parEx,
                        int32_t* serverId, Json::Value* root);
    void BuildLayoutList();

    automation::CRefCount m_refs;
    automation::CServerModule* m_pModule;
    XObjSafe m_xObjSafe{this};
    automation::CDispatchTable m_dispatch;
    automation::CConnectionPoint m_events;

    int32_t m_nGroupId = -1;
    // First lock: the login table.
    CCriticalSect m_loginLock;
    std::map<int32_t, CLoginEntry> m_logins;
    // Second lock: the task table.
    CCriticalSect m_taskLock;
    std::vector<CTaskRecord> m_tasks;
    // Third lock, deliveries under way and the closing flag.
    CDeliveryGate* m_pGate;
    bool m_bManyInstances = false;
    bool m_bCounted = false;  // this instance is in the instance count
    // Deliveries being fired on the window thread right now: an instance ended
    // from inside its own event handler does not wait for those.
    int32_t m_nDeliveryDepth = 0;
    platform::ThreadId m_nWindowThread = 0;
    std::wstring m_strLayoutList;
    platform::HWND m_hWnd = nullptr;
};
