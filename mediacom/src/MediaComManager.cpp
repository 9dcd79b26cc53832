/*
 * Keeps the process's UI groups in a map keyed by group id and forwards each host call to the
 * group it names. Each forwarding call looks its group up through GroupRef, which holds the map
 * item until the call returns, so DeleteUiGroup's RemoveItem sees the group as in use until then.
 * SetVideoCount stores the base configuration that CreateUiGroup reads for each new group's video
 * count, so it has to come first to have an effect. A deleted group whose threads do not stop is
 * kept and counted instead of freed.
 */
#include "mediacom/MediaComManager.h"

#include <new>

#include "aviwriter.h"
#include "mediacom/MediaClient.h"
#include "mediacom/UiGroupInMedia.h"
#include "networklib/MyOS.h"
#include "networklib/QlixLog.h"
#include "wavtape.h"

CMediaComManager theMediaManager;

namespace {

constexpr const char* kLogSource = "UiGroupInMedia";

// Sets nVideoMax to 16 and nTypeFor to 0; value-initialisation leaves every other field zero.
OCX_BASECONFIG InitialBaseConfig() {
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    config.nTypeFor = 0;
    return config;
}

// Looks a group up and releases it when the call ends (the map keeps a found
// group from being removed until then).
class GroupRef {
public:
    // m_pGroup is set only when the lookup returns 0, so operator-> yields null whenever Code() is
    // non-zero, and callers check Code() before using it.
    GroupRef(CMapRoot& map, int32_t id) : m_Map(map), m_nId(id) {
        void* object = nullptr;
        m_nCode = m_Map.GetItem(id, &object);
        if (m_nCode == 0) {
            m_pGroup = static_cast<CUiGroupInMedia*>(object);
        }
    }
    // Only a successful lookup holds the item, so a failed one releases nothing.
    ~GroupRef() {
        if (m_pGroup != nullptr) {
            m_Map.ReleaseItem(m_nId);
        }
    }
    GroupRef(const GroupRef&) = delete;
    GroupRef& operator=(const GroupRef&) = delete;

    uint32_t Code() const { return m_nCode; }
    CUiGroupInMedia* operator->() const { return m_pGroup; }

private:
    CMapRoot& m_Map;
    int32_t m_nId;
    uint32_t m_nCode;
    CUiGroupInMedia* m_pGroup = nullptr;
};

}  // namespace

// A function-local static is initialised on first use, so callers in other translation units never
// see it before its initialisation.
OCX_BASECONFIG& MediaBaseConfig() {
    static OCX_BASECONFIG config = InitialBaseConfig();
    return config;
}

CMediaComManager::CMediaComManager() = default;

// Groups still registered at unload belong to a host that skipped DeleteUiGroup;
// their threads may still run, so they are left alone.
CMediaComManager::~CMediaComManager() = default;

// A null config changes nothing. Otherwise it replaces the stored copy and is also passed to
// avi_Init and pcmr_Init.
void CMediaComManager::SetVideoCount(const OCX_BASECONFIG* config) {
    if (config == nullptr) {
        return;
    }
    MediaBaseConfig() = *config;
    avi_Init(config);
    pcmr_Init(config);
}

unsigned CMediaComManager::CreateUiGroup(int32_t groupId, CCallbackInterface* callback, void* reserved) {
    {
        // A lookup code of 0 means the id is already registered. The block ends the lookup's hold
        // before a new group is made.
        GroupRef existing(m_Groups, groupId);
        if (existing.Code() == 0) {
            // Replacing it would orphan a group whose threads are running.
            return 0x80F00014u;
        }
    }
    CUiGroupInMedia* group = nullptr;
    try {
        // The slot count comes from nVideoMax (16 unless SetVideoCount changed it), and the
        // group's constructor clamps it to 1..64.
        group = new CUiGroupInMedia(MediaBaseConfig().nVideoMax);
    } catch (...) {
        return 0x80050001u;
    }
    // Open's result is not looked at, so the group is registered even when its proactor, queues or
    // sessions did not open.
    group->Open(reserved);  // a group whose Open failed part-way is kept as it is
    group->SetGroupId(groupId);
    group->SetCallback(callback);
    m_Groups.AddItem(group, &groupId);
    return 0;
}

unsigned CMediaComManager::DeleteUiGroup(int32_t groupId) {
    void* object = nullptr;
    const uint32_t rc = m_Groups.GetItem(groupId, &object);
    if (rc != 0) {
        return rc;
    }
    // Drops this call's own hold first, so RemoveItem does not count this lookup as a user.
    m_Groups.ReleaseItem(groupId);
    // Out of the map first, so no call can reach the group while it is torn
    // down; calls already inside get up to 10 s to finish.
    uint32_t removed = m_Groups.RemoveItem(groupId);
    // Retries every 10 ms, at most 1000 times, so a group held by a forwarding call is waited for
    // about 10 s before kItemInUse is returned.
    for (int i = 0; removed == CMapRoot::kItemInUse && i < 1000; ++i) {
        MY_OS::Sleep(10);
        removed = m_Groups.RemoveItem(groupId);
    }
    if (removed != 0) {
        return removed;  // still in use, or another DeleteUiGroup took it
    }
    CUiGroupInMedia* group = static_cast<CUiGroupInMedia*>(object);
    // Close's code is returned whether or not the group is freed. If its threads remain, the
    // object is kept and m_nAbandoned is counted up, because those threads may still use it.
    const int closed = group->Close();
    if (group->ThreadsGone()) {
        delete group;
    } else {
        WriteLog(kLogSource, __LINE__, 2, "group %d kept: its threads did not stop.", groupId);
        ++m_nAbandoned;
    }
    return static_cast<unsigned>(closed);
}

// A null user gives kNoSuchItem, an unknown group gives the map's lookup code, and anything else
// gives the group's Login result.
unsigned CMediaComManager::Login(const videosdk_userinfo* user, CMediaDataHandler* handler, int32_t* connId,
                                 const char* paramText, const videosdk_in_clientinfo* clientInfo) {
    if (user == nullptr) {
        return CMapRoot::kNoSuchItem;
    }
    GroupRef group(m_Groups, user->nGroupId);
    if (group.Code() != 0) {
        return group.Code();
    }
    return group->Login(user, handler, connId, paramText, clientInfo);
}

unsigned CMediaComManager::Logout(videosdk_cmd_info* cmd, int32_t connId) {
    if (cmd == nullptr) {
        return CMapRoot::kNoSuchItem;
    }
    GroupRef group(m_Groups, cmd->nGroupId);
    if (group.Code() != 0) {
        return group.Code();
    }
    return group->Logout(cmd, connId);
}

unsigned CMediaComManager::SendMsgToSvr(const videosdk_cmd_info* cmd) {
    if (cmd == nullptr) {
        return CMapRoot::kNoSuchItem;
    }
    GroupRef group(m_Groups, cmd->nGroupId);
    if (group.Code() != 0) {
        return group.Code();
    }
    return group->SendMsgToSvr(cmd);
}

unsigned CMediaComManager::MediaOperate(int32_t connId, const videosdk_cmd_info* cmd) {
    if (cmd == nullptr) {
        return CMapRoot::kNoSuchItem;
    }
    GroupRef group(m_Groups, cmd->nGroupId);
    if (group.Code() != 0) {
        return group.Code();
    }
    return group->MediaOperate(connId, cmd);
}

unsigned CMediaComManager::CheckServerInfo(int32_t groupId, int32_t connId) {
    GroupRef group(m_Groups, groupId);
    if (group.Code() != 0) {
        return group.Code();
    }
    return group->TestConnection(connId);
}

// The number of groups DeleteUiGroup kept because their threads did not stop.
int32_t CMediaComManager::GetAbandonedGroups() const {
    return m_nAbandoned.load();
}

// The group maps connId to a slot; an id outside its range gives no session, so the result is
// false.
bool CMediaComManager::IsLocalRecording(int32_t groupId, int32_t connId) {
    GroupRef group(m_Groups, groupId);
    if (group.Code() != 0) {
        return false;
    }
    CMediaClient* session = group->GetSession(group->SlotOf(connId));
    return session != nullptr && session->IsLocalRecording();
}

CMediaClient* CMediaComManager::GetSession(int32_t groupId, int32_t connId) {
    GroupRef group(m_Groups, groupId);
    if (group.Code() != 0) {
        return nullptr;
    }
    return group->GetSession(group->SlotOf(connId));
}
