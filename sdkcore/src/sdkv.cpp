// The twelve exported entry points of the SDK core.
#include "sdkv.h"

#include <json/json.h>

#include <csignal>
#include <cstring>
#include <memory>

#include "EManager3.h"
#include "Qlix3App.h"
#include "RManager3.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "crashhooks.h"
#include "platform/Window.h"
#include "wndgrid.h"

CRManager3& TheRegistry() {
    static CRManager3 registry;
    return registry;
}

namespace {

// Holds a registered group between GetItem and ReleaseItem.
class GroupHold {
public:
    explicit GroupHold(int32_t groupId) : m_nId(groupId) {
        void* object = nullptr;
        if (TheRegistry().GetItem(groupId, &object) == 0) {
            m_pGroup = static_cast<CUiGroupIn3*>(object);
        }
    }
    ~GroupHold() { Release(); }
    GroupHold(const GroupHold&) = delete;
    GroupHold& operator=(const GroupHold&) = delete;

    CUiGroupIn3* get() const { return m_pGroup; }
    explicit operator bool() const { return m_pGroup != nullptr; }
    void Release() {
        if (m_pGroup) {
            TheRegistry().ReleaseItem(m_nId);
            m_pGroup = nullptr;
        }
    }

private:
    int32_t m_nId;
    CUiGroupIn3* m_pGroup = nullptr;
};

// The integer "VIDEOWGRPID" of a JSON command text, if it has one.
bool TextGroupId(const char* text, int32_t* groupId) {
    if (!text) {
        return false;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text, text + std::strlen(text), &root, nullptr) || !root.isObject()) {
        return false;
    }
    const Json::Value& v = root["VIDEOWGRPID"];
    if (!v.isIntegral()) {
        return false;
    }
    *groupId = v.asInt();
    return true;
}

}  // namespace

extern "C" {

int32_t sdkv_Init(void) {
    // Sockets need no start-up here; a write to a closed peer must not kill the host.
    std::signal(SIGPIPE, SIG_IGN);
    dhsetca();
    OCX_BASECONFIG config = TheApp().BaseConfig();
    WGM_SetVideoCount(&config);
    // The media library, the decoder library and the audio engine take the same copy
    // once they are part of the SDK.
    return 0;
}

int32_t sdkv_UnInit(void) { return 0; }

int32_t sdkv_CreateUi(void* parent) {
    auto group = std::make_unique<CUiGroupIn3>();
    const int32_t id = TheRegistry().AddItem(group.get(), nullptr);
    if (id < 0) {
        return -1;
    }
    const platform::HWND parentWindow = static_cast<platform::HWND>(parent);
    if (!platform::IsWindow(parentWindow) || !group->Open(id, parentWindow)) {
        // Nobody could ever delete a group whose identifier was never handed out.
        TheRegistry().RemoveItem(id);
        return -1;
    }
    WGM_set_sound_state(group->SoundState());
    group->StartThread();
    TheApp().ResetTransTable(id);
    group.release();
    return id;
}

int32_t sdkv_DeleteUi(int32_t groupId) {
    GroupHold hold(groupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    CUiGroupIn3* group = hold.get();
    group->Close();
    delete group;
    hold.Release();
    TheRegistry().RemoveItem(groupId);
    TheApp().RemoveTransTable(groupId);
    return 0;
}

int32_t sdkv_login(videosdk_userinfo* user) {
    if (!user) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    GroupHold hold(user->nGroupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    // The media library fills in the server identifier; until it is part of the
    // SDK nothing can be logged in to.
    const int32_t serverId = -1;
    const uint32_t result = sdkcode::kNotAvailable;
    user->nServerId = serverId;
    if (result == sdkcode::kOk) {
        hold.get()->StoreLogin(*user);
    }
    return static_cast<int32_t>(result);
}

int32_t sdkv_logout(int32_t groupId, int32_t serverId) {
    GroupHold hold(groupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    // The media library closes the server connection; until it is part of the SDK
    // there is no connection to close.
    const uint32_t result = sdkcode::kNotAvailable;
    if (result != sdkcode::kOk) {
        return static_cast<int32_t>(result);
    }
    hold.get()->EraseLogin(serverId);
    return 0;
}

int32_t sdkv_netmsg(const videosdk_cmd_info* cmd) {
    if (!cmd) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    videosdk_cmd_info copy = *cmd;
    int32_t textGroup = 0;
    if (TextGroupId(copy.pText, &textGroup) && textGroup != copy.nGroupId) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    GroupHold hold(copy.nGroupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    return static_cast<int32_t>(hold.get()->Netmsg(&copy));
}

int32_t sdkv_windowmsg(int32_t groupId, const char* text, int32_t) {
    GroupHold hold(groupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    return static_cast<int32_t>(hold.get()->WindowMsg(text));
}

int32_t sdkv_GetInfos(int32_t type, void* buffer) {
    if (!buffer) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    switch (type) {
        case 1:
            TheApp().LayoutList(static_cast<int16_t*>(buffer));
            return 0;
        case 2: {
            const std::string text = TheApp().BaseInfoText();
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            return 0;
        }
        case 111: {
            const std::string path = TheApp().SettingPathNarrow();
            std::memcpy(buffer, path.c_str(), path.size() + 1);
            return 0;
        }
        default:
            return static_cast<int32_t>(sdkcode::kUnsupportedType);
    }
}

int32_t sdkv_SetInfos(int32_t type, const char* text, int32_t groupId) {
    if (TheApp().SetBaseInfo(text, type) == sdkcode::kOk) {
        return 0;
    }
    return sdkv_windowmsg(groupId, text, 0);
}

int32_t sdkv_RegistIntCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId) {
    return static_cast<int32_t>(TheEventManager().RegistCallback(user, callback, groupId));
}

int32_t sdkv_RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId) {
    return static_cast<int32_t>(TheEventManager().RegistMessage(window, message, wParam, groupId));
}

}  // extern "C"
