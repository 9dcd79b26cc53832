#include "UiGroupIn3.h"

#include "DlgMainPreview.h"
#include "JsonText.h"
#include "SdkCodes.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"
#include "wndgrid.h"

CUiGroupIn3::CUiGroupIn3() = default;

CUiGroupIn3::~CUiGroupIn3() { Close(); }

bool CUiGroupIn3::Open(int32_t groupId, platform::HWND parent) {
    m_nGroupId = groupId;
    m_nId = groupId;
    m_hParent = parent;
    m_pDialog = std::make_unique<CDlgMainPreview>(groupId, this);
    if (!m_pDialog->Create(parent)) {
        m_pDialog.reset();
        return false;
    }
    m_pDialogRef = m_pDialog.get();
    platform::ShowWindow(m_pDialog->Handle(), true);
    m_bDialogPresent = 1;
    m_pDialog->FitToParent();
    return true;
}

void CUiGroupIn3::Close() {
    if (m_pDialog) {
        platform::HWND dialog = m_pDialog->Handle();
        if (dialog && platform::IsWindow(dialog)) {
            platform::SendMessage(dialog, platform::WM_CLOSE, 0, 0);
            platform::DestroyWindow(dialog);
        }
        m_pDialog.reset();
        m_pDialogRef = nullptr;
        m_bDialogPresent = 0;
    }
    StopThread();
}

uint32_t CUiGroupIn3::Netmsg(const videosdk_cmd_info* cmd) {
    if (!cmd) {
        return sdkcode::kNoSuchObject;
    }
    // Commands reach the media and decoder libraries once the command path is wired to them.
    return sdkcode::kNotAvailable;
}

int32_t CUiGroupIn3::WindowManager() const { return m_pDialog ? m_pDialog->WindowManager() : -1; }

uint32_t CUiGroupIn3::WindowMsg(const char* text) {
    if (!text) {
        if (m_pDialog) {
            m_pDialog->FitToParent();
        }
        return sdkcode::kOk;
    }
    Json::Value root;
    if (!jsontext::Parse(text, &root) || !root.isObject() || !root["PARAM"].isObject()) {
        return sdkcode::kNoSuchObject;
    }
    const Json::Value& param = root["PARAM"];
    if (param.isMember("LIVESYNC")) {
        // A number or a truth value; anything else is no mode and changes nothing.
        const Json::Value& v = param["LIVESYNC"];
        bool on = false;
        if (v.isBool()) {
            on = v.asBool();
        } else if (v.isIntegral()) {
            on = v.isInt64() ? v.asInt64() != 0 : v.asUInt64() != 0;
        } else {
            return sdkcode::kNoSuchObject;
        }
        m_nLiveStartMode = on ? 1 : 0;
        platform::DebugPrintfA("直通预览任务开始方式设置为%d(0-异步，1-同步).\n", on ? 1 : 0);
        return sdkcode::kOk;
    }
    const Json::Value& name = param["WINNAME"];
    const std::string winName = name.isString() ? name.asString() : std::string();
    if (winName == "PREVIEW") {
        return static_cast<uint32_t>(WGM_UpdateWindow(WindowManager(), text));
    }
    if (winName == "PLAYBACK") {
        return sdkcode::kOk;
    }
    return sdkcode::kNoSuchObject;
}

void CUiGroupIn3::StoreLogin(const videosdk_userinfo& user) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    m_Logins[user.nServerId] = user;
}

bool CUiGroupIn3::FindLogin(int32_t serverId, videosdk_userinfo* out) const {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    auto it = m_Logins.find(serverId);
    if (it == m_Logins.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

void CUiGroupIn3::EraseLogin(int32_t serverId) {
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    m_Logins.erase(serverId);
}

uint32_t CUiGroupIn3::Event(videosdk_cmd_info* info) {
    if (!info) {
        return sdkcode::kNoSuchObject;
    }
    // Delivery to the host's targets arrives with the event path.
    return sdkcode::kNotAvailable;
}

uint32_t CUiGroupIn3::Operation2(int32_t) { return sdkcode::kNotAvailable; }

uint32_t CUiGroupIn3::threadProcess() {
    // Nothing queued yet: the command path fills the queue and the resend list.
    return 60;
}
