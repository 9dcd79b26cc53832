// A user-interface group: one video area of the host with its dialog, its
// worker thread, its command history and queue, and its logins.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/ThreadRoot.h"
#include "common/UiRoot.h"
#include "networklib/MyMutex.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CDlgMainPreview;

class CUiGroupIn3 : public CCallbackInterface, public CUiRoot, public CThreadRoot {
public:
    CUiGroupIn3();
    ~CUiGroupIn3() override;

    // Creates the video dialog inside the parent and starts the worker.
    bool Open(int32_t groupId, platform::HWND parent);
    // Closes the dialog and stops the worker.
    void Close();

    int32_t GroupId() const { return m_nGroupId; }
    platform::HWND Parent() const { return m_hParent; }
    CDlgMainPreview* Dialog() const { return m_pDialog.get(); }
    uint32_t SoundState() const { return m_nSoundState; }
    // 0: live starts are queued for the worker; 1: they run on the caller's thread.
    uint8_t LiveStartMode() const { return m_nLiveStartMode.load(); }
    // The window manager of the group's video area, or -1.
    int32_t WindowManager() const;

    // Commands and window settings.
    uint32_t Netmsg(const videosdk_cmd_info* cmd);
    // Null text fits the video area to the parent; otherwise a JSON window setting.
    uint32_t WindowMsg(const char* text);
    // Keeps a copy of a successful login under its server identifier.
    void StoreLogin(const videosdk_userinfo& user);
    bool FindLogin(int32_t serverId, videosdk_userinfo* out) const;
    void EraseLogin(int32_t serverId);

    // CCallbackInterface
    uint32_t Event(videosdk_cmd_info* info) override;
    uint32_t Operation2(int32_t value) override;
    uint8_t IsSoundOn() override { return m_bSoundOpen; }

protected:
    uint32_t threadProcess() override;

private:
    int32_t m_nGroupId = -1;        // as kept for CUiRoot
    int32_t m_nId = -1;             // the group's own copy
    platform::HWND m_hParent = nullptr;
    std::unique_ptr<CDlgMainPreview> m_pDialog;
    CDlgMainPreview* m_pDialogRef = nullptr;
    uint8_t m_bDialogPresent = 0;
    mutable std::recursive_mutex m_HistoryLock;
    std::list<videosdk_cmd_info> m_CmdQueue;
    CMyMutex m_QueueMutex;
    std::map<int32_t, videosdk_userinfo> m_Logins;
    uint32_t m_nSoundState = 0x80FF0000u;
    uint8_t m_bSoundOpen = 0;
    std::atomic<uint8_t> m_nLiveStartMode{0};
    CMyMutex m_SearchMutex;
};
