// The media library's entry object: the SDK core reaches media servers through
// theMediaManager, one user-interface group at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/MapRoot.h"
#include "sdkrecords.h"

class CMediaClient;
class CMediaDataHandler;

class CMediaComManager {
public:
    CMediaComManager();
    virtual ~CMediaComManager();
    CMediaComManager(const CMediaComManager&) = delete;
    CMediaComManager& operator=(const CMediaComManager&) = delete;

    // Keeps a copy of the base configuration for the whole library.
    void SetVideoCount(const OCX_BASECONFIG* config);

    // Registers the group's media state under groupId; 0 whatever its Open gave.
    unsigned CreateUiGroup(int32_t groupId, CCallbackInterface* callback, void* reserved);
    // Stops the group's threads and destroys it; 0 or the lookup's code.
    unsigned DeleteUiGroup(int32_t groupId);

    // A command login (no handler, no client info) or a media login; the group
    // comes from user->nGroupId. *connId gets the session's id on success and,
    // for an existing command session, with 0x80F00014.
    unsigned Login(const videosdk_userinfo* user, CMediaDataHandler* handler, int32_t* connId,
                   const char* paramText, const videosdk_in_clientinfo* clientInfo);
    // Closes the session without notification (sending cmd as stop command when
    // it carries a text) and frees its slot. The group comes from cmd->nGroupId.
    unsigned Logout(videosdk_cmd_info* cmd, int32_t connId);
    // Sends cmd on the session cmd->nServerId of group cmd->nGroupId.
    unsigned SendMsgToSvr(const videosdk_cmd_info* cmd);
    // Local stream control ("CTRLFLAG" 5 resets the stream) of session connId.
    unsigned MediaOperate(int32_t connId, const videosdk_cmd_info* cmd);
    // 0x80F00014 when an open command session has that id, else 0x80F0000F.
    unsigned CheckServerInfo(int32_t groupId, int32_t connId);

    // The session behind a connection id (diagnostics and tests); null for an
    // unknown group or id. Valid until the group is deleted.
    CMediaClient* GetSession(int32_t groupId, int32_t connId);
    // True while the session behind a connection id writes a local recording.
    bool IsLocalRecording(int32_t groupId, int32_t connId);

    // Groups whose threads outlived Close's bound are kept, not destroyed
    // (their threads still use them); how many so far.
    int32_t GetAbandonedGroups() const;

private:
    CMapRoot m_Groups;
    std::atomic<int32_t> m_nAbandoned{0};
};

extern CMediaComManager theMediaManager;
