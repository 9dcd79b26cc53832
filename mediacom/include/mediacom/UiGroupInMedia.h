// The media state of one user-interface group: a fixed array of server
// sessions, a send queue, eight data queues, a proactor and the threads that
// serve them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/UiRoot.h"
#include "networklib/MyMessageQueue.h"
#include "networklib/MyMutex.h"
#include "networklib/MyTask.h"
#include "sdkrecords.h"

class CMediaClient;
class CMediaDataHandler;
class CMyProactor;

// Result codes of the group.
constexpr uint32_t kMediaErrNoSuchObject = 0x80060000u;
constexpr uint32_t kMediaErrNoCommandSession = 0x80F0000Fu;
constexpr uint32_t kMediaErrAlreadyPresent = 0x80F00014u;
constexpr uint32_t kMediaErrNoFreeSlot = 0x80010020u;
constexpr uint32_t kMediaErrNotOnline = 0x8001000Au;
constexpr uint32_t kMediaErrNotControl = 0x80F0000Eu;
constexpr uint32_t kMediaErrNoThreads = 0x80FF0000u;

class CUiGroupInMedia : public CMyTask, public CUiRoot {
public:
    static constexpr int kDataQueueCount = 8;
    static constexpr int kSendQueueLimit = 3 * 1024 * 1024;
    static constexpr int kDataQueueLimit = 30 * 1024 * 1024;
    static constexpr unsigned kThreadStack = 524288;
    static constexpr uint32_t kCloseBoundMs = 10000;

    // videoCount: N of the 3 x N session slots (copied at creation).
    explicit CUiGroupInMedia(int32_t videoCount);
    // Frees sessions, queues and proactor; the threads must be gone (ThreadsGone).
    ~CUiGroupInMedia() override;

    int Open(void* arg) override;  // arg is not used
    int Close() override;          // 0; waits at most kCloseBoundMs for the threads
    void Run() override;
    virtual void SetCallback(CCallbackInterface* callback);

    void SetGroupId(int32_t id) { m_nGroupId = id; }
    int32_t GetGroupId() const { return m_nGroupId; }
    int32_t GetSlotCount() const { return 3 * m_nVideoCount; }

    uint32_t Login(const videosdk_userinfo* user, CMediaDataHandler* handler, int32_t* connId,
                   const char* paramText, const videosdk_in_clientinfo* clientInfo);
    uint32_t Logout(videosdk_cmd_info* cmd, int32_t connId);
    uint32_t SendMsgToSvr(const videosdk_cmd_info* cmd);
    uint32_t MediaOperate(int32_t connId, const videosdk_cmd_info* cmd);
    // 0x80F00014 when connId names an open command session, else 0x80F0000F.
    uint32_t TestConnection(int32_t connId);

    // Inspection (tests, diagnostics).
    int32_t GetRunningThreads();
    int32_t GetProactorThreads() const { return m_nProactorThreads; }
    // True when every thread Open started has been joined (or none was started).
    bool ThreadsGone() const { return m_bJoined.load() || !m_bStarted.load(); }
    int GetFreeSlotCount();
    int GetUsedSlotCount();
    std::vector<int32_t> GetUsedSlots();
    CMediaClient* GetSession(int32_t index);
    // The slot index of a connection id, or -1 when the id is outside 1..3N.
    int32_t SlotOf(int32_t connId) const;

private:
    enum class SlotKind : uint8_t { None, Command, Media };
    // What the group knows of a taken slot, kept under the slots mutex, so that
    // look-ups never read a session whose login is still being written.
    struct SlotInfo {
        SlotKind kind = SlotKind::None;
        bool ready = false;    // login finished successfully
        bool closing = false;  // the monitor is closing it
        uint32_t ip = 0;       // command sessions: server address (host order)
        uint16_t port = 0;
        uint32_t ticket = 0;   // changes at every take, so a late free cannot free a new use
    };

    // Slot bookkeeping; callers hold m_SlotsMutex.
    int TakeSlotLocked(SlotKind kind, uint32_t ip, uint16_t port, uint32_t* ticket);
    void FreeSlotLocked(int index);
    bool IsUsedLocked(int index) const;
    int FindCommandSlotLocked(uint32_t ip, uint16_t port) const;
    bool IsOpenCommandLocked(int index) const;
    // Frees the slot when it still belongs to the use that ticket names.
    void FreeSlot(int index, uint32_t ticket);

    // Waits (bounded) until no data thread is inside a packet of session, so
    // that a handler hears nothing more once its logout returned. Skipped on a
    // data thread itself (a callback that logs out).
    void WaitDataThreadsLeave(const CMediaClient* session);

    void SendLoop();
    void MonitorLoop();
    void MonitorPass();
    void DataLoop(int queueIndex);
    void ProactorLoop();

    int32_t m_nGroupId = -1;
    CMyProactor* m_pProactor = nullptr;
    int32_t m_nProactorThreads = 0;
    int32_t m_nRunningThreads = 0;
    int32_t m_nNextThreadNo = 0;
    CMyMutex m_ThreadMutex;
    int32_t m_nVideoCount;
    CMyMessageQueue* m_pSendQueue = nullptr;
    CMyMessageQueue* m_pDataQueues[kDataQueueCount] = {};
    CMediaClient* m_pSessions = nullptr;
    std::list<int32_t> m_FreeSlots;
    std::list<int32_t> m_UsedSlots;
    std::vector<SlotInfo> m_SlotInfo;
    uint32_t m_nNextTicket = 0;
    CMyMutex m_SlotsMutex;
    CCallbackInterface* m_pCallback = nullptr;
    // The session whose packet each data thread is handling, or null.
    std::atomic<const CMediaClient*> m_pDataBusy[kDataQueueCount] = {};
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bJoined{false};
};
