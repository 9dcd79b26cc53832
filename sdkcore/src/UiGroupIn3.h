// A user-interface group: one video area of the host with its dialog, its
// worker thread, its command history and queue, its logins and its searches.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "CmdHistoryEntry.h"
#include "RecordSearch.h"
#include "common/ThreadRoot.h"
#include "common/UiRoot.h"
#include "networklib/MyMutex.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CDlgMainPreview;

class CUiGroupIn3 : public CCallbackInterface, public CUiRoot, public CThreadRoot {
public:
    // A stream whose connection broke is requested again after this pause.
    static constexpr int16_t kResendDelayMs = 20000;
    // Tests shorten the pause (ms > 0); 0 restores kResendDelayMs.
    static void SetResendDelayForTests(int16_t ms);
    static int16_t ResendDelay();

    CUiGroupIn3();
    ~CUiGroupIn3() override;

    // Creates the video dialog inside the parent.
    bool Open(int32_t groupId, platform::HWND parent);
    // Closes the dialog and stops the worker.
    void Close();

    // Deletion: once closing, host calls find no group and the worker does no more work.
    bool MarkClosing() { return !m_bClosing.exchange(true); }
    void ClearClosing() { m_bClosing.store(false); }
    bool IsClosing() const { return m_bClosing.load(); }
    // Stops the worker and waits until a periodic call that outlived the stop
    // (a resend blocked in a media login) has returned.
    void StopWorker();

    int32_t GroupId() const { return m_nId; }
    platform::HWND Parent() const { return m_hParent; }
    CDlgMainPreview* Dialog() const { return m_pDialog.get(); }
    uint32_t SoundState() const { return m_nSoundState.load(); }
    // Written by the decoder side when the group is created.
    void SetSoundState(uint32_t state) { m_nSoundState.store(state); }
    // 0: live starts are queued for the worker; 1: they run on the caller's thread.
    uint8_t LiveStartMode() const { return m_nLiveStartMode.load(); }
    // The window manager of the group's video area, or -1.
    int32_t WindowManager() const { return m_nWgm.load(); }

    // ---- commands
    // A host command, numbered for the SDK already.
    uint32_t Netmsg(const videosdk_cmd_info* cmd);
    // Appends a command to the worker's queue, with a copy of its text (copyText)
    // or taking over the pool block it carries.
    uint32_t PutscmdIntoTask(bool copyText, videosdk_cmd_info* cmd);
    int32_t QueuedCount();
    // Null text fits the video area to the parent; otherwise a JSON window setting.
    uint32_t WindowMsg(const char* text);
    // Keeps a copy of a successful login under its server identifier.
    void StoreLogin(const videosdk_userinfo& user);
    bool FindLogin(int32_t serverId, videosdk_userinfo* out) const;
    void EraseLogin(int32_t serverId);

    // ---- command history
    // Stores a new entry under its command's SDK number; its text (a pool
    // block) then belongs to the history. False, with nothing stored, when the
    // number is taken: no request ever replaces a running one.
    bool StoreHistoryEntry(const CmdHistoryEntry& entry);
    // Puts an entry back in place of the one under its number (whose text is
    // freed unless it is the same block); false when there is none.
    bool ReplaceHistoryEntry(const CmdHistoryEntry& entry);
    // A copy of an entry, with its text in *text; false when there is none.
    bool GetHistoryEntry(int32_t sdkNo, CmdHistoryEntry* out, std::string* text = nullptr) const;
    int32_t HistoryCount() const;
    // Finds the running request a command names (by number, else by vehicle and
    // channel); optionally copies it out (without its text, which comes back in
    // *text), closes its decoder and windows, and removes it.
    uint32_t CheckLiveCommand(const videosdk_cmd_info* cmd, CmdHistoryEntry* out, bool remove, bool close,
                              std::string* text = nullptr);
    uint32_t CheckCommandByTransNo(int32_t sdkNo);
    // Logs the stream out, closes its decoder and windows and forgets the entry.
    uint32_t RemoveTask(int32_t sdkNo);
    uint32_t StopLiveTask(videosdk_cmd_info* cmd);
    // Every live and playback task of the group: stopped as the host would stop
    // it, or (remove) taken down with RemoveTask.
    uint32_t StopAllTasks(bool remove);
    // The media login of an entry's stream; with removeOnFailure a refused login
    // also takes the entry down.
    uint32_t ProcessRealVideoResp(const videosdk_cmd_info* cmd, bool removeOnFailure);

    // ---- events
    // Delivers one event to the host's targets (see the event manager).
    uint32_t PumpCmdMessage(const videosdk_cmd_info* record, const char* text, int32_t value, uint32_t dataType);
    // The connection state after a successful media login of cmd's stream.
    void EventCTSState(const videosdk_cmd_info& cmd);
    // A download given up after failed resends.
    void EventMediaLoginError(const videosdk_cmd_info& cmd, uint32_t code);
    // An error of a queued command, as the command's answer with "POS".
    void EventError(const videosdk_cmd_info& cmd, uint32_t code, int32_t pos);

    // ---- CCallbackInterface
    uint32_t Event(videosdk_cmd_info* info) override;
    uint32_t Operation2(int32_t value) override;
    void Notify(int32_t source, CMediaDataHandler* handler, int32_t message, void* value) override;
    uint8_t IsSoundOn() override { return m_bSoundOpen.load(); }

    int32_t SearchCount();

protected:
    uint32_t threadProcess() override;

private:
    uint32_t Dispatch(videosdk_cmd_info* cmd);
    void ExecuteQueued(videosdk_cmd_info* cmd);
    // Admission of a live (0xF002) or remote-file (0xF007) request on the host's thread.
    uint32_t AdmitMediaTask(videosdk_cmd_info* cmd);
    // Windows and a decoder for a request, and its history entry.
    uint32_t PrepareLiveVideo(const videosdk_cmd_info* cmd);
    // A live video the media library records locally shows the recording
    // mark in its first window (off when it got no file).
    void ShowLiveRecordingMark(int32_t transNo);
    // The remote-file request's time bar cut to what the server is asked for;
    // *text gets the new request text. timebarText: the segments come from the
    // "TIMEBAR" string (admission), else from the text's own "TIMESEGLIST".
    uint32_t RemoveValTImebar(const videosdk_cmd_info* cmd, bool timebarText, std::string* text);
    // Local commands on running streams.
    uint32_t LocalFunction(const videosdk_cmd_info* cmd);
    uint32_t Capture(const videosdk_cmd_info* cmd);
    uint32_t CaptureScreen(const char* path, const char* caption);
    uint32_t LocalRecord(const videosdk_cmd_info* cmd);
    // The running stream whose vehicle members equal the command's.
    uint32_t CheckDecoderCommand(const videosdk_cmd_info* cmd, CmdHistoryEntry* out);
    void Resend(uint32_t now);
    uint32_t StartMediaTask(videosdk_cmd_info* cmd, bool synchronous);
    // Sets an integer member of the command's text; the new text is a pool block
    // that the caller frees.
    uint32_t UpdateAValue(videosdk_cmd_info* cmd, const char* key, int32_t value, const char* origin);
    uint32_t SendPlayControl(videosdk_cmd_info* cmd);
    uint32_t RemotePlayControlPrepare(videosdk_cmd_info* cmd, char** textBlock, bool* send, CmdHistoryEntry* task);
    void CloseUiLiveVideo();
    // Frees what a removed entry holds besides its text: its decoder and windows.
    void ReleaseStreamSide(CmdHistoryEntry* entry);
    void FreeEntryText(CmdHistoryEntry* entry, int32_t line);
    // Takes an entry out of the history; its text comes back as a string.
    bool TakeHistoryEntry(int32_t sdkNo, CmdHistoryEntry* out, std::string* text);

    // searches
    uint32_t StartSearchCal(videosdk_cmd_info* cmd);
    uint32_t StartSearchFtm(videosdk_cmd_info* cmd);
    uint32_t StartSearchFile(videosdk_cmd_info* cmd);
    uint32_t SendSubRequests(videosdk_cmd_info* cmd, const std::vector<CRecordSearch::SubRequest>& subs,
                             bool timeBar);
    // *consumed: the answer belonged to a running search and goes no further.
    uint32_t ProcessSearchAnswer(videosdk_cmd_info* event, bool* consumed);

    // events
    uint32_t UpdateServerId(videosdk_cmd_info* event);
    uint32_t DownloadState(videosdk_cmd_info* event, bool* handled);
    // A download whose stream broke ("STATE" 0, stopped at "TIMEL") is
    // scheduled to continue into its next file; *restarted false: it is not a
    // download of this group, or it has been restarted enough, and the
    // failure goes to the host.
    void PrepareNextTry(const videosdk_cmd_info& event, const Json::Value& state, bool* restarted);

    int32_t m_nGroupId = -1;        // as kept for CUiRoot
    int32_t m_nId = -1;             // the group's own copy
    platform::HWND m_hParent = nullptr;
    std::unique_ptr<CDlgMainPreview> m_pDialog;
    CDlgMainPreview* m_pDialogRef = nullptr;
    uint8_t m_bDialogPresent = 0;
    std::atomic<int32_t> m_nWgm{-1};
    std::atomic<bool> m_bClosing{false};
    // The base's stopping flag is no atomic: the worker reads this one instead.
    std::atomic<bool> m_bStopWorker{false};

    std::mutex m_WorkLock;  // held while threadProcess runs
    mutable std::recursive_mutex m_HistoryLock;
    std::map<int32_t, CmdHistoryEntry> m_History;
    std::list<videosdk_cmd_info> m_CmdQueue;
    CMyMutex m_QueueMutex;
    std::map<int32_t, videosdk_userinfo> m_Logins;
    std::atomic<uint32_t> m_nSoundState{0x80FF0000u};
    std::atomic<uint8_t> m_bSoundOpen{0};
    std::atomic<uint8_t> m_nLiveStartMode{0};
    CMyMutex m_SearchMutex;
    std::map<int32_t, CRecordSearch> m_Searches;
};
