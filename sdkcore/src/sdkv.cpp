// The twelve exported entry points of the SDK core.
#include "sdkv.h"

#include <csignal>
#include <cstring>
#include <memory>

#include "DecoderSide.h"
#include "EManager3.h"
#include "JsonText.h"
#include "Qlix3App.h"
#include "RManager3.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "audioengine.h"
#include "blockpool.h"
#include "crashhooks.h"
#include "mediacom/MediaComManager.h"
#include "networklib/MyOS.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"
#include "wndgrid.h"

CRManager3& TheRegistry() {
    static CRManager3 registry;
    return registry;
}

namespace {

// Holds a registered group between GetItem and ReleaseItem. A group that is
// being deleted is no longer found.
class GroupHold {
public:
    explicit GroupHold(int32_t groupId) : m_nId(groupId) {
        void* object = nullptr;
        if (TheRegistry().GetItem(groupId, &object) == 0) {
            m_pGroup = static_cast<CUiGroupIn3*>(object);
            if (m_pGroup->IsClosing()) {
                Release();
            }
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

// Whether a JSON command text names, in an integer "VIDEOWGRPID", a group other
// than groupId. An integer beyond the 32-bit range names no group at all.
bool TextNamesOtherGroup(const char* text, int32_t groupId) {
    Json::Value root;
    if (!jsontext::Parse(text, &root) || !root.isObject()) {
        return false;
    }
    const Json::Value& v = root["VIDEOWGRPID"];
    if (!v.isIntegral()) {
        return false;
    }
    int32_t textGroup = 0;
    return !jsontext::ToInt32(v, &textGroup) || textGroup != groupId;
}

}  // namespace

extern "C" {

int32_t sdkv_Init(void) {
    // Sockets need no start-up here; a write to a closed peer must not kill the host.
    std::signal(SIGPIPE, SIG_IGN);
    dhsetca();
    OCX_BASECONFIG config = TheApp().BaseConfig();
    WGM_SetVideoCount(&config);
    theMediaManager.SetVideoCount(&config);
    const uint32_t decoder = TheDecoderSide().Init(&config);
    if (decoder != 0) {
        platform::DebugPrintfA("init the decoder library failed, return=0x%08X.\n", decoder);
    }
    RM_AudioInit(&config);
    return 0;
}

int32_t sdkv_UnInit(void) {
    TheDecoderSide().UnInit();
    // The libraries have let go of their buffers by now: whatever is still out of
    // the pool is listed by origin on the debug output.
    BKP_ReportLeaks();
    return 0;
}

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
    uint32_t soundState = group->SoundState();
    TheDecoderSide().CreateUiGroup(id, group.get(), &soundState);
    group->SetSoundState(soundState);
    theMediaManager.CreateUiGroup(id, group.get(), nullptr);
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
    if (!group->MarkClosing()) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);  // another thread is deleting it
    }
    hold.Release();
    // Out of the registry first, so that no call can reach the group while it is
    // taken down; calls already inside (they answer at once now) get 10 s.
    uint32_t removed = TheRegistry().RemoveItem(groupId);
    for (int i = 0; removed == CMapRoot::kItemInUse && i < 1000; ++i) {
        MY_OS::Sleep(10);
        removed = TheRegistry().RemoveItem(groupId);
    }
    if (removed != 0) {
        group->ClearClosing();
        return static_cast<int32_t>(removed);
    }
    // The reverse of creation: no resend may log a stream in again while the
    // tasks are stopped, and the libraries stop calling the group before it goes.
    group->StopWorker();
    group->StopAllTasks(false);
    theMediaManager.DeleteUiGroup(groupId);
    TheDecoderSide().DeleteUiGroup(groupId);
    group->Close();
    delete group;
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
    int32_t serverId = -1;
    const uint32_t result = theMediaManager.Login(user, nullptr, &serverId, nullptr, nullptr);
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
    videosdk_cmd_info cmd{};
    cmd.nGroupId = groupId;
    const uint32_t result = theMediaManager.Logout(&cmd, serverId);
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
    if (TextNamesOtherGroup(copy.pText, copy.nGroupId)) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    GroupHold hold(copy.nGroupId);
    if (!hold) {
        return static_cast<int32_t>(sdkcode::kNoSuchObject);
    }
    // Numbered once the command is known to be the group's: a refused command
    // leaves no mapping behind.
    TheApp().FixToSdk(&copy);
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
    const uint32_t result = TheApp().SetBaseInfo(text, type);
    if (result == sdkcode::kOk) {
        return 0;
    }
    // A partition list that was taken but could not be written back is not a
    // window setting: the host learns that its settings file was not changed.
    if (result == sdkcode::kFileCreate || result == sdkcode::kNoMemory) {
        return static_cast<int32_t>(result);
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
