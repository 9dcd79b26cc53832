/*
 * Runs a group of media sessions that share one proactor, one send queue and a fixed set of data
 * queues, each served by its own threads. Open builds these and starts one proactor thread per
 * processor plus one, along with ten fixed threads, and Run gives each thread its role by the
 * order it arrives in. Sessions sit in a fixed array of slots whose free list, used list, per-slot
 * info and ticket counter are all guarded by m_SlotsMutex. Login takes slots; Logout, FreeSlot and
 * the monitor give them back, and a new ticket each time a slot changes hands makes late frees
 * from its earlier owner do nothing. Close stops the loops and waits for the threads, but only up
 * to kCloseBoundMs.
 */
#include "mediacom/UiGroupInMedia.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include <json/value.h>

#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "networklib/MyOS.h"
#include "networklib/MyProactor.h"
#include "networklib/QlixLog.h"
#include "platform/Clock.h"

namespace {

constexpr const char* kLogSource = "UiGroupInMedia";
// Thread numbers handed out in Run.
constexpr int kSendThreadNo = 0;
constexpr int kMonitorThreadNo = 1;
constexpr int kLastDataThreadNo = 9;
constexpr int kFixedThreads = 10;

// Dotted IPv4 text as a number; an address that does not parse never equals a
// real one.
uint32_t ParseIpv4(const char* text) {
    in_addr addr{};
    if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1) {
        return 0xFFFFFFFFu;
    }
    return ntohl(addr.s_addr);
}

// Copies the address text without trusting it to be terminated.
void CopyUserInfo(videosdk_userinfo& to, const videosdk_userinfo& from) {
    // The whole struct is copied, and the last byte of szServerIp is then forced to NUL so later
    // %s logging stops inside the array.
    to = from;
    to.szServerIp[sizeof to.szServerIp - 1] = '\0';
}

}  // namespace

// The count is clamped: 0 becomes 1, and 100 becomes 64.
CUiGroupInMedia::CUiGroupInMedia(int32_t videoCount)
    : m_nVideoCount(std::clamp<int32_t>(videoCount, 1, 64)) {}

CUiGroupInMedia::~CUiGroupInMedia() {
    // The sessions close their sockets; their reads were dropped with the
    // proactor in Close.
    delete[] m_pSessions;
    m_pSessions = nullptr;
    // The sessions are deleted before the proactor and the queues their Init was given.
    delete m_pProactor;
    m_pProactor = nullptr;
    delete m_pSendQueue;
    m_pSendQueue = nullptr;
    for (CMyMessageQueue*& queue : m_pDataQueues) {
        delete queue;
        queue = nullptr;
    }
}

int CUiGroupInMedia::Open(void* /*arg*/) {
    // hardware_concurrency may return 0, so at least one processor is assumed; 4 processors give 5
    // proactor threads.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const int proactorThreads = static_cast<int>(processors) + 1;

    int rc = 0;
    try {
        // A failed Open deletes the proactor again; bad_alloc gives -4, and a thrown int gives -1.
        m_pProactor = new CMyProactor(proactorThreads);
        if (m_pProactor->Open(proactorThreads) != 0) {
            delete m_pProactor;
            m_pProactor = nullptr;
            rc = -1;
        }
    } catch (const std::bad_alloc&) {
        m_pProactor = nullptr;
        rc = -4;
    } catch (int) {
        m_pProactor = nullptr;
        rc = -1;
    }
    if (rc == 0) {
        try {
            if (GetMsgQueue() != nullptr) {
                GetMsgQueue()->Open(kSendQueueLimit);
            }
            m_pSendQueue = new CMyMessageQueue();
            m_pSendQueue->Open(kSendQueueLimit);
            for (CMyMessageQueue*& queue : m_pDataQueues) {
                queue = new CMyMessageQueue();
                queue->Open(kDataQueueLimit);
            }
        } catch (...) {
            // If a throw leaves some queues already created, they stay in their members, and the
            // destructor deletes them.
            rc = -4;
        }
    }
    if (rc != 0) {
        WriteLog(kLogSource, __LINE__, 0, "init queue failed.");
        return rc;
    }
    m_nProactorThreads = proactorThreads;

    const int32_t slots = GetSlotCount();
    try {
        m_pSessions = new CMediaClient[slots];
        m_SlotInfo.assign(static_cast<size_t>(slots), SlotInfo{});
    } catch (...) {
        delete[] m_pSessions;
        m_pSessions = nullptr;
        WriteLog(kLogSource, __LINE__, 0, "init client failed.");
        return -4;
    }
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        for (int32_t i = 0; i < slots; ++i) {
            // Session i is fed by data queue i % kDataQueueCount. Only a session whose Init
            // returns 0 enters the free list, so a slot whose Init failed is never handed out.
            if (m_pSessions[i].Init(m_pProactor, m_pDataQueues[i % kDataQueueCount], m_pSendQueue, i) == 0) {
                m_FreeSlots.push_back(i);
            }
        }
    }

    // Both flags are set before the threads start, so every loop begins with m_bRunning true, and
    // Close joins the threads even when Active fails.
    m_bRunning = true;
    m_bStarted = true;
    // The thread count is the proactor threads plus the ten fixed ones, numbered 0..9 in Run.
    if (Active(proactorThreads + kFixedThreads, kThreadStack) != 0) {
        return static_cast<int>(kMediaErrNoThreads);
    }
    return 0;
}

int CUiGroupInMedia::Close() {
    // Cleared first: each loop checks the flag after every wait that returns, so once the proactor
    // and queues are closed the loops exit.
    m_bRunning = false;
    if (m_pProactor != nullptr) {
        m_pProactor->Close();
    }
    if (GetMsgQueue() != nullptr) {
        GetMsgQueue()->Close();
    }
    if (m_pSendQueue != nullptr) {
        m_pSendQueue->Close();
    }
    for (CMyMessageQueue* queue : m_pDataQueues) {
        if (queue != nullptr) {
            queue->Close();
        }
    }
    const uint32_t start = platform::GetTickCount();
    // Polls every 20 ms. Past kCloseBoundMs it returns 0 without calling Wait, leaving the threads
    // unjoined.
    while (GetRunningThreads() > 0) {
        if (platform::GetTickCount() - start >= kCloseBoundMs) {
            WriteLog(kLogSource, __LINE__, 1, "%d threads still running after %u ms.",
                     GetRunningThreads(), kCloseBoundMs);
            return 0;
        }
        MY_OS::Sleep(20);
    }
    // m_bJoined keeps a second Close from joining the threads again.
    if (m_bStarted && !m_bJoined) {
        // Threads that had not reached Run yet see the cleared flag and leave at once.
        Wait();
        m_bJoined = true;
    }
    return 0;
}

// The callback is kept even before the sessions exist; it reaches them only if Open has already
// allocated them.
void CUiGroupInMedia::SetCallback(CCallbackInterface* callback) {
    m_pCallback = callback;
    if (m_pSessions == nullptr) {
        return;
    }
    for (int32_t i = 0; i < GetSlotCount(); ++i) {
        m_pSessions[i].SetCallback(callback);
    }
}

int32_t CUiGroupInMedia::GetRunningThreads() {
    CMyGuard guard(m_ThreadMutex);
    guard.Lock();
    return m_nRunningThreads;
}

// ---- threads

void CUiGroupInMedia::Run() {
    // Each thread takes the next number under m_ThreadMutex: 0 sends, 1 monitors, 2..9 are data
    // threads on queue no % kDataQueueCount, and any higher number runs the proactor. The running
    // count is decreased even after an exception, so Close's poll can end.
    int no;
    {
        CMyGuard guard(m_ThreadMutex);
        guard.Lock();
        no = m_nNextThreadNo++;
        ++m_nRunningThreads;
    }
    try {
        if (no == kSendThreadNo) {
            SendLoop();
        } else if (no == kMonitorThreadNo) {
            MonitorLoop();
        } else if (no <= kLastDataThreadNo) {
            DataLoop(no % kDataQueueCount);
        } else {
            ProactorLoop();
        }
    } catch (...) {
        WriteLog(kLogSource, __LINE__, 2, "thread %d left on an exception.", no);
    }
    CMyGuard guard(m_ThreadMutex);
    guard.Lock();
    --m_nRunningThreads;
}

void CUiGroupInMedia::SendLoop() {
    while (m_bRunning) {
        CMyMessageBlock* block = nullptr;
        // While running, a failed dequeue is logged and retried after 10 ms; once Close has
        // cleared the flag, the loop simply ends.
        if (m_pSendQueue->DequeueHead(block) < 0 || block == nullptr) {
            if (m_bRunning) {
                WriteLog(kLogSource, __LINE__, 1, "get client register failed.");
                MY_OS::Sleep(10);
            }
            continue;
        }
        try {
            CMediaClient::DispatchQueuedCommand(block);  // releases the block
        } catch (...) {
            // The block's owner is unknown after a throw: leaking it is safer than a double free.
        }
    }
}

namespace {
// The group and queue of the calling data thread, if it is one.
thread_local const CUiGroupInMedia* t_pDataGroup = nullptr;
// Lets WaitDataThreadsLeave tell, on the calling thread, whether it is itself a data thread of
// this group and which queue it serves.
thread_local int t_nDataThread = -1;
}  // namespace

void CUiGroupInMedia::DataLoop(int queueIndex) {
    CMyMessageQueue* queue = m_pDataQueues[queueIndex];
    t_pDataGroup = this;
    t_nDataThread = queueIndex;  // one thread per queue
    while (m_bRunning) {
        CMyMessageBlock* block = nullptr;
        if (queue->DequeueHead(block) < 0 || block == nullptr) {
            if (m_bRunning) {
                WriteLog(kLogSource, __LINE__, 1, "get client register failed.");
                MY_OS::Sleep(10);
            }
            continue;
        }
        // A queued packet starts with its session's address.
        const CMediaClient* session = nullptr;
        // A block shorter than a pointer records no session as busy.
        if (block->Length() >= static_cast<int>(sizeof session)) {
            std::memcpy(&session, block->ReadPtr(), sizeof session);
        }
        // The busy entry names the session whose packet is being dispatched, so that
        // WaitDataThreadsLeave can wait on it. It is cleared afterwards even if dispatch throws.
        m_pDataBusy[queueIndex].store(session);
        try {
            CMediaClient::DispatchQueuedPacket(block);  // releases the block
        } catch (...) {
        }
        m_pDataBusy[queueIndex].store(nullptr);
    }
}

// For each other queue, waits up to 5000 × 1 ms (about 5 s) while its thread is dispatching for
// this session, then returns even if that thread is still busy.
void CUiGroupInMedia::WaitDataThreadsLeave(const CMediaClient* session) {
    for (int q = 0; q < kDataQueueCount; ++q) {
        if (t_pDataGroup == this && q == t_nDataThread) {
            continue;  // our own packet: it finishes after we return
        }
        for (int i = 0; i < 5000 && m_pDataBusy[q].load() == session; ++i) {
            MY_OS::Sleep(1);
        }
    }
}

void CUiGroupInMedia::ProactorLoop() {
    while (m_bRunning) {
        // A failed wait while running sleeps 10 ms; after Close the loop just ends.
        if (m_pProactor->HandleEvents() < 0 && m_bRunning) {
            MY_OS::Sleep(10);  // a failing wait must not spin
        }
    }
}

void CUiGroupInMedia::MonitorLoop() {
    while (m_bRunning) {
        MonitorPass();
        // Sleeping in 100 ms steps runs a pass about once a second and notices Close within 100
        // ms.
        for (int i = 0; i < 10 && m_bRunning; ++i) {
            MY_OS::Sleep(100);
        }
    }
}

// Works in three steps. It copies the used slots with their tickets under the lock, then runs
// CheckAlive without the lock. For each session where CheckAlive returns true, it takes the slot
// only if, back under the lock, the ticket is unchanged, the slot is a media slot and is still
// used. Taken slots are marked closing and leave the used list, then they are logged out and
// freed, or put back in use.
void CUiGroupInMedia::MonitorPass() {
    struct Closing {
        int32_t index;
        uint32_t ticket;
    };
    // CheckAlive may wait for room in the send queue (keep-alive), so it runs
    // outside the slots mutex; the tickets tell whether a slot changed hands
    // meanwhile.
    std::vector<Closing> used;
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        for (int32_t i : m_UsedSlots) {
            used.push_back({i, m_SlotInfo[static_cast<size_t>(i)].ticket});
        }
    }
    std::vector<Closing> closing;
    for (const Closing& u : used) {
        if (!m_pSessions[u.index].CheckAlive()) {
            continue;
        }
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        SlotInfo& info = m_SlotInfo[static_cast<size_t>(u.index)];
        // Command sessions stay; their next send reconnects.
        if (info.ticket == u.ticket && info.kind == SlotKind::Media && IsUsedLocked(u.index)) {
            // The closing flag makes a host Logout on this slot wait instead of closing the
            // session at the same time.
            info.closing = true;
            m_UsedSlots.remove(u.index);
            closing.push_back(u);
        }
    }
    for (const Closing& c : closing) {
        CMediaClient& session = m_pSessions[c.index];
        session.Logout(nullptr, true);
        // The wait runs before the slot can be freed, so no new login gets the slot while a data
        // thread still works on the old session.
        WaitDataThreadsLeave(&session);
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        SlotInfo& info = m_SlotInfo[static_cast<size_t>(c.index)];
        // Cleared before deciding. A host Logout that was waiting then sees the slot in use again
        // with its old ticket and closes the session itself.
        info.closing = false;
        if (session.GetState() != Idle) {
            // Its data thread still holds packets, so the logout was put off:
            // keep the slot in use and try again on the next pass instead of
            // handing an open session to the next login.
            m_UsedSlots.push_back(c.index);
            continue;
        }
        // Freed only while the ticket is still the one copied at the start of the pass.
        if (info.ticket == c.ticket) {
            FreeSlotLocked(c.index);
        }
    }
}

// ---- slot bookkeeping

int CUiGroupInMedia::TakeSlotLocked(SlotKind kind, uint32_t ip, uint16_t port, uint32_t* ticket) {
    // The caller holds m_SlotsMutex. The oldest free slot is taken first, and since freed slots go
    // to the back, a just-freed slot is reused last.
    if (m_FreeSlots.empty()) {
        return -1;
    }
    const int32_t i = m_FreeSlots.front();
    m_FreeSlots.pop_front();
    m_UsedSlots.push_back(i);
    SlotInfo& info = m_SlotInfo[static_cast<size_t>(i)];
    info.kind = kind;
    info.ready = false;
    info.closing = false;
    info.ip = ip;
    info.port = port;
    // Every take gets a new ticket, which the caller keeps to recognise the slot as still its own
    // later.
    info.ticket = ++m_nNextTicket;
    *ticket = info.ticket;
    // Only an idle session is marked Reserved; a session in any other state keeps its state.
    if (m_pSessions[i].GetState() == Idle) {
        m_pSessions[i].SetState(Reserved);
    }
    return i;
}

// The find keeps a slot from appearing twice in the free list. The new ticket turns any ticket
// held by Login, Logout or the monitor stale; closing is left as it was.
void CUiGroupInMedia::FreeSlotLocked(int index) {
    if (std::find(m_FreeSlots.begin(), m_FreeSlots.end(), index) == m_FreeSlots.end()) {
        m_FreeSlots.push_back(index);
    }
    m_UsedSlots.remove(index);
    SlotInfo& info = m_SlotInfo[static_cast<size_t>(index)];
    info.kind = SlotKind::None;
    info.ready = false;
    info.ticket = ++m_nNextTicket;
}

// A free carrying an old ticket, from an owner the slot has since passed from, does nothing.
void CUiGroupInMedia::FreeSlot(int index, uint32_t ticket) {
    CMyGuard guard(m_SlotsMutex);
    guard.Lock();
    if (m_SlotInfo[static_cast<size_t>(index)].ticket == ticket) {
        FreeSlotLocked(index);
    }
}

bool CUiGroupInMedia::IsUsedLocked(int index) const {
    return std::find(m_UsedSlots.begin(), m_UsedSlots.end(), index) != m_UsedSlots.end();
}

// Returns the first used command slot whose address and port match, or -1 if none does.
int CUiGroupInMedia::FindCommandSlotLocked(uint32_t ip, uint16_t port) const {
    for (int32_t i : m_UsedSlots) {
        const SlotInfo& info = m_SlotInfo[static_cast<size_t>(i)];
        if (info.kind == SlotKind::Command && info.ip == ip && info.port == port) {
            return i;
        }
    }
    return -1;
}

bool CUiGroupInMedia::IsOpenCommandLocked(int index) const {
    if (index < 0 || index >= GetSlotCount() || m_pSessions == nullptr || !IsUsedLocked(index)) {
        return false;
    }
    const SlotInfo& info = m_SlotInfo[static_cast<size_t>(index)];
    // ready is set only after the session's Login succeeds, so a command slot whose login is still
    // running is not open yet.
    return info.kind == SlotKind::Command && info.ready;
}

// For example, connId 1 gives slot 0, and connId equal to GetSlotCount gives the last slot.
int32_t CUiGroupInMedia::SlotOf(int32_t connId) const {
    // Ids are 1..3N; anything else (including INT_MIN) names no slot.
    return connId >= 1 && connId <= GetSlotCount() ? connId - 1 : -1;
}

uint32_t CUiGroupInMedia::TestConnection(int32_t connId) {
    CMyGuard guard(m_SlotsMutex);
    guard.Lock();
    // The result is kMediaErrAlreadyPresent when the id names a ready command session, and
    // kMediaErrNoCommandSession otherwise.
    return IsOpenCommandLocked(SlotOf(connId)) ? kMediaErrAlreadyPresent : kMediaErrNoCommandSession;
}

// ---- manager operations

uint32_t CUiGroupInMedia::Login(const videosdk_userinfo* user, CMediaDataHandler* handler, int32_t* connId,
                                const char* paramText, const videosdk_in_clientinfo* clientInfo) {
    // A login with a handler or client info is a media login and must name an open command session
    // in nServerId. Any other login is a command login, limited to one session per server address
    // and port.
    if (user == nullptr || m_pSessions == nullptr) {
        return kMediaErrNoSuchObject;
    }
    videosdk_userinfo copy;
    CopyUserInfo(copy, *user);
    const bool media = handler != nullptr || clientInfo != nullptr;

    int32_t index;
    uint32_t ticket = 0;
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        if (media) {
            const int32_t command = SlotOf(copy.nServerId);
            if (!IsOpenCommandLocked(command)) {
                return kMediaErrNoCommandSession;
            }
            // Address, port and connection id come from the command session.
            CopyUserInfo(copy, m_pSessions[command].GetUserInfo());
            // A media slot is recorded with address 0 and port 0; FindCommandSlotLocked also skips
            // it by kind.
            index = TakeSlotLocked(SlotKind::Media, 0, 0, &ticket);
        } else {
            const uint32_t ip = ParseIpv4(copy.szServerIp);
            const int32_t existing = FindCommandSlotLocked(ip, copy.nServerPort);
            if (existing >= 0) {
                // Hands back the id of the command session that already exists along with
                // kMediaErrAlreadyPresent.
                if (connId != nullptr) {
                    *connId = existing + 1;
                }
                return kMediaErrAlreadyPresent;
            }
            // Find and take under one hold, so two logins to one server make one session.
            index = TakeSlotLocked(SlotKind::Command, ip, copy.nServerPort, &ticket);
            if (index >= 0) {
                copy.nServerId = index + 1;  // the id its events carry
            }
        }
    }
    if (index < 0) {
        return kMediaErrNoFreeSlot;
    }

    // The session's Login runs without the lock. Meanwhile the slot is used but not ready, so
    // TestConnection and media logins do not treat it as open yet.
    const uint32_t rc = m_pSessions[index].Login(&copy, handler, paramText, clientInfo);
    if (rc != 0) {
        WriteLog(kLogSource, __LINE__, 1, "login to server[%s.%d] failed.", copy.szServerIp,
                 static_cast<int>(user->nServerPort));
        // The ticket check means a slot that has changed hands since it was taken is not freed.
        FreeSlot(index, ticket);
        return rc;
    }
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        // If the slot changed hands during the login, nothing is marked ready.
        if (m_SlotInfo[static_cast<size_t>(index)].ticket == ticket) {
            m_SlotInfo[static_cast<size_t>(index)].ready = true;
        }
    }
    if (connId != nullptr) {
        *connId = index + 1;
    }
    return 0;
}

uint32_t CUiGroupInMedia::Logout(videosdk_cmd_info* cmd, int32_t connId) {
    // Works only on a slot that is used or being closed by the monitor; any other slot returns 0
    // at once.
    const int32_t index = SlotOf(connId);
    if (m_pSessions == nullptr || index < 0 || index >= GetSlotCount()) {
        return kMediaErrNoSuchObject;
    }
    uint32_t ticket;
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        SlotInfo& info = m_SlotInfo[static_cast<size_t>(index)];
        if (!info.closing && !IsUsedLocked(index)) {
            return 0;  // nothing in use there: already closed
        }
        ticket = info.ticket;
    }
    // The monitor may be closing this session right now; its close includes the
    // handler's last notification, and the caller may destroy the handler once
    // this returns, so wait for it.
    for (int i = 0;; ++i) {
        bool closing;
        bool gone;
        {
            CMyGuard guard(m_SlotsMutex);
            guard.Lock();
            const SlotInfo& info = m_SlotInfo[static_cast<size_t>(index)];
            closing = info.closing;
            // The slot counts as gone once it is no longer used or its ticket has changed.
            gone = !IsUsedLocked(index) || info.ticket != ticket;
        }
        if (!closing) {
            if (gone) {
                return 0;  // the monitor closed and freed it
            }
            break;
        }
        if (i >= 1000) {
            return 0;  // the monitor still owns it; never close a session twice at once
        }
        MY_OS::Sleep(10);
    }
    m_pSessions[index].Logout(cmd, false);
    // The caller may destroy the session's handler as soon as this returns.
    WaitDataThreadsLeave(&m_pSessions[index]);
    FreeSlot(index, ticket);
    return 0;
}

uint32_t CUiGroupInMedia::SendMsgToSvr(const videosdk_cmd_info* cmd) {
    if (cmd == nullptr || m_pSessions == nullptr) {
        return kMediaErrNoSuchObject;
    }
    // The slot comes from nServerId. The slot only has to be in use, not ready, and the send runs
    // after the lock is released.
    const int32_t index = SlotOf(cmd->nServerId);
    if (index < 0 || index >= GetSlotCount()) {
        return kMediaErrNoSuchObject;
    }
    {
        CMyGuard guard(m_SlotsMutex);
        guard.Lock();
        if (!IsUsedLocked(index)) {
            return kMediaErrNoSuchObject;
        }
    }
    return m_pSessions[index].SendCmdInfo(cmd);
}

// Only an online session and only the play-control command are accepted. Text that does not parse
// gives kMediaErrNoSuchObject.
uint32_t CUiGroupInMedia::MediaOperate(int32_t connId, const videosdk_cmd_info* cmd) {
    const int32_t index = SlotOf(connId);
    if (cmd == nullptr || m_pSessions == nullptr || index < 0 || index >= GetSlotCount()) {
        return kMediaErrNoSuchObject;
    }
    CMediaClient& session = m_pSessions[index];
    if (session.GetState() != Online) {
        return kMediaErrNotOnline;
    }
    if (static_cast<uint32_t>(cmd->nCmd) != kMediaMsgPlayControl) {
        return kMediaErrNotControl;
    }
    Json::Value root;
    if (cmd->pText == nullptr || cmd->nTextLen < 0 ||
        !MediaJsonParse(cmd->pText, static_cast<size_t>(cmd->nTextLen), root)) {
        return kMediaErrNoSuchObject;
    }
    // The only action is a stream reset, when CTRLFLAG converts to int and equals 5; any other
    // value returns 0 and does nothing.
    if (root.isObject() && root.isMember("CTRLFLAG") && root["CTRLFLAG"].isConvertibleTo(Json::intValue) &&
        root["CTRLFLAG"].asInt() == 5) {
        session.RequestStreamReset();
    }
    return 0;
}

// ---- inspection

int CUiGroupInMedia::GetFreeSlotCount() {
    // The count is read under the lock, but it can change as soon as this returns.
    CMyGuard guard(m_SlotsMutex);
    guard.Lock();
    return static_cast<int>(m_FreeSlots.size());
}

int CUiGroupInMedia::GetUsedSlotCount() {
    CMyGuard guard(m_SlotsMutex);
    guard.Lock();
    return static_cast<int>(m_UsedSlots.size());
}

std::vector<int32_t> CUiGroupInMedia::GetUsedSlots() {
    CMyGuard guard(m_SlotsMutex);
    guard.Lock();
    // Returns a copy of the used slots in list order.
    return {m_UsedSlots.begin(), m_UsedSlots.end()};
}

CMediaClient* CUiGroupInMedia::GetSession(int32_t index) {
    // Takes no lock, and returns the slot's session whether or not the slot is in use.
    if (m_pSessions == nullptr || index < 0 || index >= GetSlotCount()) {
        return nullptr;
    }
    return &m_pSessions[index];
}
