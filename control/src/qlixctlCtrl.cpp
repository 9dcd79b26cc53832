/*
 * Implements one embeddable video control instance: dispatch methods bound by DISPID, an in-place
 * window, an event connection point and object safety. Creating its window starts the SDK for the
 * first instance, creates the instance's UI group and registers EventCallback with the instance's
 * delivery gate. Script methods log in to a media server, parse their JSON parameters and send
 * commands through SendCommand. Live and remote-file tasks are recorded so StopMediaTask can later
 * rebuild their stop command. SDK threads hand events through the gate to the window thread, which
 * fires IntDataNotify. EndInstance, reached from deactivation, window destruction or the final
 * Release, closes the gate, waits for deliveries, deletes the group and stops the SDK after the
 * last instance.
 */
#include "qlixctlCtrl.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <mutex>
#include <thread>

#include "DeliveryGate.h"
#include "ParJson.h"
#include "SdkvAccess.h"
#include "automation/Variant.h"
#include "blockpool.h"
#include "common/AutoCri.h"
#include "debugscreen.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Surface.h"
#include "platform/TextCodec.h"
#include "platform/Window.h"
#include "qlixctl/qlixctl.h"
#include "qlixctlTypeLib.h"

using namespace automation;
using namespace qlixctl;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNoSuchObject = 0x80060000u;      // also: bad JSON, bad parameter
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kNotFound = 0x80F0000Au;
constexpr uint32_t kRetryNotAdded = 0x80F0000Cu;
constexpr uint32_t kAlreadyPresent = 0x80F00014u;
constexpr uint32_t kBadServer = 0x80F0001Bu;
constexpr uint32_t kNoCallbackTarget = 0x80F00051u;

// These go into nCmd for Netmsg. StopMediaTask stops a task recorded with kCmdRemoteFile through
// kCmdPlayControl, and any other task through kCmdStopLive.
constexpr int32_t kCmdLive = 0xF002;
constexpr int32_t kCmdStopLive = 0xF003;
constexpr int32_t kCmdSearchCalendar = 0xF004;
constexpr int32_t kCmdSearchTimeBar = 0xF006;
constexpr int32_t kCmdRemoteFile = 0xF007;
constexpr int32_t kCmdPlayControl = 0xF008;
constexpr int32_t kCmdLocal = -5;
constexpr int32_t kCmdCloseAllVideo = 0x100004;
constexpr int32_t kCmdCloseAllMedia = 0x100012;

constexpr const char kOrigin[] = "qlixctlCtrl";

// The process-wide instance count and the SDK start and end it decides.
std::mutex g_instanceLock;
// Incremented in OnCreate and decremented in EndInstance, always under g_instanceLock. Going from
// 0 to 1 calls Init, and reaching 0 at the end of EndInstance calls UnInit.
int32_t g_nInstances = 0;

// Copies the text with its NUL into a block-pool allocation and returns null when the pool fails.
// Callers check the result and release it through FreeTaskCopies.
char* PoolCopy(const std::string& text, const char* function, int line) {
    char* block = static_cast<char*>(BKP_CreateMem(int32_t(text.size() + 1), kOrigin, function, line, 0));
    if (block != nullptr) std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

// An absent member (null) never equals a present one, even an empty string. Two absent members are
// equal.
bool SameCopy(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

}  // namespace

// ---------------------------------------------------------------- creation

CqlixctlCtrl* CqlixctlCtrl::Create(CServerModule* module) { return new CqlixctlCtrl(module); }

int32_t CqlixctlCtrl::InstanceCount() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_nInstances;
}

// m_refs starts at 1 for the creator's reference. The module count goes up here, so
// qlixctl_SetSdkvTable refuses from now on. BuildLayoutList already queries the table in use,
// before any window or Init exists.
CqlixctlCtrl::CqlixctlCtrl(CServerModule* module)
    : m_refs(1),
      m_pModule(module),
      m_dispatch(CqlixctlTypeLib::Dispatch()),
      m_events(CqlixctlTypeLib::Events()),
      m_pGate(new CDeliveryGate) {
    if (m_pModule) m_pModule->ObjectCreated();
    BindMethods();
    BuildLayoutList();
}

// Copies are freed under the task lock before the gate is abandoned. The gate may live on until a
// late SDK thread leaves it, and is not touched after Abandon.
CqlixctlCtrl::~CqlixctlCtrl() {
    {
        CAutoCri guard(&m_taskLock);
        for (CTaskRecord& record : m_tasks) FreeTaskCopies(&record);
        m_tasks.clear();
    }
    m_pGate->Abandon();
    if (m_pModule) m_pModule->ObjectDestroyed();
}

// Any non-zero result from GetInfos leaves a fixed default list instead.
void CqlixctlCtrl::BuildLayoutList() {
    // Element 0 gets the count; 63 is only a marker of the room there is.
    int16_t codes[64] = {};
    codes[0] = 63;
    if (Sdkv().GetInfos(1, codes) != 0) {
        m_strLayoutList = L"{\"VIDEOWINDOW\":[1,4,8,9,16]}";
        return;
    }
    // The count comes from the SDK, so it is clamped to the 63 slots after element 0. For example,
    // a reported 70 reads indices 1 to 63 only, and a negative count gives an empty list.
    int count = codes[0];
    if (count < 0) count = 0;
    if (count > 63) count = 63;
    std::wstring text = L"{\"VIDEOWINDOW\":[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) text += L",";
        text += std::to_wstring(codes[i]);
    }
    text += L"]}";
    m_strLayoutList = text;
}

// ---------------------------------------------------------------- IUnknown

HRESULT CqlixctlCtrl::QueryInterface(const CGuid& iid, void** out) {
    // IUnknown, IDispatch and _Dqlixctl all map to the IDispatch pointer, keeping the object's
    // identity. Every successful lookup adds a reference.
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__Dqlixctl) {
        *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IInPlaceObject) {
        *out = static_cast<IInPlaceObject*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IObjectSafety) {
        *out = static_cast<IObjectSafety*>(&m_xObjSafe);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

uint32_t CqlixctlCtrl::AddRef() { return m_refs.Add(); }

uint32_t CqlixctlCtrl::Release() {
    const uint32_t left = m_refs.Drop();
    if (left != 0) return left;
    // Final release: the instance ends here if its window did not end it.
    m_refs.Add();  // anything called back during the end must not release it twice
    EndInstance();
    // EndInstance runs first, so the WM_DESTROY this causes finds the gate closed and does nothing
    // more.
    if (m_hWnd != nullptr) {
        platform::DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    delete this;
    return 0;
}

// ---------------------------------------------------------------- object safety

HRESULT CqlixctlCtrl::XObjSafe::QueryInterface(const CGuid& iid, void** out) {
    // The nested object has no count of its own. Every reference taken through it counts on the
    // owning control.
    return m_pOwner->QueryInterface(iid, out);
}
uint32_t CqlixctlCtrl::XObjSafe::AddRef() { return m_pOwner->AddRef(); }
uint32_t CqlixctlCtrl::XObjSafe::Release() { return m_pOwner->Release(); }

HRESULT CqlixctlCtrl::XObjSafe::GetInterfaceSafetyOptions(const CGuid& iid, uint32_t* supported,
                                                           uint32_t* enabled) {
    // The owner is passed as its IDispatch, so only IIDs that CqlixctlCtrl::QueryInterface knows
    // make the call succeed.
    return CObjectSafetyRules::Get(static_cast<IDispatch*>(m_pOwner), iid, supported, enabled);
}

HRESULT CqlixctlCtrl::XObjSafe::SetInterfaceSafetyOptions(const CGuid& iid, uint32_t optionSetMask,
                                                           uint32_t enabledOptions) {
    return CObjectSafetyRules::Set(static_cast<IDispatch*>(m_pOwner), iid, optionSetMask, enabledOptions);
}

// ---------------------------------------------------------------- IDispatch

HRESULT CqlixctlCtrl::GetTypeInfo(const CTypeInfo** out) {
    if (out == nullptr) return E_POINTER;
    *out = &CqlixctlTypeLib::Dispatch();
    return S_OK;
}

HRESULT CqlixctlCtrl::GetIDsOfNames(std::string_view name, DISPID* out) { return m_dispatch.GetIDsOfNames(name, out); }

HRESULT CqlixctlCtrl::Invoke(DISPID dispid, uint16_t flags, const std::vector<CVariant>& args, CVariant* result,
                             uint32_t* argErr) {
    return m_dispatch.Invoke(dispid, flags, args, result, argErr);
}

void CqlixctlCtrl::BindMethods() {
    using Args = std::vector<CVariant>;
    // Every method result, an SDK or control code, goes back to the script as a VT_UI4 value,
    // while the HRESULT stays S_OK.
    auto code = [](CVariant* result, uint32_t value) {
        *result = CVariant::UI4(value);
        return S_OK;
    };
    using ServerMethod = uint32_t (CqlixctlCtrl::*)(int32_t, const std::wstring&, uint16_t, const std::wstring&);
    // The four arguments are read by position. AsI4, AsBstr and AsUI2 give 0 or an empty string
    // for a variant of another type.
    auto bindServer = [this, code](DISPID id, ServerMethod method) {
        m_dispatch.Bind(id, MemberKind::Method, [this, code, method](const Args& a, CVariant* r) {
            return code(r, (this->*method)(a[0].AsI4(), a[1].AsBstr(), a[2].AsUI2(), a[3].AsBstr()));
        });
    };
    bindServer(DISPID_StartLiveTask, &CqlixctlCtrl::StartLiveTask);
    bindServer(DISPID_StartFilePlay, &CqlixctlCtrl::StartFilePlay);
    bindServer(DISPID_SearchCalendar, &CqlixctlCtrl::SearchCalendar);
    bindServer(DISPID_SearchTimeBar, &CqlixctlCtrl::SearchTimeBar);
    bindServer(DISPID_DownloadFile, &CqlixctlCtrl::DownloadFile);
    m_dispatch.Bind(DISPID_PlayControl, MemberKind::Method, [this, code](const Args& a, CVariant* r) {
        return code(r, PlayControl(a[0].AsI4(), a[1].AsBstr()));
    });
    m_dispatch.Bind(DISPID_StopMediaTask, MemberKind::Method,
                    [this, code](const Args& a, CVariant* r) { return code(r, StopMediaTask(a[0].AsI4())); });
    m_dispatch.Bind(DISPID_OpenSound, MemberKind::Method,
                    [this, code](const Args&, CVariant* r) { return code(r, OpenSound()); });
    m_dispatch.Bind(DISPID_CloseSound, MemberKind::Method,
                    [this, code](const Args&, CVariant* r) { return code(r, CloseSound()); });
    m_dispatch.Bind(DISPID_SetSoundVolume, MemberKind::Method,
                    [this, code](const Args& a, CVariant* r) { return code(r, SetSoundVolume(a[0].AsI4())); });
    m_dispatch.Bind(DISPID_CloseAllMedia, MemberKind::Method,
                    [this, code](const Args& a, CVariant* r) { return code(r, CloseAllMedia(a[0].AsI4())); });
    m_dispatch.Bind(DISPID_WindowSet, MemberKind::Method,
                    [this, code](const Args& a, CVariant* r) { return code(r, WindowSet(a[0].AsBstr())); });
    m_dispatch.Bind(DISPID_ScreenControl, MemberKind::Method, [this, code](const Args& a, CVariant* r) {
        return code(r, ScreenControl(a[0].AsI4(), a[1].AsI4(), a[2].AsBstr()));
    });
    m_dispatch.Bind(DISPID_GetVideoWinLayoutList, MemberKind::Method, [this](const Args&, CVariant* r) {
        *r = CVariant::Bstr(GetVideoWinLayoutList());
        return S_OK;
    });
    // Get and put share one DISPID and are told apart by MemberKind.
    m_dispatch.Bind(DISPID_ocxInformation, MemberKind::PropertyGet, [this](const Args& a, CVariant* r) {
        *r = CVariant::Bstr(GetocxInformation(a[0].AsI4()));
        return S_OK;
    });
    m_dispatch.Bind(DISPID_ocxInformation, MemberKind::PropertyPut, [this](const Args& a, CVariant*) {
        SetocxInformation(a[0].AsI4(), a[1].AsBstr());
        return S_OK;
    });
}

// ---------------------------------------------------------------- connection point

HRESULT CqlixctlCtrl::FindConnectionPoint(const CGuid& iid, IConnectionPoint** out) {
    if (out == nullptr) return E_POINTER;
    // Only the events interface has a connection point.
    if (iid != DIID__DqlixctlEvents) {
        *out = nullptr;
        return CONNECT_E_NOCONNECTION;
    }
    *out = &m_events;
    return S_OK;
}

// ---------------------------------------------------------------- window

HRESULT CqlixctlCtrl::InPlaceActivate(platform::HWND parent, const platform::Rect& rect) {
    // An instance has one life: once ended, its group is gone for good.
    if (m_hWnd != nullptr || m_pGate->IsClosed()) return E_UNEXPECTED;
    platform::WindowDesc desc;
    desc.title = "qlixctl";
    desc.parent = parent;
    desc.rect = rect;
    desc.visible = true;
    desc.proc = [this](platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return WindowProc(hwnd, message, wParam, lParam);
    };
    // m_hWnd is set by WindowProc during WM_CREATE, inside CreateWindow, not from its return
    // value. It is therefore cleared again when creation fails.
    if (platform::CreateWindow(desc) == nullptr) {
        m_hWnd = nullptr;
        return E_FAIL;
    }
    // The first size, as a new window gets it after its creation.
    platform::SendMessage(m_hWnd, platform::WM_SIZE, 0, platform::MAKELONG(rect.width(), rect.height()));
    return S_OK;
}

HRESULT CqlixctlCtrl::InPlaceDeactivate() {
    if (m_hWnd == nullptr) return S_FALSE;
    // The group goes while its dialog is still there; WM_DESTROY then finds
    // the instance ended already.
    EndInstance();
    platform::DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    return S_OK;
}

HRESULT CqlixctlCtrl::SetObjectRects(const platform::Rect& rect) {
    if (m_hWnd == nullptr) return E_UNEXPECTED;
    const platform::Rect before = platform::GetRectInParent(m_hWnd);
    if (!platform::MoveWindow(m_hWnd, rect)) return E_FAIL;
    // Moved without a new size: no WM_SIZE, but the area is drawn again at its new place.
    if (before.width() == rect.width() && before.height() == rect.height()) OnSize();
    return S_OK;
}

HRESULT CqlixctlCtrl::GetWindow(platform::HWND* out) {
    if (out == nullptr) return E_POINTER;
    *out = m_hWnd;
    return m_hWnd ? S_OK : E_FAIL;
}

// The window procedure runs on the window thread, which is also where kMsgDeliver from SDK threads
// arrives.
intptr_t CqlixctlCtrl::WindowProc(platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t) {
    switch (message) {
        case platform::WM_CREATE:
            m_hWnd = hwnd;
            OnCreate();
            return 0;
        case platform::WM_SIZE:
            OnSize();
            return 0;
        case platform::WM_PAINT:
            OnDraw();
            return 0;
        case platform::WM_TIMER:
            return 0;  // the timer of the ninth and later instances has no work
        case platform::WM_DESTROY:
            EndInstance();
            return 0;
        case kMsgDeliver:
            return OnDeliver(wParam);
        default:
            return 0;
    }
}

// Init runs under the instance lock only when the count was 0, so concurrent first creations call
// it once. m_bCounted makes EndInstance undo this instance's count exactly once. The thread id
// lets EndInstance recognise deliveries it is firing itself.
void CqlixctlCtrl::OnCreate() {
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        if (g_nInstances == 0) Sdkv().Init();
        count = ++g_nInstances;
    }
    m_bCounted = true;
    m_nWindowThread = platform::GetCurrentThreadId();
    // The gate gets its window before the callback is registered, so the first delivery already
    // has a target.
    m_pGate->SetWindow(m_hWnd);
    // Instances beyond kMaxDrawnInstances stop drawing their placeholder and get an idle timer
    // instead.
    if (count > kMaxDrawnInstances) {
        m_bManyInstances = true;
        platform::SetTimer(m_hWnd, kManyInstancesTimer, 1000);
    }
    // Drawn before the group's video area covers it.
    OnDraw();
    // The group id is also the "no group" marker: EndInstance sets it to -1, and OnSize then skips
    // the SDK.
    m_nGroupId = Sdkv().CreateUi(m_hWnd);
    // The gate, not the control, is the user pointer. A thread calling back after the control is
    // gone reaches only the gate, which refuses it.
    Sdkv().RegistIntCallback(m_pGate, &CqlixctlCtrl::EventCallback, m_nGroupId);
}

void CqlixctlCtrl::OnSize() {
    OnDraw();
    if (m_nGroupId == -1) return;  // no group (ended, or never had one): nothing to fit
    Sdkv().WindowMsg(m_nGroupId, nullptr, 0);
    // The colour message goes only to a visible child window. Its value is the tick count with the
    // top byte forced to 0xFF.
    if (platform::IsWindowVisible(m_hWnd) && platform::GetParent(m_hWnd) != nullptr) {
        char text[160];
        const int n = std::snprintf(
            text, sizeof text,
            "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":%u}]}}",
            platform::GetTickCount() | 0xFF000000u);
        Sdkv().WindowMsg(m_nGroupId, text, n);
    }
}

void CqlixctlCtrl::OnDraw() {
    // The text is centred. For example, a client area 200 pixels wide with text measuring 72
    // starts the text at x = 64.
    if (m_bManyInstances || m_hWnd == nullptr) return;
    const platform::Rect client = platform::GetClientRect(m_hWnd);
    platform::WindowFillRect(m_hWnd, client, platform::RGB(255, 255, 255));
    platform::FontSpec font;
    font.pixelHeight = 16;
    static const char kText[] = "Video Ocx";
    const int width = platform::MeasureText(kText, font);
    platform::WindowDrawText(m_hWnd, (client.width() - width) / 2, (client.height() - font.pixelHeight) / 2, kText,
                             font, platform::RGB(0, 0, 0));
}

// ---------------------------------------------------------------- events

int32_t CqlixctlCtrl::EventCallback(void* user, void* delivery) {
    // Enter and Leave bracket the send, so EndInstance sees this delivery in InProgress. Leave may
    // free the gate if the control abandoned it meanwhile, so the gate is not touched after it.
    CDeliveryGate* gate = static_cast<CDeliveryGate*>(user);
    if (gate == nullptr || !gate->Enter()) return 0;
    // Synchronous: the SDK's thread waits until the window thread has fired it.
    const intptr_t result =
        platform::SendMessage(gate->Window(), kMsgDeliver, reinterpret_cast<uintptr_t>(delivery), 0);
    gate->Leave();
    return static_cast<int32_t>(result);
}

intptr_t CqlixctlCtrl::OnDeliver(uintptr_t wParam) {
    const videosdk_delivery* pair = reinterpret_cast<const videosdk_delivery*>(wParam);
    // Only reply kinds 3 and 4 are fired. The code passes through int32_t so its sign carries over
    // into intptr_t and back in EventCallback.
    if (pair == nullptr || pair->pEvent == nullptr) return intptr_t(int32_t(kNoCallbackTarget));
    const videosdk_event_info& event = *pair->pEvent;
    if (event.nReplyKind != 3 && event.nReplyKind != 4) return intptr_t(int32_t(kNoCallbackTarget));

    // The script's copy of the text lives until the event has been fired.
    wchar_t* wide = nullptr;
    // If the pool allocation fails, the event is still fired with an empty text.
    if (event.pText != nullptr) {
        const std::wstring converted = platform::Utf8ToWide(event.pText);
        wide = static_cast<wchar_t*>(
            BKP_CreateMem(int32_t((converted.size() + 1) * sizeof(wchar_t)), "stdafx", "charp2BSTRP", __LINE__, 0));
        if (wide != nullptr) std::wmemcpy(wide, converted.c_str(), converted.size() + 1);
    }
    // An unknown server id leaves the default entry, so the event carries an empty address and
    // port 0.
    CLoginEntry server;
    {
        CAutoCri guard(&m_loginLock);
        const auto it = m_logins.find(event.nServerId);
        if (it != m_logins.end()) server = it->second;
    }
    // The depth counts the fires running on this thread, including nested ones. EndInstance reads
    // it to avoid waiting for its own caller.
    ++m_nDeliveryDepth;
    try {
        m_events.Fire(DISPID_IntDataNotify,
                      {CVariant::I4(event.nCode), CVariant::I4(event.nTransNo), CVariant::I4(event.nReplyKind),
                       CVariant::Bstr(server.address), CVariant::UI2(server.port),
                       CVariant::Bstr(wide ? std::wstring(wide) : std::wstring()), CVariant::I4(event.nTextLen)});
    } catch (const std::exception& e) {
        // The exception text is cut to 127 characters before logging. The depth is restored and
        // the text copy freed either way.
        std::wstring line = L"fire event failed:" + platform::Utf8ToWide(e.what()).substr(0, 127) + L"\n";
        platform::OutputDebugStringW(line.c_str());
    } catch (...) {
        platform::OutputDebugStringW(L"fire event failed:unknown exception\n");
    }
    --m_nDeliveryDepth;
    if (wide != nullptr) BKP_DeleteMem(wide, "stdafx", "ClearBstrBuf", __LINE__);
    return 0;
}

void CqlixctlCtrl::EndInstance() {
    // Close succeeds only once, so later calls return here. An instance whose window never got
    // WM_CREATE returns here too, but its gate is now closed for good.
    if (!m_pGate->Close() || !m_bCounted) return;
    // A null function unregisters the gate, so the SDK starts no new deliveries for this group.
    Sdkv().RegistIntCallback(m_pGate, nullptr, m_nGroupId);
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        --g_nInstances;
    }
    // Deliveries under way wait for the window thread: their sent messages are
    // handled while it waits, at most 100 steps of 20 ms. Those this thread is
    // firing itself (the instance ended from its own event handler) cannot end
    // before it returns, so they are not waited for.
    const int32_t own = platform::GetCurrentThreadId() == m_nWindowThread ? m_nDeliveryDepth : 0;
    for (int step = 0; step < 100; ++step) {
        platform::MSG msg;
        platform::PeekMessage(&msg, false);
        if (m_pGate->InProgress() <= own) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sdkv().DeleteUi(m_nGroupId);
    m_nGroupId = -1;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        // UnInit runs only if no other instance was counted by this time, including one created
        // during the wait.
        if (g_nInstances == 0) Sdkv().UnInit();
    }
    m_bCounted = false;
    if (m_bManyInstances && m_hWnd != nullptr) platform::KillTimer(m_hWnd, kManyInstancesTimer);
}

// ---------------------------------------------------------------- login and tasks

uint32_t CqlixctlCtrl::LoginServer(const std::wstring& serverIp, uint16_t serverPort, int32_t* serverId) {
    const std::string narrow = Narrow(serverIp);
    if (serverIp.size() <= 6 || serverPort == 0) {
        char line[160];
        std::snprintf(line, sizeof line, "media server info error, ip=%.100s, port=%d.\n", narrow.c_str(),
                      int(serverPort));
        dbgsm_outmsgA(line);
        return kBadServer;
    }
    {
        CAutoCri guard(&m_loginLock);
        for (const auto& [id, entry] : m_logins) {
            if (entry.address == serverIp && entry.port == serverPort) {
                *serverId = id;
                return kAlreadyPresent;
            }
        }
    }
    videosdk_userinfo user;
    std::memset(&user, 0, sizeof user);
    // An address too long for the buffer plus its NUL is not copied, and the zeroed field goes to
    // the SDK.
    if (narrow.size() < sizeof user.szServerIp) std::memcpy(user.szServerIp, narrow.c_str(), narrow.size() + 1);
    user.nServerPort = serverPort;
    std::memcpy(user.szClientKey, "~korbelin~", sizeof user.szClientKey);
    user.nGroupId = m_nGroupId;
    const uint32_t result = static_cast<uint32_t>(Sdkv().Login(&user));
    // The SDK's "already connected" names the connection too; keep it, so its
    // events carry the server's address.
    if (result == kOk || (result == kAlreadyPresent && user.nServerId > 0)) {
        CAutoCri guard(&m_loginLock);
        m_logins[user.nServerId] = CLoginEntry{serverIp, serverPort, 0};
        *serverId = user.nServerId;
    }
    return result;
}

// Only parses; the method name and message are kept as they are. On failure, root is left
// unchanged.
uint32_t CqlixctlCtrl::TryAddVehiclePar(const std::wstring& parEx, Json::Value* root) {
    if (!parjson::ParseObject(Narrow(parEx), root)) {
        dbgsm_outmsgW(L"TryAddVehiclePar() in ocx 3 ansy cmd string failed.\n");
        return kNoSuchObject;
    }
    return kOk;
}

// A request marked RETRY = 1 is never recorded. Missing integer members count as 0. Two tasks are
// duplicates when the vehicle, channel, plate colour and both string members (presence included)
// agree; the transaction number plays no part.
uint32_t CqlixctlCtrl::TryAddATask(int32_t transNo, uint32_t command, const Json::Value& par) {
    if (parjson::Int32Member(par, "RETRY", 0) == 1) return kRetryNotAdded;
    CTaskRecord record;
    record.vehicleId = parjson::Int32Member(par, "VEHICLEID", 0);
    record.channel = parjson::Int32Member(par, "CHANNEL", 0);
    record.plateColor = parjson::Int32Member(par, "PLATECOLOR", 0);
    record.command = command;
    record.transNo = transNo;
    std::string licence;
    std::string deviceNo;
    const bool hasLicence = parjson::StringMember(par, "VEHICLELICENSE", &licence);
    const bool hasDevice = parjson::StringMember(par, "DEVICENO", &deviceNo);

    CAutoCri guard(&m_taskLock);
    for (const CTaskRecord& t : m_tasks) {
        if (t.vehicleId == record.vehicleId && t.channel == record.channel && t.plateColor == record.plateColor &&
            SameCopy(t.licence, hasLicence ? licence.c_str() : nullptr) &&
            SameCopy(t.deviceNo, hasDevice ? deviceNo.c_str() : nullptr)) {
            return kAlreadyPresent;
        }
    }
    if (hasLicence) record.licence = PoolCopy(licence, "CqlixctlCtrl::TryAddATask", __LINE__);
    if (hasDevice) record.deviceNo = PoolCopy(deviceNo, "CqlixctlCtrl::TryAddATask", __LINE__);
    // If either copy failed, the other is freed too, so no partial record is kept.
    if ((hasLicence && !record.licence) || (hasDevice && !record.deviceNo)) {
        FreeTaskCopies(&record);
        return kNoMemory;
    }
    // From here the vector owns the two pool copies.
    m_tasks.push_back(record);
    return kOk;
}

// Takes the first task with that transaction number. Ownership of its copies passes to the caller,
// who must call FreeTaskCopies.
bool CqlixctlCtrl::TakeTask(int32_t transNo, CTaskRecord* out) {
    CAutoCri guard(&m_taskLock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (it->transNo == transNo) {
            *out = *it;
            m_tasks.erase(it);
            return true;
        }
    }
    return false;
}

// Clearing the pointers makes a second call on the same record do nothing.
void CqlixctlCtrl::FreeTaskCopies(CTaskRecord* record) {
    if (record->licence) BKP_DeleteMem(record->licence, kOrigin, "CqlixctlCtrl::FreeTaskCopies", __LINE__);
    if (record->deviceNo) BKP_DeleteMem(record->deviceNo, kOrigin, "CqlixctlCtrl::FreeTaskCopies", __LINE__);
    record->licence = nullptr;
    record->deviceNo = nullptr;
}

int32_t CqlixctlCtrl::DeliveriesInProgress() { return m_pGate->InProgress(); }

size_t CqlixctlCtrl::TaskCount() {
    CAutoCri guard(&m_taskLock);
    return m_tasks.size();
}

size_t CqlixctlCtrl::LoginCount() {
    CAutoCri guard(&m_loginLock);
    return m_logins.size();
}

// The block holds the text, a NUL and extraBytes of zero padding; nTextLen counts the text only.
// For example, 10 characters with 64 extra give a 75-byte block and nTextLen 10. The block is
// freed as soon as Netmsg returns.
uint32_t CqlixctlCtrl::SendCommand(int32_t command, int32_t transNo, const std::string& text, int32_t serverId,
                                   const char* method, int32_t extraBytes) {
    const int32_t size = int32_t(text.size()) + 1 + extraBytes;
    char* block = static_cast<char*>(BKP_CreateMem(size, kOrigin, method, __LINE__, 0));
    if (block == nullptr) return kNoMemory;
    std::memset(block, 0, size_t(size));
    std::memcpy(block, text.data(), text.size());
    videosdk_cmd_info cmd{};
    cmd.nCmd = command;
    cmd.nTransNo = transNo;
    cmd.pText = block;
    cmd.nTextLen = int32_t(text.size());
    cmd.nGroupId = m_nGroupId;
    cmd.nServerId = serverId;
    cmd.nSource = 0;
    cmd.nReplyKind = 3;
    const uint32_t result = static_cast<uint32_t>(Sdkv().Netmsg(&cmd));
    BKP_DeleteMem(block, kOrigin, method, __LINE__);
    return result;
}

uint32_t CqlixctlCtrl::SendMediaTask(int32_t command, int32_t transNo, const Json::Value& par, int32_t serverId,
                                     const char* method) {
    // A task is recorded only after the SDK accepted the command. Whether it was recorded (new,
    // duplicate, retry or out of memory) does not change the result.
    const uint32_t result = SendCommand(command, transNo, parjson::Write(par), serverId, method);
    if (result == kOk) TryAddATask(transNo, uint32_t(command), par);
    return result;
}

// Either a fresh login or an already known one lets the call go on to parsing. Any other login
// result is returned unchanged.
uint32_t CqlixctlCtrl::ServerCall(const std::wstring& serverIp, uint16_t serverPort, const std::wstring& parEx,
                                  int32_t* serverId, Json::Value* root) {
    *serverId = 0;
    const uint32_t login = LoginServer(serverIp, serverPort, serverId);
    if (login != kOk && login != kAlreadyPresent) return login;
    return TryAddVehiclePar(parEx, root);
}

// ---------------------------------------------------------------- methods

uint32_t CqlixctlCtrl::StartLiveTask(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                                     const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::StartLiveTask";
    int32_t serverId = 0;
    Json::Value par;
    const uint32_t result = ServerCall(serverIp, serverPort, parEx, &serverId, &par);
    if (result != kOk) return result;
    return SendMediaTask(kCmdLive, transNo, par, serverId, kMethod);
}

uint32_t CqlixctlCtrl::StartFilePlay(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                                     const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::StartFilePlay";
    int32_t serverId = 0;
    Json::Value par;
    const uint32_t result = ServerCall(serverIp, serverPort, parEx, &serverId, &par);
    if (result != kOk) return result;
    if (parjson::Int32Member(par, "MULPLAY", 0) == 1 && parjson::Int32Member(par, "CHANNEL", 0) == 0) {
        return kNoSuchObject;  // several channels in step, but no channel named
    }
    // A VIDEOTYPE from the script is kept here, while DownloadFile always sends 2.
    if (!parjson::HasMember(par, "VIDEOTYPE")) par["VIDEOTYPE"] = 0;
    return SendMediaTask(kCmdRemoteFile, transNo, par, serverId, kMethod);
}

uint32_t CqlixctlCtrl::DownloadFile(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                                    const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::DownloadFile";
    int32_t serverId = 0;
    Json::Value par;
    const uint32_t result = ServerCall(serverIp, serverPort, parEx, &serverId, &par);
    if (result != kOk) return result;
    par["VIDEOTYPE"] = 2;
    return SendMediaTask(kCmdRemoteFile, transNo, par, serverId, kMethod);
}

uint32_t CqlixctlCtrl::SearchCalendar(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                                      const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::SearchCalendar";
    int32_t serverId = 0;
    Json::Value par;
    const uint32_t result = ServerCall(serverIp, serverPort, parEx, &serverId, &par);
    if (result != kOk) return result;
    // Searches are sent but never recorded, so StopMediaTask cannot find them.
    return SendCommand(kCmdSearchCalendar, transNo, parjson::Write(par), serverId, kMethod);
}

uint32_t CqlixctlCtrl::SearchTimeBar(int32_t transNo, const std::wstring& serverIp, uint16_t serverPort,
                                     const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::SearchTimeBar";
    int32_t serverId = 0;
    Json::Value par;
    const uint32_t result = ServerCall(serverIp, serverPort, parEx, &serverId, &par);
    if (result != kOk) return result;
    return SendCommand(kCmdSearchTimeBar, transNo, parjson::Write(par), serverId, kMethod);
}

uint32_t CqlixctlCtrl::PlayControl(int32_t transNo, const std::wstring& parEx) {
    static const char kMethod[] = "CqlixctlCtrl::PlayControl";
    Json::Value par;
    const uint32_t result = TryAddVehiclePar(parEx, &par);
    if (result != kOk) return result;
    // Any other CTRLFLAG leaves the task recorded. Play control commands go out with server id 0.
    if (parjson::Int32Member(par, "CTRLFLAG", 0) == 2) {
        // The playback ends: the control forgets it before the stop goes out.
        CTaskRecord record;
        if (TakeTask(transNo, &record)) FreeTaskCopies(&record);
    }
    return SendCommand(kCmdPlayControl, transNo, parjson::Write(par), 0, kMethod);
}

uint32_t CqlixctlCtrl::StopMediaTask(int32_t transNo) {
    static const char kMethod[] = "CqlixctlCtrl::StopMediaTask";
    CTaskRecord record;
    // The stop command is rebuilt from the stored fields. For example, a live task for vehicle 5,
    // channel 2 sends kCmdStopLive with {"CHANNEL":2,"PLATECOLOR":0,"VEHICLEID":5}.
    if (!TakeTask(transNo, &record)) return kNotFound;
    Json::Value par(Json::objectValue);
    par["VEHICLEID"] = record.vehicleId;
    par["CHANNEL"] = record.channel;
    par["PLATECOLOR"] = record.plateColor;
    if (record.licence) par["VEHICLELICENSE"] = record.licence;
    if (record.deviceNo) par["DEVICENO"] = record.deviceNo;
    int32_t command = kCmdStopLive;
    // Tasks from StartFilePlay and DownloadFile were recorded as kCmdRemoteFile. They end with a
    // play control carrying CTRLFLAG 2.
    if (record.command == uint32_t(kCmdRemoteFile)) {
        command = kCmdPlayControl;
        par["CTRLFLAG"] = 2;
    }
    const uint32_t result = SendCommand(command, transNo, parjson::Write(par), 0, kMethod);
    // The task is already removed, so its copies are freed whatever the SDK answered.
    FreeTaskCopies(&record);
    return result;
}

uint32_t CqlixctlCtrl::OpenSound() {
    return SendCommand(kCmdLocal, 0, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", 0, "CqlixctlCtrl::OpenSound");
}

uint32_t CqlixctlCtrl::CloseSound() {
    return SendCommand(kCmdLocal, 0, "{\"LOCALFUNCTION\":\"CLOSELIVESOUND\"}", 0, "CqlixctlCtrl::CloseSound");
}

uint32_t CqlixctlCtrl::SetSoundVolume(int32_t volume) {
    // Only the upper bound is checked here; the value goes into the JSON text as given.
    if (volume > 100) return kNoSuchObject;
    char text[64];
    std::snprintf(text, sizeof text, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":%d}", volume);
    return SendCommand(kCmdLocal, 0, text, 0, "CqlixctlCtrl::SetSoundVolume");
}

uint32_t CqlixctlCtrl::CloseAllMedia(int32_t opeDirect) {
    // 1 closes all media; any other value closes all video. Both send an empty text.
    return SendCommand(opeDirect == 1 ? kCmdCloseAllMedia : kCmdCloseAllVideo, 0, "", 0,
                       "CqlixctlCtrl::CloseAllMedia");
}

uint32_t CqlixctlCtrl::WindowSet(const std::wstring& cmdStr) {
    const std::string text = Narrow(cmdStr);
    // The group id is -1 once the instance has ended.
    return static_cast<uint32_t>(Sdkv().WindowMsg(m_nGroupId, text.c_str(), int32_t(text.size())));
}

uint32_t CqlixctlCtrl::ScreenControl(int32_t transNo, int32_t msgType, const std::wstring& parEx) {
    // Screen commands get 64 zero bytes after the text in the block.
    return SendCommand(msgType, transNo, Narrow(parEx), 0, "CqlixctlCtrl::ScreenControl", 64);
}

std::wstring CqlixctlCtrl::GetVideoWinLayoutList() { return m_strLayoutList; }

std::wstring CqlixctlCtrl::GetocxInformation(int32_t infoType) {
    // Type 1 is answered from the list cached at construction, without asking the SDK.
    if (infoType == 1) return m_strLayoutList;
    constexpr int32_t kSize = 1024;
    char* block = static_cast<char*>(BKP_CreateMem(kSize, kOrigin, "CqlixctlCtrl::GetocxInformation", __LINE__, 0));
    if (block == nullptr) return std::wstring();
    std::memset(block, 0, kSize);
    std::wstring text;
    if (Sdkv().GetInfos(infoType, block) == 0) {
        block[kSize - 1] = '\0';  // the SDK does not know the size: never read past it
        text = platform::Utf8ToWide(block);
    }
    BKP_DeleteMem(block, kOrigin, "CqlixctlCtrl::GetocxInformation", __LINE__);
    return text;
}

void CqlixctlCtrl::SetocxInformation(int32_t infoType, const std::wstring& value) {
    const std::string text = Narrow(value);
    // The narrowed text and the current group id are passed; SetInfos' result is not returned to
    // the script.
    Sdkv().SetInfos(infoType, text.c_str(), m_nGroupId);
}
