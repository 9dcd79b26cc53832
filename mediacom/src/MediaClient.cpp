/*
 * Runs one client slot's session with a media server: Login parses the JSON parameter text,
 * connects, registers and waits for the reply synchronously, then starts asynchronous reads into a
 * growable byte buffer. Each completion appends the bytes, cuts them into packets at the protocol
 * magic (command sessions) or passes them raw (media sessions), and queues them with a 24-byte
 * head on the data queue. The data thread takes them back in DispatchQueuedPacket, feeds them to a
 * frame assembler and hands each frame to the handler, the AVI file, the local recorder and the
 * audio recorder, reporting progress and flow along the way. A stream reset bumps
 * m_nReqGeneration; the receive path then drops its buffer and queues a marker, and the data
 * thread applies the reset only when the marker of the newest generation arrives. Outgoing
 * commands go through the send queue or straight to the socket under m_SockLock; CheckAlive sends
 * keep-alives, and Logout tears down and reports the end.
 */
#include "mediacom/MediaClient.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "AudioFileRecorder.h"
#include "MediaTalk.h"
#include "VoiceBroadcast.h"
#include "blockpool.h"
#include "common/AutoCri.h"
#include "common/ShareMemory.h"
#include "debugscreen.h"
#include "frameansy/AudioPrefix.h"
#include "frameansy/FrameAnsy.h"
#include "frameansy/FrameAnsyFactory.h"
#include "mediacom/MediaCmdHead.h"
#include "networklib/MyAsyncReadResult.h"
#include "networklib/MyConnector.h"
#include "aviwriter.h"
#include "networklib/MyOS.h"
#include "networklib/QlixLog.h"
#include "networklib/QlixUtil.h"
#include "platform/Clock.h"
#include "platform/Drives.h"
#include "platform/Module.h"
#include "platform/Window.h"

namespace {

constexpr const char* kLogSrc = "MediaClient";
constexpr const char* kLogSrcCmd = "MediaClient.cmd";
// The receive buffer starts at 128 KiB; GetACmdPack replaces it with a larger one when a packet
// would not fit.
constexpr int kInitialBuffer = 0x20000;
// A packet must fit a data queue (30 MiB) with its queue header; anything
// larger in a head is taken for garbage.
constexpr int kMaxPacketPayload = 31457280 - 64;
// Upper bound on the body length of the register reply read in RecvResponse, 1 MiB; larger heads
// are refused before any allocation.
constexpr int kResponseMax = 1 << 20;


// The queued packet as it travels on a data queue.
struct QueuedPacketHead {
    CMediaClient* client;
    uint32_t timeLow;
    uint32_t timeHigh;
    int32_t length;
    uint32_t type;
};
// Holds only where a pointer takes 8 bytes: 8 + 4 × 4 = 24 with no padding.
static_assert(sizeof(QueuedPacketHead) == 24, "queued packet head");

// The queued command as it travels on the send queue.
struct QueuedCommandHead {
    CMediaClient* client;
    int32_t length;
    int32_t reserved;
};
static_assert(sizeof(QueuedCommandHead) == 16, "queued command head");

// Wall-clock seconds, used for m_nLastRecv, keep-alive pacing, queued head times and transaction
// times.
int64_t NowSeconds() { return static_cast<int64_t>(MY_OS::GetTimeOfDay().Sec()); }

// Integer members of outside JSON, without the exceptions jsoncpp throws on
// values of another type.
int64_t JsonInt(const Json::Value& v, int64_t def) {
    if (v.isInt64()) {
        return v.asInt64();
    }
    if (v.isUInt64()) {
        return static_cast<int64_t>(v.asUInt64());
    }
    if (v.isDouble()) {
        double d = v.asDouble();
        if (d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<int64_t>(d);
        }
        return def;
    }
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    return def;
}

const Json::Value* JsonFind(const Json::Value& obj, const char* key) {
    // Null both for a value that is not an object and for a missing key; the explicit end pointer
    // makes the key match by its length.
    return obj.isObject() ? obj.find(key, key + std::strlen(key)) : nullptr;
}

// def when obj is not an object, when the key is missing, or when JsonInt cannot read the member.
int64_t JsonMemberInt(const Json::Value& obj, const char* key, int64_t def) {
    if (!obj.isObject()) {
        return def;
    }
    const Json::Value* m = obj.find(key, key + std::strlen(key));
    return m ? JsonInt(*m, def) : def;
}

// Empty for a missing member and for one of another type, so a numeric SESSIONID reads as an empty
// id.
std::string JsonMemberString(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) {
        return std::string();
    }
    const Json::Value* m = obj.find(key, key + std::strlen(key));
    if (m == nullptr || !m->isString()) {
        return std::string();
    }
    return m->asString();
}

// Without a stream assembler the session hands the received bytes on as they
// came, one record per received piece.
class CPassThroughAssembler : public CMediaFrameAssembler {
public:
    ~CPassThroughAssembler() override { Drop(); }
    void ResetData(int32_t dataType) override {
        (void)dataType;
        Drop();
    }
    void InputData(const uint8_t* data, int32_t length) override {
        if (data == nullptr || length <= 0) {
            return;
        }
        auto* copy = static_cast<uint8_t*>(BKP_CreateMem(length, "MediaClient", "CPassThroughAssembler::InputData",
                                                         __LINE__, 0));
        if (copy == nullptr) {
            return;
        }
        std::memcpy(copy, data, static_cast<size_t>(length));
        MediaFrameRecord rec{};
        rec.nFrameType = kMediaFrameRaw;
        // Frame numbers keep counting across ResetData, since Drop leaves m_nNext alone.
        rec.nFrameNo = m_nNext++;
        rec.nPayloadLen = length;
        rec.pData = copy;
        m_Frames.push_back(rec);
    }
    bool GetFrame(MediaFrameRecord& frame) override {
        // The vector is emptied only here, once every record has been taken, so it does not keep
        // growing from batch to batch.
        if (m_nHead >= m_Frames.size()) {
            m_Frames.clear();
            m_nHead = 0;
            return false;
        }
        frame = m_Frames[m_nHead++];
        return true;
    }
    void FreeFrame(MediaFrameRecord& frame) override {
        if (frame.pData != nullptr) {
            BKP_DeleteMem(frame.pData, "MediaClient", "CPassThroughAssembler::FreeFrame", __LINE__);
            frame.pData = nullptr;
        }
    }

private:
    void Drop() {
        // Records before m_nHead were handed out already and are freed by their takers, not here.
        for (size_t i = m_nHead; i < m_Frames.size(); ++i) {
            FreeFrame(m_Frames[i]);
        }
        m_Frames.clear();
        m_nHead = 0;
    }
    std::vector<MediaFrameRecord> m_Frames;
    size_t m_nHead = 0;
    int32_t m_nNext = 0;
};

CMediaClientHooks g_DefaultHooks;
// Atomic so that SetHooks on one thread and Hooks on another always see a whole pointer; the
// object it points to must stay alive while any session calls into it.
std::atomic<CMediaClientHooks*> g_pHooks{&g_DefaultHooks};

}  // namespace

CMediaFrameAssembler* CMediaClientHooks::CreateAssembler(int32_t typeFor, bool multiPlay) {
    // The default assembler follows the configured type and the byte-order setting of the base
    // configuration.
    return CreateFrameAnsy(typeFor, multiPlay, MediaBaseConfig().bDatePtsByteOrder);
}

// A null argument restores the built-in defaults.
void CMediaClient::SetHooks(CMediaClientHooks* hooks) { g_pHooks.store(hooks ? hooks : &g_DefaultHooks); }

CMediaClientHooks& CMediaClient::Hooks() { return *g_pHooks.load(); }

// The talk object gets the recorder's raw pointer, so this relies on m_pRecorder being declared
// before m_pTalk: members are initialised in declaration order.
CMediaClient::CMediaClient()
    : m_pRecorder(std::make_unique<AudioFileRecorder>()),
      m_pTalk(std::make_unique<CMediaTalk>(this, m_pRecorder.get())) {}

// Teardown runs from the users of the connection inward: talk and broadcast first, then the read
// delegate and socket, the FTP transfer, the sinks and the dump, and only then the buffers those
// paths write into.
CMediaClient::~CMediaClient() {
    // No encoder may call into a session that goes.
    m_pTalk->Stop();
    CVoiceBroadcast::Instance().Leave(this);
    m_ReadDelegate.Close();
    m_Sock.Close();
    FtpClose();
    // A file still open is finished, not left behind as a temporary file.
    CloseSinks();
    CloseDump();
    if (m_pRecvBlock != nullptr) {
        m_pRecvBlock->Release();
    }
    if (m_pBuffer != nullptr) {
        BKP_DeleteMem(m_pBuffer, kLogSrcCmd, "CMediaClient::~CMediaClient", __LINE__);
    }
    if (m_pSegments != nullptr) {
        BKP_DeleteMem(m_pSegments, kLogSrc, "CMediaClient::~CMediaClient", __LINE__);
    }
    // Also frees any pass-through records still queued, through its destructor.
    delete m_pAssembler;
    delete m_pTestState;
}

void CMediaClient::DebugLine(const char* format, ...) {
    // Lines longer than 1023 characters are cut by vsnprintf.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    dbgsm_outmsgA(line);
}

MY_HANDLE CMediaClient::GetHandle() { return m_Sock.GetHandle(); }

std::string CMediaClient::GetSessionId() const {
    // Under m_SessionIdLock because RecvResponse writes the id on the login thread; the caller
    // gets its own copy.
    CMyGuard guard(m_SessionIdLock);
    guard.Lock();
    return m_strSessionId;
}

// Allocates the receive block and buffer only once; a later Init keeps them, including a buffer
// grown by GetACmdPack, and just rewinds both offsets. A failure leaves whatever was already
// allocated for the destructor.
uint32_t CMediaClient::Init(CMyProactor* proactor, CMyMessageQueue* dataQueue, CMyMessageQueue* cmdQueue,
                            int32_t slotIndex) {
    SetProactor(proactor);
    m_pDataQueue = dataQueue;
    m_pCmdQueue = cmdQueue;
    m_nSlotIndex = slotIndex;
    if (m_pRecvBlock == nullptr) {
        try {
            m_pRecvBlock = new CMyMessageBlock(kMediaRecvBlockSize);
        } catch (...) {
            m_pRecvBlock = nullptr;
            return kMediaErrNoMemory;
        }
    }
    if (m_pBuffer == nullptr) {
        m_pBuffer = static_cast<uint8_t*>(BKP_CreateMem(kInitialBuffer, kLogSrcCmd, "CMediaClient::Init", __LINE__, 0));
        if (m_pBuffer == nullptr) {
            return kMediaErrNoMemory;
        }
        std::memset(m_pBuffer, 0, kInitialBuffer);
        m_nBufCapacity = kInitialBuffer;
    }
    m_nRdOffset = 0;
    m_nWrOffset = 0;
    return 0;
}

// ---------------------------------------------------------------- login

uint32_t CMediaClient::AnsyTimeBar() {
    if (m_pSegments != nullptr) {
        BKP_DeleteMem(m_pSegments, kLogSrc, "CMediaClient::AnsyTimeBar", __LINE__);
        m_pSegments = nullptr;
    }
    m_nSegCount = 0;
    Json::Value root;
    if (!MediaJsonParse(m_strParam.data(), m_strParam.size(), root) || !root.isObject()) {
        return 0;
    }
    const Json::Value* list = JsonFind(root, "TIMESEGLIST");
    // An object list is taken too: iterating it yields the member values, one segment per member.
    if (list == nullptr || !(list->isArray() || list->isObject())) {
        return 0;
    }
    int32_t count = static_cast<int32_t>(list->size());
    if (count <= 0) {
        return 0;
    }
    auto* segs = static_cast<TimeSegment*>(
        BKP_CreateMem(count * static_cast<int32_t>(sizeof(TimeSegment)), kLogSrc, "CMediaClient::AnsyTimeBar", __LINE__, 0));
    if (segs == nullptr) {
        return kMediaErrNoMemory;
    }
    int32_t i = 0;
    for (const Json::Value& e : *list) {
        // Keeps the writes inside the count the block was sized for.
        if (i >= count) {
            break;
        }
        segs[i].start = static_cast<int32_t>(JsonMemberInt(e, "STARTTIME", 0));
        segs[i].end = static_cast<int32_t>(JsonMemberInt(e, "ENDTIME", 0));
        segs[i].location = static_cast<int32_t>(JsonMemberInt(e, "LOCATION", 0));
        ++i;
    }
    m_pSegments = segs;
    m_nSegCount = count;
    return 0;
}

// Resets the per-login state, copies the caller's structures, reads the request's type fields, and
// then branches: FTP downloads go to the hooks, command sessions stay Idle until their first send,
// and media sessions connect and register at once.
uint32_t CMediaClient::Login(const videosdk_userinfo* user, CMediaDataHandler* handler, const char* paramText,
                             const videosdk_in_clientinfo* clientInfo) {
    if (m_nState.load() == Online) {
        return kMediaErrAlreadyOnline;
    }
    if (user == nullptr || user->szServerIp[0] == '\0') {
        WriteLog(kLogSrc, __LINE__, 1, "login invalid param.");
        m_nState.store(Idle);
        return kMediaErrInvalid;
    }
    if (m_pBuffer == nullptr || m_pRecvBlock == nullptr) {
        m_nState.store(Idle);
        return kMediaErrNoMemory;
    }

    // Cleared before the connection exists, so no completion from an earlier login can process
    // bytes or drop a packet as a command reply.
    m_bCmdResponseExpected.store(false);
    m_bActive.store(false);
    {
        CAutoCri lock(&m_CounterLock);
        m_nFlowSend = m_nFlowDev = m_nFlowSvr = 0;
        m_nFlowTick = platform::GetTickCount();
    }
    m_nLocationFlag = 1;

    m_UserInfo = *user;
    // The copied server address is forced to end inside its array whatever the caller passed.
    m_UserInfo.szServerIp[sizeof(m_UserInfo.szServerIp) - 1] = '\0';
    m_pHandler = handler;
    if (clientInfo != nullptr) {
        m_ClientInfo = *clientInfo;
        m_bMediaRequest = true;
    } else {
        m_ClientInfo = videosdk_in_clientinfo{};
        m_bMediaRequest = false;
    }

    m_strParam = paramText ? paramText : "";
    // Its return is not checked: a failed allocation only leaves the login without time segments.
    AnsyTimeBar();  // also empties the list of the previous login

    Json::Value param;
    bool parsed = !m_strParam.empty() && MediaJsonParse(m_strParam.data(), m_strParam.size(), param);
    const Json::Value empty;
    const Json::Value& p = parsed ? param : empty;
    const int32_t req = m_ClientInfo.nRequestCmd;
    // DATATYPE and DEVICETYPE count only for real-time requests and REMOTETYPE only for remote
    // files. Data and remote type fall back to 0, the device type stays -1. Example: a real-time
    // request with {"DATATYPE":2} gives data type 2, device type -1, remote type 0.
    m_nDataType = req == static_cast<int32_t>(kMediaMsgRealTime) ? static_cast<int32_t>(JsonMemberInt(p, "DATATYPE", -1)) : -1;
    m_nDeviceType =
        req == static_cast<int32_t>(kMediaMsgRealTime) ? static_cast<int32_t>(JsonMemberInt(p, "DEVICETYPE", -1)) : -1;
    m_nRemoteType =
        req == static_cast<int32_t>(kMediaMsgRemoteFile) ? static_cast<int32_t>(JsonMemberInt(p, "REMOTETYPE", -1)) : -1;
    if (m_nDataType == -1) {
        m_nDataType = 0;
    }
    if (m_nRemoteType == -1) {
        m_nRemoteType = 0;
    }

    // Equal generations mean no reset is pending; -1 means progress is reported without a
    // reference timestamp.
    m_nReqGeneration.store(0);
    m_nAppliedGeneration.store(0);
    m_nProgressRef.store(-1);

    // An FTP download is set up entirely by the hook, which also decides the state.
    if (m_nRemoteType == 1) {
        return Hooks().InitFtp(this);
    }
    // A command session connects lazily, in SendCmdInfo.
    if (!IsMediaSession()) {
        m_nState.store(Idle);
        return 0;
    }

    uint32_t rc = StartConnectSvr();
    if (rc != 0) {
        m_bActive.store(false);
        PublishTestState();
        m_nState.store(Idle);
        WriteLog(kLogSrc, __LINE__, 1, "connect to server:[%s.%d] failed.", m_UserInfo.szServerIp,
                 m_UserInfo.nServerPort);
        return rc;
    }
    // Broadcast joins only after the server accepted the login; a failed join is undone by a
    // Logout without notification.
    if (m_nDataType == 4) {
        rc = Hooks().JoinBroadcast(this);
        if (rc != 0) {
            Logout(nullptr, false);
            return rc;
        }
    }
    DebugLine("media connection addr=%p, cientid=%d, datatype=%d, svrip=%s, port=%d.\n", static_cast<void*>(this),
              m_nSlotIndex, m_nDataType.load(), m_UserInfo.szServerIp, m_UserInfo.nServerPort);
    return 0;
}

// Connects synchronously to the dotted IPv4 address; any other text is passed on as an all-ones
// host. The socket gets option 1 and a 120-second keep-alive.
uint32_t CMediaClient::ConnectServer() {
    CMyConnector connector;
    in_addr addr{};
    uint32_t host = 0xFFFFFFFFu;
    if (inet_pton(AF_INET, m_UserInfo.szServerIp, &addr) == 1) {
        host = ntohl(addr.s_addr);
    }
    // Also invalidates any read still pending on the old socket.
    CloseSocket();
    if (connector.Connect(m_Sock, host, m_UserInfo.nServerPort) == -1) {
        m_Sock.Close();
        DebugLine("connecte media server=%s, port=%d failed!\n", m_UserInfo.szServerIp, m_UserInfo.nServerPort);
        return kMediaErrConnect;
    }
    if (m_Sock.Enable(1) != 0 || QLIX_UTIL::set_sock_keep_alive(m_Sock.GetHandle(), 120, 120) != 0) {
        m_Sock.Close();
        return kMediaErrSockOption;
    }
    CMyGuard guard(m_TransLock);
    guard.Lock();
    // Transactions of an old connection get no reply on the new one.
    m_PendingTransactions.clear();
    return 0;
}

// The epoch is bumped before the delegate and socket close, so a completion arriving afterwards
// carries an older read epoch and HandleReadStream ignores it. m_SockLock keeps SendPacket from
// writing into the socket while it closes.
void CMediaClient::CloseSocket() {
    // A read still outstanding belongs to the connection being closed.
    m_nEpoch.fetch_add(1);
    m_ReadDelegate.Close();
    CMyGuard guard(m_SockLock);
    guard.Lock();
    m_Sock.Close();
}

// Sends the login parameters back to the server wrapped in a HEAD with the request type, an empty
// session id and transaction 0. SAVETO is a local path and is removed; REGKEY is added.
uint32_t CMediaClient::SendRegisterMsg() {
    Json::Value root(Json::objectValue);
    Json::Value& head = root["HEAD"];
    head["MSGTYPE"] = m_ClientInfo.nRequestCmd;
    head["SESSIONID"] = "";
    head["TRANSNO"] = 0;
    head["VERSION"] = kMediaProtoVersion;
    Json::Value param;
    // An unparseable text becomes null, which indexing below turns into an object.
    if (!MediaJsonParse(m_strParam.data(), m_strParam.size(), param)) {
        param = Json::Value();
    }
    if (!param.isObject() && !param.isNull()) {
        // A parameter text that is not an object cannot take the key.
        param = Json::Value(Json::objectValue);
    }
    param["REGKEY"] = "~korbelin~";
    param.removeMember("SAVETO");
    root["PARAM"] = param;

    std::string text = MediaJsonWrite(root);
    int p = MediaPaddedLength(static_cast<int>(text.size()));
    if (p < 0) {
        return kMediaErrRegisterSend;
    }
    // 32 bytes of room beyond the padded text for the packet head.
    auto* buf = static_cast<uint8_t*>(BKP_CreateMem(p + 32, kLogSrc, "CMediaClient::SendRegisterMsg", __LINE__, 0));
    if (buf == nullptr) {
        return kMediaErrNoMemory;
    }
    uint32_t rc = kMediaErrRegisterSend;
    int n = MediaFramePacket(text, static_cast<uint32_t>(m_ClientInfo.nRequestCmd), buf, p + 32);
    if (n > 0) {
        rc = SendPacket(this, buf, n);
    }
    BKP_DeleteMem(buf, kLogSrc, "CMediaClient::SendRegisterMsg", __LINE__);
    if (rc != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "send register msg to server failed.");
        return rc;
    }
    // HandleReadStream counts the received bytes of this connection from here.
    m_nRecvTotal.store(0);
    return 0;
}

// Reads the register reply synchronously: up to 6 seconds for the socket to become readable, then
// the head and the body with the 3-second wait. On success the session id is stored and the state
// becomes Online.
uint32_t CMediaClient::RecvResponse() {
    const MY_HANDLE h = m_Sock.GetHandle();
    int ready = MY_OS::HandleReadReady(h, CMyTimeValue(6));
    if (ready == -1) {
        WriteLog(kLogSrc, __LINE__, 1, "select error, errno: %d.", MY_OS::LastError());
        return kMediaErrRegisterRecv;
    }
    if (ready == -5) {
        WriteLog(kLogSrc, __LINE__, 1, "check login data timeout %d sec.", 6);
        DebugLine("no register response from media server=%s, port=%d.\n", m_UserInfo.szServerIp,
                  m_UserInfo.nServerPort);
        return kMediaErrRegisterTimeout;
    }
    uint8_t raw[kMediaCmdHeadSize];
    CMyTimeValue wait(3);
    if (QLIX_UTIL::recv_fix_data(h, reinterpret_cast<char*>(raw), kMediaCmdHeadSize, &wait) != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "recv command head from client failed.");
        return kMediaErrRegisterRecv;
    }
    MediaCmdHead head = MediaParseHead(raw);
    // The length comes from the peer: anything that is not a sane cipher length
    // cannot be a response.
    if (head.length <= 0 || head.length > kResponseMax) {
        WriteLog(kLogSrc, __LINE__, 1, "recv data from client failed.");
        return kMediaErrRegisterRecv;
    }
    auto* body = static_cast<uint8_t*>(BKP_CreateMem(head.length, kLogSrc, "CMediaClient::RecvResponse", __LINE__, 0));
    if (body == nullptr) {
        return kMediaErrNoMemory;
    }
    if (QLIX_UTIL::recv_fix_data(h, reinterpret_cast<char*>(body), head.length, &wait) != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "recv data from client failed.");
        BKP_DeleteMem(body, kLogSrc, "CMediaClient::RecvResponse", __LINE__);
        return kMediaErrRegisterRecv;
    }
    AddFlow(kFlowServer, static_cast<uint32_t>(head.length));
    std::string text;
    Json::Value root;
    uint32_t rc = 0;
    // Decoded whole, whatever its size.
    if (!MediaDecodePayload(body, head.length, text) || !MediaJsonParse(text.data(), text.size(), root)) {
        WriteLog(kLogSrc, __LINE__, 1, "client parse login json:%s failed.", text.c_str());
        rc = kMediaErrRegisterJson;
    } else {
        const Json::Value* param = root.isObject() ? JsonFind(root, "PARAM") : nullptr;
        // Only the low 16 bits of ERRORCODE count: 0x10005 gives 5 and so kMediaErrRefusedBase +
        // 5, while 0x10000 counts as accepted.
        const uint32_t code = static_cast<uint32_t>(param ? JsonMemberInt(*param, "ERRORCODE", 0) : 0) & 0xFFFFu;
        const Json::Value* hd = root.isObject() ? JsonFind(root, "HEAD") : nullptr;
        {
            CMyGuard guard(m_SessionIdLock);
            guard.Lock();
            // Stored even for a refused login, and emptied when the reply has no HEAD.
            m_strSessionId = hd ? JsonMemberString(*hd, "SESSIONID") : std::string();
        }
        if (code != 0) {
            WriteLog(kLogSrc, __LINE__, 1, "login to server failed errorcode=%d.", static_cast<int>(code));
            rc = kMediaErrRefusedBase + code;
        }
    }
    BKP_DeleteMem(body, kLogSrc, "CMediaClient::RecvResponse", __LINE__);
    if (rc != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "handle login response data failed.");
        return rc;
    }
    // A non-zero m_nLastRecv is what lets HandleReadStream process data and CheckAlive treat the
    // session as running.
    m_nLastRecv.store(NowSeconds());
    m_nState.store(Online);
    return 0;
}

// Every failing step after the connect closes the socket, and later steps close the dump too.
// m_bDownloadResult starts true and only a file download clears it until its end packet arrives.
uint32_t CMediaClient::StartConnectSvr() {
    m_nRdOffset = 0;
    m_nWrOffset = 0;
    DebugLine("start connect media server=%s, port=%d at %u!\n", m_UserInfo.szServerIp, m_UserInfo.nServerPort,
              platform::GetTickCount());
    uint32_t rc = ConnectServer();
    if (rc != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "reconnect to server failed.");
        return rc;
    }
    rc = SendRegisterMsg();
    if (rc != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "send register to server failed.");
        CloseSocket();
        WriteLog(kLogSrc, __LINE__, 1, "reconnect to server failed.");
        return kMediaErrRegisterSend;
    }
    rc = RecvResponse();
    if (rc != 0) {
        CloseSocket();
        return rc;
    }
    // A dump of the raw stream is written only while this file exists.
    if (platform::FileExists("c:\\dbgrtsp.dat")) {
        OpenDump();
    }
    m_bDownloadResult.store(true);
    m_bMultiPlay = false;
    m_bLocalRecording = false;

    if (m_ClientInfo.nSaveToFile == 1) {
        if (OpenDownloadFile() != 0) {
            CloseSocket();
            CloseDump();
            return kMediaErrFileCreate;
        }
    } else if (m_ClientInfo.nRequestCmd == static_cast<int32_t>(kMediaMsgRealTime)) {
        // Data types 0 and 1 record locally when the live recorder is configured, 2 starts talk
        // with a prepared audio recorder, 3 only prepares the recorder.
        if ((m_nDataType == 0 || m_nDataType == 1) && MediaBaseConfig().bLiveRecorder == 1) {
            m_bLocalRecording = true;
            // Opened outside the sink lock and stored under it, so the data thread sees either
            // null or the finished handle.
            void* record = Hooks().LocalRecordOpen(this, m_strParam);
            std::lock_guard<std::mutex> sinks(m_SinkLock);
            m_pLocalRecord = record;
        } else if (m_nDataType == 2) {
            Hooks().PrepareAudioRecorder(this, m_strParam);
            rc = Hooks().StartTalk(this);
            if (rc != 0) {
                CloseSocket();
                CloseDump();
                return rc;
            }
        } else if (m_nDataType == 3) {
            Hooks().PrepareAudioRecorder(this, m_strParam);
        }
    }
    m_nLastAviStamp = 0;
    m_nAviFramesSinceKey = 0;
    m_nLastFrameTime = 0;

    // Created once per session and kept across reconnects; every connect resets it for the current
    // data type.
    if (m_pAssembler == nullptr) {
        Json::Value param;
        MediaJsonParse(m_strParam.data(), m_strParam.size(), param);
        m_bMultiPlay = JsonMemberInt(param, "MULPLAY", 0) == 1;
        m_pAssembler = Hooks().CreateAssembler(MediaBaseConfig().nTypeFor, m_bMultiPlay);
        if (m_pAssembler == nullptr) {
            m_pAssembler = new CPassThroughAssembler();
        }
    }
    m_pAssembler->ResetData(m_nDataType);

    // Active before the first read, so that its completion keeps reading.
    m_bActive.store(true);
    rc = StartRead();
    if (rc != 0) {
        m_bActive.store(false);
        CloseSocket();
        CloseDump();
        // The file belongs to this attempt only: the next login of the slot
        // must not find it open.
        CloseSinks();
        return rc;
    }
    return 0;
}

// The AVI file is named from SAVETO, VEHICLELICENSE and CHANNEL; a null handle is stored as well,
// so DeliverToReceivers and CloseSinks find no file.
uint32_t CMediaClient::OpenDownloadFile() {
    Json::Value param;
    MediaJsonParse(m_strParam.data(), m_strParam.size(), param);
    std::string saveTo = JsonMemberString(param, "SAVETO");
    std::string vehicle = JsonMemberString(param, "VEHICLELICENSE");
    int32_t channel = static_cast<int32_t>(JsonMemberInt(param, "CHANNEL", 0));
    void* avi = Hooks().AviCreate(saveTo, vehicle, channel);
    {
        std::lock_guard<std::mutex> sinks(m_SinkLock);
        m_pAvi = avi;
    }
    if (avi == nullptr) {
        return kMediaErrFileCreate;
    }
    m_bDownloadResult.store(false);  // set again when the file is finished
    return 0;
}

uint32_t CMediaClient::StartRead() {
    if (m_ReadDelegate.Open(this, nullptr, m_pProactor) != 0) {
        return kMediaErrConnect;
    }
    return IssueRead() ? 0 : kMediaErrConnect;
}

// Asks for at most the free room and at most one receive block, so AppendReceived always has
// space. Example: capacity 131072 with write 131072 and read 1000 moves 130072 unread bytes to the
// front and asks for 1000. A full buffer with nothing consumed is thrown away.
bool CMediaClient::IssueRead() {
    int room = m_nBufCapacity - m_nWrOffset;
    if (room <= 0) {
        // Nothing was consumable; make room rather than stall the connection.
        if (m_nRdOffset > 0) {
            MoveUnreadToStart();
        } else {
            m_nRdOffset = m_nWrOffset = 0;
        }
        room = m_nBufCapacity - m_nWrOffset;
    }
    m_pRecvBlock->Reset();
    // Ties this read to the current connection; CloseSocket bumps m_nEpoch to disown it.
    m_nReadEpoch.store(m_nEpoch.load());
    return m_ReadDelegate.ReadStream(*m_pRecvBlock, room < kMediaRecvBlockSize ? room : kMediaRecvBlockSize) == 0;
}

// ---------------------------------------------------------------- receive path

void CMediaClient::HandleReadStream(CMyAsyncReadResult* result) {
    if (result == nullptr || m_nReadEpoch.load() != m_nEpoch.load()) {
        return;  // the completion of a connection closed since
    }
    const int n = result->GetBytesTransferred();
    if (!result->GetSuccess() || n <= 0) {
        // A failed or empty read means the connection is gone: audio is stopped and a zero
        // m_nLastRecv lets the monitor see the break.
        StopAudioSide();
        WriteLog(kLogSrc, __LINE__, 1, "recv media data from server failed, errorcode=%d.",
                 static_cast<int>(result->GetError()));
        m_nLastRecv.store(0);
        return;
    }
    CMyMessageBlock& block = result->GetMsgBlock();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(block.ReadPtr());
    const int length = block.Length() < n ? block.Length() : n;
    if (m_pDumpFile != nullptr) {
        CMyGuard guard(m_DumpLock);
        guard.Lock();
        // Checked again under the lock because CloseDump may have run since the first check.
        if (m_pDumpFile != nullptr) {
            fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(m_pDumpFile));
        }
    }
    m_nRecvTotal.fetch_add(static_cast<uint32_t>(length));
    AppendReceived(data, length);
    // The segment location found by LocateFrameTime decides whether bytes count as server or
    // device flow.
    AddFlow(m_nLocationFlag.load() != 0 ? kFlowServer : kFlowDevice, static_cast<uint32_t>(length));

    if (!m_bActive.load() || m_nLastRecv.load() == 0) {
        return;
    }
    m_nLastRecv.store(NowSeconds());
    ProcessReceived();
    if (!IssueRead()) {
        WriteLog(kLogSrc, __LINE__, 1, "recv media data from server failed, errorcode=%d.", MY_OS::LastError());
        m_nLastRecv.store(0);
    }
}

bool CMediaClient::AppendReceived(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 0 || m_pBuffer == nullptr || length > m_nBufCapacity - m_nWrOffset) {
        return false;
    }
    std::memcpy(m_pBuffer + m_nWrOffset, data, static_cast<size_t>(length));
    m_nWrOffset += length;
    return true;
}

// Equal generations mean the stream goes on; a new request drops all buffered bytes, queues the
// marker and sets the progress reference to 0, which ReportProgress reads as 'take the next
// timestamp as reference'.
void CMediaClient::ProcessReceived() {
    const int32_t req = m_nReqGeneration.load();
    if (m_nAppliedGeneration.load() == req) {
        ProcessCommandBuffer();
        CompactBuffer();
    } else {
        // Bytes of the stream before the reset are of no use to the restarted
        // assembler.
        QueueResetMarker(req);
        m_nProgressRef.store(0);
        m_nRdOffset = 0;
        m_nWrOffset = 0;
    }
}

// memmove because source and target overlap. Example: read 100, write 300 moves 200 bytes to the
// front, sets write to 200 and zeroes bytes 200 to 299.
void CMediaClient::MoveUnreadToStart() {
    const int32_t unread = m_nWrOffset - m_nRdOffset;
    if (unread > 0 && m_nRdOffset > 0) {
        std::memmove(m_pBuffer, m_pBuffer + m_nRdOffset, static_cast<size_t>(unread));
    }
    const int32_t used = m_nWrOffset;
    m_nRdOffset = 0;
    m_nWrOffset = unread > 0 ? unread : 0;
    if (used > m_nWrOffset) {
        std::memset(m_pBuffer + m_nWrOffset, 0, static_cast<size_t>(used - m_nWrOffset));
    }
}

// Moves unread bytes only when at most 65535 bytes are left at the end, so a nearly empty buffer
// is not copied on every read; once everything is consumed the used part is zeroed and both
// offsets rewind.
void CMediaClient::CompactBuffer() {
    if (m_nRdOffset > 0 && m_nRdOffset < m_nWrOffset && m_nBufCapacity - m_nWrOffset <= 65535) {
        MoveUnreadToStart();
    } else if (m_nRdOffset >= m_nWrOffset) {
        std::memset(m_pBuffer, 0, static_cast<size_t>(m_nWrOffset));
        m_nRdOffset = 0;
        m_nWrOffset = 0;
    }
}

// Returns the complete packet at the read offset without consuming it; the caller adds head and
// length. Null means wait, except with m_bHeadSkipped set, when a bad head was skipped and more
// may follow.
const uint8_t* CMediaClient::GetACmdPack() {
    m_bHeadSkipped = false;
    if (m_pBuffer == nullptr) {
        return nullptr;
    }
    int32_t u = m_nWrOffset - m_nRdOffset;
    if (u < kMediaCmdHeadSize) {
        return nullptr;
    }
    int32_t s = 0;
    // Scans one byte at a time while a whole head still fits behind the current byte.
    while (!MediaHasMagic(m_pBuffer + m_nRdOffset) && kMediaCmdHeadSize + s <= u) {
        ++m_nRdOffset;
        ++s;
    }
    if (s > 0) {
        DebugLine("Not the protocol magic number in the media cmd head errlen=%d in %p.\n", s, static_cast<void*>(this));
    }
    if (kMediaCmdHeadSize + s > u) {
        return nullptr;
    }
    u = m_nWrOffset - m_nRdOffset;
    MediaCmdHead head = MediaParseHead(m_pBuffer + m_nRdOffset);
    // Zero, negative and impossible lengths are no packet: skip the head and
    // resynchronise on the next magic.
    if (head.length <= 0 || head.length > kMaxPacketPayload) {
        m_nRdOffset += kMediaCmdHeadSize;
        m_bHeadSkipped = true;
        DebugLine("testonlyfor this is not the protocol head or too long media cmd, jump 16 bytes.\n");
        return nullptr;
    }
    const int32_t t = kMediaCmdHeadSize + head.length;
    // A packet as large as the buffer gets a new one of t + kMediaBufferGrowth with the unread
    // bytes at its front; the packet is returned on a later call.
    if (t >= m_nBufCapacity) {
        const int32_t capacity = t + kMediaBufferGrowth;
        auto* grown = static_cast<uint8_t*>(BKP_CreateMem(capacity, kLogSrcCmd, "CMediaClient::GetACmdPack", __LINE__, 0));
        if (grown == nullptr) {
            // Without memory the unread bytes are given up, so the stream resynchronises on what
            // comes next.
            m_nRdOffset = m_nWrOffset;
            return nullptr;
        }
        std::memcpy(grown, m_pBuffer + m_nRdOffset, static_cast<size_t>(u));
        std::memset(grown + u, 0, static_cast<size_t>(capacity - u));
        BKP_DeleteMem(m_pBuffer, kLogSrcCmd, "CMediaClient::GetACmdPack", __LINE__);
        m_pBuffer = grown;
        m_nBufCapacity = capacity;
        m_nRdOffset = 0;
        m_nWrOffset = u;
        DebugLine("new length with the buffer for recv the commands increased media cmd.\n");
        return nullptr;
    }
    // The packet fits the buffer but not from here: unread bytes move to the front.
    if (t > m_nBufCapacity - m_nRdOffset) {
        MoveUnreadToStart();
        return nullptr;
    }
    if (t > u) {
        return nullptr;
    }
    return m_pBuffer + m_nRdOffset;
}

// Loops only while heads are skipped; any other null from GetACmdPack ends it.
const uint8_t* CMediaClient::NextCmdPack() {
    // A dropped head is followed by more bytes of the same read: a whole packet
    // behind it must not wait for the next read, which may never come.
    for (;;) {
        const uint8_t* pack = GetACmdPack();
        if (pack != nullptr || !m_bHeadSkipped) {
            return pack;
        }
    }
}

// Command sessions queue each whole packet, payload only, with its head type. Media sessions queue
// every received byte as one raw piece of type 0 for the assembler, except that while a command
// reply is expected the first whole packet is consumed and not queued.
void CMediaClient::ProcessCommandBuffer() {
    if (!IsMediaSession()) {
        for (;;) {
            const uint8_t* pack = NextCmdPack();
            if (pack == nullptr) {
                break;
            }
            MediaCmdHead head = MediaParseHead(pack);
            QueuePacket(pack + kMediaCmdHeadSize, head.length, head.type);
            m_nRdOffset += kMediaCmdHeadSize + head.length;
        }
        return;
    }
    if (m_bCmdResponseExpected.load()) {
        const uint8_t* pack = NextCmdPack();
        if (pack == nullptr) {
            return;
        }
        MediaCmdHead head = MediaParseHead(pack);
        m_nRdOffset += kMediaCmdHeadSize + head.length;
        // The flag is cleared only once bytes follow the dropped packet.
        if (m_nRdOffset >= m_nWrOffset) {
            return;
        }
        m_bCmdResponseExpected.store(false);
    }
    if (m_nWrOffset > m_nRdOffset) {
        QueuePacket(m_pBuffer + m_nRdOffset, m_nWrOffset - m_nRdOffset, 0);
        m_nRdOffset = m_nWrOffset;
    }
}

// Copies head and payload into a new block that the queue then owns. m_nPending is raised before
// the enqueue so HandleMessage's decrement never comes first; mayWait chooses between waiting for
// room and failing at once.
bool CMediaClient::QueuePacket(const uint8_t* payload, int32_t length, uint32_t type, bool mayWait) {
    if (m_pDataQueue == nullptr || length < 0) {
        return false;
    }
    CMyMessageBlock* block = nullptr;
    try {
        block = new CMyMessageBlock(length + static_cast<int>(sizeof(QueuedPacketHead)));
    } catch (...) {
        WriteLog(kLogSrcCmd, __LINE__, 1, "put msg block into queue failed!");
        return false;
    }
    const int64_t now = NowSeconds();
    QueuedPacketHead head{this, static_cast<uint32_t>(now), static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32),
                          length, type};
    block->Copy(&head, sizeof(head));
    block->Copy(payload, length);
    m_nPending.fetch_add(1);
    const int rc = mayWait ? m_pDataQueue->EnqueueTail(block) : m_pDataQueue->TryEnqueueTail(block);
    if (rc < 0) {
        m_nPending.fetch_sub(1);
        block->Release();
        if (rc == -2) {
            return false;  // no room now: the caller tries again later
        }
        WriteLog(kLogSrcCmd, __LINE__, 1, "put msg block into queue failed!");
        if (!IsMediaSession()) {
            DebugLine("testonlyfor enqueue the recved package failed, it's will lost.\n");
        }
    }
    return true;
}


// A marker carries length -1 and the generation it was queued for; it is always enqueued waiting,
// so it cannot be lost to a full queue.
void CMediaClient::QueueResetMarker(int32_t generation) {
    if (m_pDataQueue == nullptr) {
        return;
    }
    CMyMessageBlock* block = nullptr;
    try {
        block = new CMyMessageBlock(static_cast<int>(sizeof(QueuedPacketHead)) + 4);
    } catch (...) {
        return;
    }
    const int64_t now = NowSeconds();
    QueuedPacketHead head{this, static_cast<uint32_t>(now), static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32), -1,
                          0};
    block->Copy(&head, sizeof(head));
    block->Copy(&generation, 4);
    m_nPending.fetch_add(1);
    if (m_pDataQueue->EnqueueTail(block) < 0) {
        m_nPending.fetch_sub(1);
        WriteLog(kLogSrcCmd, __LINE__, 1, "put msg block into queue failed!");
        block->Release();
    }
}

// Only records the request; the receive path acts on it at its next completion.
void CMediaClient::RequestStreamReset() {
    if (m_nRemoteType != 1) {  // a file read by FTP has no stream to reset
        m_nReqGeneration.fetch_add(1);
    }
}

// ---------------------------------------------------------------- data thread

uint32_t CMediaClient::DispatchQueuedPacket(CMyMessageBlock* block) {
    if (block == nullptr) {
        return kMediaErrInvalid;
    }
    uint32_t rc = kMediaErrInvalid;
    if (block->Length() >= static_cast<int>(sizeof(QueuedPacketHead))) {
        QueuedPacketHead head;
        std::memcpy(&head, block->ReadPtr(), sizeof(head));
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(block->ReadPtr()) + sizeof(head);
        const int avail = block->Length() - static_cast<int>(sizeof(head));
        const int need = head.length == -1 ? 4 : head.length;
        if (head.client != nullptr && need >= 0 && need <= avail) {
            rc = HandleMessage(head.client, payload, head.type, head.length);
        }
    }
    block->Release();
    return rc;
}

// Same check for a queued command, whose packet is sent as it stands through the session named in
// its head.
uint32_t CMediaClient::DispatchQueuedCommand(CMyMessageBlock* block) {
    if (block == nullptr) {
        return kMediaErrInvalid;
    }
    uint32_t rc = kMediaErrInvalid;
    if (block->Length() >= static_cast<int>(sizeof(QueuedCommandHead))) {
        QueuedCommandHead head;
        std::memcpy(&head, block->ReadPtr(), sizeof(head));
        const uint8_t* packet = reinterpret_cast<const uint8_t*>(block->ReadPtr()) + sizeof(head);
        if (head.client != nullptr && head.length >= 0 &&
            head.length <= block->Length() - static_cast<int>(sizeof(head))) {
            rc = SendPacket(head.client, packet, head.length);
        }
    }
    block->Release();
    return rc;
}

// Static so a queued head can name its session. Every message lowers m_nPending, even one that is
// then dropped. Example: requests for generations 1 and 2 close together: marker 1 finds request 2
// and is ignored, marker 2 resets the assembler, and media data between the request and marker 2
// is dropped.
uint32_t CMediaClient::HandleMessage(CMediaClient* client, const uint8_t* payload, uint32_t headType, int32_t length) {
    if (client == nullptr) {
        return kMediaErrInvalid;
    }
    client->m_nPending.fetch_sub(1);
    if (!client->IsMediaSession()) {
        return client->HandleCommandMessage(payload, headType, length);
    }
    if (client->m_nState.load() != Online) {
        return 0;
    }
    if (length == -1) {
        int32_t generation = 0;
        if (payload != nullptr) {
            std::memcpy(&generation, payload, 4);
        }
        if (generation == client->m_nReqGeneration.load() && generation != client->m_nAppliedGeneration.load()) {
            client->m_nAppliedGeneration.store(generation);
            if (client->m_pAssembler != nullptr) {
                client->m_pAssembler->ResetData(client->m_nDataType);
            }
        }
        return 0;
    }
    if (length > 0 && client->m_nAppliedGeneration.load() == client->m_nReqGeneration.load()) {
        client->HandleMediaData(payload, length);
    }
    // Each handled message of an FTP download asks for the next piece, so the file is read as fast
    // as the data thread handles it.
    if (client->m_nRemoteType == 1) {
        Hooks().FtpReadNext(client);
    }
    return 0;
}

// Feeds one queued piece to the assembler and delivers every frame it yields while the session is
// Online; only the first frame of the batch is marked first.
void CMediaClient::HandleMediaData(const uint8_t* payload, int32_t length) {
    if (m_pAssembler == nullptr || payload == nullptr) {
        return;
    }
    const uint32_t start = platform::GetTickCount();
    m_pAssembler->InputData(payload, length);
    const uint32_t took = platform::GetTickCount() - start;
    if (took > 100) {
        DebugLine("frame ansy take %ums, pack count=%d.\n", took, m_nPending.load());
    }
    bool first = true;
    MediaFrameRecord frame{};
    while (m_nState.load() == Online && m_pAssembler->GetFrame(frame)) {
        DeliverFrame(frame, first);
        m_pAssembler->FreeFrame(frame);
        first = false;
    }
}

void CMediaClient::DeliverFrame(MediaFrameRecord& frame, bool firstOfBatch) {
    // With typefor 1 the receivers expect 4 bytes in front of an audio payload:
    // 0x00 0x01, half the payload length and a running counter. The frame gets
    // a larger block for it; the assembler's block goes back unchanged.
    uint8_t* prefixed = nullptr;
    // Kept so the assembler's own block and length go back to it in FreeFrame; if
    // CreatePrefixedAudio fails the frame goes out without the prefix.
    uint8_t* const assemblerData = frame.pData;
    const int32_t assemblerLength = frame.nPayloadLen;
    if (frame.nFrameType == 3 && MediaBaseConfig().nTypeFor == 1) {
        int32_t length = 0;
        prefixed = CreatePrefixedAudio(frame, NextAudioPrefixCounter(), length);
        if (prefixed != nullptr) {
            frame.pData = prefixed;
            frame.nPayloadLen = length;
        }
    }
    // Talk with this device type: its audio is relabelled as codec 8.
    if (m_nDataType == 2 && frame.nFrameType == 3 && m_nDeviceType == 0xD001) {
        // Written into whatever frame.pData points at now, the prefixed copy when there is one.
        m_pAssembler->SetFrameCodec(frame.pData, frame.nHeadLen, 8);
        frame.nCodec = 8;
    }
    DeliverToReceivers(frame, firstOfBatch);
    if (prefixed != nullptr) {
        FreePrefixedAudio(prefixed);
        frame.pData = assemblerData;
        frame.nPayloadLen = assemblerLength;
    }
}

// The handler gets every frame, raw ones included; the sinks get parsed frames under m_SinkLock,
// so CloseSinks cannot end a file during a write.
void CMediaClient::DeliverToReceivers(MediaFrameRecord& frame, bool firstOfBatch) {
    if (m_pHandler != nullptr) {
        m_pHandler->InputData(&frame);
    }
    if (frame.nFrameType == kMediaFrameRaw) {
        return;  // unparsed bytes are for the handler only
    }
    {
        std::lock_guard<std::mutex> sinks(m_SinkLock);
        if (frame.nFrameType == 3) {
            Hooks().AudioRecordInput(this, frame);
        }
        if (m_pAvi != nullptr && frame.nFrameType <= 3) {
            // The resume position is kept only for frames the file took; a frame of type 0
            // restarts the count.
            if (Hooks().AviInput(m_pAvi, frame) == 0) {
                m_nLastAviStamp = frame.nTimeStamp;
                m_nAviFramesSinceKey = frame.nFrameType == 0 ? 0 : m_nAviFramesSinceKey + 1;
            }
        }
        if (m_bLocalRecording && m_pLocalRecord != nullptr) {
            Hooks().LocalRecordInput(m_pLocalRecord, frame);
        }
    }
    ReportProgress(frame, firstOfBatch);
}

// ---------------------------------------------------------------- events

int32_t CMediaClient::LookupGroup(int32_t transNo) {
    CMyGuard guard(m_TransLock);
    guard.Lock();
    auto it = m_PendingTransactions.find(transNo);
    if (it != m_PendingTransactions.end()) {
        return it->second.context;
    }
    return m_ClientInfo.nContext;
}

// The decoded text must begin exactly with {"HEAD": to count as a message. The callback gets the
// PARAM member rewritten as text (or the text of null) together with the transaction and its
// group.
uint32_t CMediaClient::HandleCommandMessage(const uint8_t* payload, uint32_t headType, int32_t length) {
    std::string text;
    if (!MediaDecodePayload(payload, length, text) || text.compare(0, 8, "{\"HEAD\":") != 0) {
        DebugLine("the media cmd is not a message, type=0x%X, length=%d.\n", headType, length);
        return kMediaErrBadMessage;
    }
    Json::Value root;
    if (!MediaJsonParse(text.data(), text.size(), root) || !root.isObject()) {
        WriteLog(kLogSrcCmd, __LINE__, 1, "client parse json failed:%s.", text.c_str());
        DebugLine("testonlyfor parse the json failed, this will be lost in connection of media module.\n");
        return kMediaErrBadMessage;
    }
    const Json::Value* head = JsonFind(root, "HEAD");
    const int32_t transNo = static_cast<int32_t>(head ? JsonMemberInt(*head, "TRANSNO", 0) : 0);
    const Json::Value* param = JsonFind(root, "PARAM");
    std::string out = MediaJsonWrite(param ? *param : Json::Value());
    if (headType == kMediaMsgTimeBar) {
        dbgsm_outmsgA("got the timebar from server:\n");
        dbgsm_outmsgA(text.c_str());
    }
    videosdk_cmd_info info{};
    info.nCmd = static_cast<int32_t>(headType);
    info.nTransNo = transNo;
    info.pText = out.data();
    info.nTextLen = static_cast<int32_t>(out.size());
    info.nGroupId = LookupGroup(transNo);
    info.nServerId = m_UserInfo.nServerId;
    info.nSource = 1;
    info.nReplyKind = 3;
    return DoCallback(&info);
}

// Compares the low 32 bits of the frame time; the first segment containing it wins. Example: with
// one segment [100, 200] at location 0, time 150 gives 0 and 250 gives 1; with no segments the
// flag is 0.
void CMediaClient::LocateFrameTime(int64_t t) {
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(t));
    for (int32_t i = 0; i < m_nSegCount; ++i) {
        if (m_pSegments[i].start <= low && low <= m_pSegments[i].end) {
            m_nLocationFlag = m_pSegments[i].location;
            return;
        }
    }
    m_nLocationFlag = m_nSegCount > 0 ? 1 : 0;
}

// After a reset (reference 0) the next timestamped frame becomes the reference and frames less
// than 1000 later are not reported; example: reference 5000 skips 5600, and 6200 sets it back to
// -1 so reporting goes on. Frames of type 4 bypass this.
void CMediaClient::ReportProgress(const MediaFrameRecord& frame, bool firstOfBatch) {
    if (frame.nFrameType != 4) {
        if (frame.nTimeStamp == 0) {
            return;
        }
        const int64_t ref = m_nProgressRef.load();
        if (ref == 0) {
            m_nProgressRef.store(static_cast<int64_t>(frame.nTimeStamp));
            return;
        }
        if (ref != -1 && frame.nTimeStamp > static_cast<uint64_t>(ref) &&
            frame.nTimeStamp - static_cast<uint64_t>(ref) < 1000) {
            return;
        }
        m_nProgressRef.store(-1);
    }
    // The end packet: the next command packet in the stream is the server's reply, the download
    // counts as complete except for talk, and a zero m_nLastRecv stops reading and lets the
    // monitor end the session.
    if (frame.nFrameType == 4 && frame.nCodec == 0) {
        m_bCmdResponseExpected.store(true);
        if (m_nDataType != 2) {
            m_bDownloadResult.store(true);
        }
        m_nLastRecv.store(0);
        return;
    }
    // Frame times must rise; a rise of 2 to 4 is skipped and does not move m_nLastFrameTime.
    // Example: last 100, then 103 skipped, 104 skipped, 105 reported.
    if (frame.nFrameTime == 0 || frame.nFrameTime <= m_nLastFrameTime) {
        return;
    }
    const int64_t d = frame.nFrameTime - m_nLastFrameTime;
    if (d >= 2 && d <= 4) {
        return;
    }
    m_nLastFrameTime = frame.nFrameTime;
    if (firstOfBatch) {
        LocateFrameTime(frame.nFrameTime);
    }
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "DOWNLOADSTATE";
    root["DOWNLOADSTATE"]["STATE"] = 2;
    // Only the low 32 bits of the frame time go into TIME.
    root["DOWNLOADSTATE"]["TIME"] = static_cast<int32_t>(static_cast<uint32_t>(frame.nFrameTime));
    SendDownloadState(root);
    SendFlowReport(false);
    if (m_pHandler != nullptr) {
        int64_t ft = frame.nFrameTime;
        m_pHandler->Notify(MEDIA_NOTIFY_DOWNLOAD_PROGRESS, &ft);
    }
}

// Any other value counts as server flow.
void CMediaClient::AddFlow(int which, uint32_t bytes) {
    CAutoCri lock(&m_CounterLock);
    switch (which) {
        case kFlowSend:
            m_nFlowSend += bytes;
            break;
        case kFlowDevice:
            m_nFlowDev += bytes;
            break;
        default:
            m_nFlowSvr += bytes;
            break;
    }
}

// Reports at most every 5000 ms unless forced; the unsigned tick difference stays right across a
// wrap. The counters are taken and zeroed under the lock and the callback runs outside it; nothing
// is sent when all three are zero.
void CMediaClient::SendFlowReport(bool force) {
    uint32_t sent;
    uint32_t dev;
    uint32_t svr;
    {
        CAutoCri lock(&m_CounterLock);
        const uint32_t now = platform::GetTickCount();
        if (!force && now - m_nFlowTick < 5000) {
            return;
        }
        sent = m_nFlowSend;
        dev = m_nFlowDev;
        svr = m_nFlowSvr;
        m_nFlowSend = m_nFlowDev = m_nFlowSvr = 0;
        m_nFlowTick = now;
    }
    if (sent == 0 && dev == 0 && svr == 0) {
        return;
    }
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "BASECMD";
    root["BASECMD"]["FLOWRDEV"] = dev;
    root["BASECMD"]["FLOWRSVR"] = svr;
    root["BASECMD"]["FLOWSEND"] = sent;
    std::string text = MediaJsonWrite(root);
    videosdk_cmd_info info{};
    info.nCmd = 0x100017;
    info.nTransNo = m_ClientInfo.nTransNo;
    info.pText = text.data();
    info.nTextLen = static_cast<int32_t>(text.size());
    info.nGroupId = LookupGroup(m_ClientInfo.nTransNo);
    info.nServerId = m_UserInfo.nServerId;
    info.nSource = 1;
    info.nReplyKind = 3;
    DoCallback(&info);
}

void CMediaClient::SendDownloadState(const Json::Value& root) {
    // Passed whole: the end message of a failed download can pass 127
    // characters, and a text cut there would no longer be JSON.
    std::string text = MediaJsonWrite(root);
    videosdk_cmd_info info{};
    info.nCmd = 0x10000A;
    info.nTransNo = m_ClientInfo.nTransNo;
    info.pText = text.data();
    info.nTextLen = static_cast<int32_t>(text.size());
    info.nGroupId = m_ClientInfo.nContext;
    info.nServerId = 0;
    info.nSource = 3;
    info.nReplyKind = 3;
    DoCallback(&info);
}

// State 1 for a saved file that succeeded, 3 for a finished section of an unsaved one, 0 for a
// failure; only a failure carries the resume data: the last written timestamp and frame time, each
// split into high and low halves, and the frames since the last type 0 frame.
void CMediaClient::SendDownloadEnd() {
    int state = 0;
    if (m_bDownloadResult.load()) {
        state = m_ClientInfo.nSaveToFile == 1 ? 1 : 3;
    }
    DebugLine("file download end msg, state=%d(1success,0failure,3sectionend).\n", state);
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "DOWNLOADSTATE";
    Json::Value& ds = root["DOWNLOADSTATE"];
    ds["STATE"] = state;
    if (state == 0) {
        ds["PTSH"] = static_cast<uint32_t>(m_nLastAviStamp >> 32);
        ds["PTSL"] = static_cast<uint32_t>(m_nLastAviStamp);
        ds["PACNT"] = m_nAviFramesSinceKey;
        ds["TIMEH"] = static_cast<uint32_t>(static_cast<uint64_t>(m_nLastFrameTime) >> 32);
        ds["TIMEL"] = static_cast<uint32_t>(static_cast<uint64_t>(m_nLastFrameTime));
    }
    SendDownloadState(root);
}

void CMediaClient::SendConnectionBreak() {
    Json::Value root(Json::objectValue);
    root["CMDTYPE"] = "CONNECTION";
    Json::Value& c = root["CONNECTION"];
    c["FROM"] = "MEDIA";
    c["REASON"] = "TIMEOUT";
    c["RECVWLEN"] = m_nRecvTotal.load();
    c["STATE"] = "BREAK";
    std::string text = MediaJsonWrite(root);
    if (m_pHandler != nullptr) {
        // The text lives only for the Notify call.
        m_pHandler->Notify(MEDIA_NOTIFY_CONNECTION_BREAK, text.data());
    }
}

// ---------------------------------------------------------------- sending

uint32_t CMediaClient::SendCommand(int32_t transNo, const char* paramText, uint32_t msgType, int32_t paramLength,
                                   bool sendNow) {
    std::string text;
    uint32_t rc = MediaBuildMessageText(msgType, GetSessionId(), transNo, paramText, paramLength, text);
    if (rc != 0) {
        WriteLog(kLogSrc, __LINE__, 1, "client parse json:%s failed.",
                 paramText ? std::string(paramText, strnlen(paramText, static_cast<size_t>(paramLength))).c_str() : "");
        return rc;
    }
    const int p = MediaPaddedLength(static_cast<int>(text.size()));
    if (p < 0) {
        return kMediaErrInvalid;
    }
    const int packetLen = kMediaCmdHeadSize + p;
    CMyMessageBlock* block = nullptr;
    try {
        block = new CMyMessageBlock(static_cast<int>(sizeof(QueuedCommandHead)) + packetLen);
    } catch (...) {
        return kMediaErrNoMemory;
    }
    QueuedCommandHead qh{this, packetLen, 0};
    block->Copy(&qh, sizeof(qh));
    uint8_t* packet = reinterpret_cast<uint8_t*>(block->WritePtr());
    if (MediaFramePacket(text, msgType, packet, block->Space()) != packetLen) {
        block->Release();
        return kMediaErrNoMemory;
    }
    block->WritePtr(packetLen);
    if (m_nState.load() == Idle) {
        block->Release();
        return kMediaErrUnavailable;
    }
    if (sendNow) {
        rc = SendPacket(this, packet, packetLen);
        block->Release();
        dbgsm_outmsgA(text.c_str());
        return rc;
    }
    if (m_pCmdQueue == nullptr || m_pCmdQueue->EnqueueTail(block) < 0) {
        block->Release();
        return kMediaErrUnavailable;
    }
    return 0;
}

// Sends under m_SockLock, so it never overlaps CloseSocket or another send. A would-block failure
// is tried once more after 200 ms; any other failure zeroes m_nLastRecv for the monitor.
uint32_t CMediaClient::SendPacket(CMediaClient* client, const uint8_t* packet, int32_t length) {
    if (client == nullptr || packet == nullptr || length < kMediaCmdHeadSize) {
        return kMediaErrInvalid;
    }
    const uint32_t type = MediaParseHead(packet).type;
    CMyGuard guard(client->m_SockLock);
    guard.Lock();
    const MY_HANDLE h = client->m_Sock.GetHandle();
    if (QLIX_UTIL::send_fix_data(h, reinterpret_cast<const char*>(packet), length) != 0) {
        const int err = MY_OS::LastError();
        WriteLog(kLogSrc, __LINE__, 1, "send message[0x%04X] to client failed.", type);
        if (err == EWOULDBLOCK || err == EAGAIN) {
            MY_OS::Sleep(200);
            QLIX_UTIL::send_fix_data(h, reinterpret_cast<const char*>(packet), length);
            return 0;
        }
        client->m_nLastRecv.store(0);
        return kMediaErrWrite;
    }
    client->AddFlow(kFlowSend, static_cast<uint32_t>(length));
    if (type == kMediaMsgPlayControl) {
        client->DebugLine("media send data cmd=0x%X.\n", type);
    }
    return 0;
}

// Media sessions queue the command; the first command marks its reply as expected so
// ProcessCommandBuffer keeps it out of the media. Command sessions connect on first use and send
// at once.
uint32_t CMediaClient::SendCmdInfo(const videosdk_cmd_info* cmd) {
    if (cmd == nullptr) {
        WriteLog(kLogSrcCmd, __LINE__, 1, "send data invalid param.");
        return kMediaErrInvalid;
    }
    if (m_nRemoteType == 1) {
        return kMediaErrFtpSession;
    }
    {
        char head[128];
        snprintf(head, sizeof(head), "send in media connection addr=%p, cientid=%d, cmd=", static_cast<void*>(this),
                 m_nSlotIndex);
        std::string all = head;
        if (cmd->pText != nullptr && cmd->nTextLen > 0) {
            all.append(cmd->pText, strnlen(cmd->pText, static_cast<size_t>(cmd->nTextLen)));
        }
        all.push_back('\n');
        dbgsm_outmsgA(all.c_str());
    }
    const int32_t textLen = cmd->pText != nullptr ? cmd->nTextLen : 0;
    if (IsMediaSession()) {
        if (static_cast<uint32_t>(cmd->nCmd) == kMediaMsgCmdFirst) {
            m_bCmdResponseExpected.store(true);
        }
        return SendCommand(cmd->nTransNo, cmd->pText, static_cast<uint32_t>(cmd->nCmd), textLen, false);
    }
    {
        // One connect for concurrent first sends.
        CMyGuard guard(m_ConnectLock);
        guard.Lock();
        if (m_nState.load() != Online) {
            uint32_t rc = ConnectServer();
            if (rc != 0) {
                m_nState.store(Idle);
                return rc;
            }
            m_nRdOffset = 0;
            m_nWrOffset = 0;
            m_bActive.store(true);
            m_nLastRecv.store(NowSeconds());
            m_nState.store(Online);
            // A failed read start leaves the session Online with a zero m_nLastRecv, which
            // CheckAlive turns into Broken.
            rc = StartRead();
            if (rc != 0) {
                m_nLastRecv.store(0);
            }
        }
    }
    {
        CMyGuard guard(m_TransLock);
        guard.Lock();
        // Recorded before sending so the reply can find its group in LookupGroup.
        m_PendingTransactions[cmd->nTransNo] = PendingTransaction{cmd->nGroupId, cmd->nTransNo, NowSeconds()};
    }
    return SendCommand(cmd->nTransNo, cmd->pText, static_cast<uint32_t>(cmd->nCmd), textLen, true);
}

// ---------------------------------------------------------------- monitor, logout

bool CMediaClient::CheckAlive() {
    const int32_t state = m_nState.load();
    if (state == Reserved) {
        return false;
    }
    if (state == Idle || state == Broken) {
        return true;
    }
    if (m_nLastRecv.load() == 0) {
        if (!IsMediaSession()) {
            m_nState.store(Broken);
        }
        return true;
    }
    if (m_nDataType == 2) {
        return false;
    }
    if (m_nRemoteType == 1) {
        // No keep-alive: an FTP download has no media-server connection to
        // keep (the design queued them to fail on its unconnected socket).
        if (m_nPending.load() == 0) {
            // Resumes the FTP transfer once the data thread has handled every queued piece.
            FtpReadOn();
        }
        return false;
    }
    const int64_t now = NowSeconds();
    // The time is kept only when the keep-alive was queued, so a failed one is tried again on the
    // next call.
    if (now - m_nLastKeepAlive >= 10) {
        if (SendCommand(0, nullptr, kMediaMsgKeepAlive, 0, false) == 0) {
            m_nLastKeepAlive = now;
        }
    }
    return false;
}

// Types 2 and 4 fall back to 0, so a second call does not stop talk or leave the broadcast again;
// type 3 keeps its value.
void CMediaClient::StopAudioSide() {
    // Not under the sink lock: stopping talk waits for the encoder's callback,
    // which writes into the recorder. The recorder has a lock of its own, so
    // its files are not closed under a write either.
    switch (m_nDataType) {
        case 2:
            Hooks().StopTalk(this);
            m_nDataType = 0;
            break;
        case 4:
            Hooks().LeaveBroadcast(this);
            m_nDataType = 0;
            break;
        case 3:
            Hooks().StopAudioRecord(this);
            break;
        default:
            break;
    }
}

uint32_t CMediaClient::Logout(const videosdk_cmd_info* stopCmd, bool notify) {
    // With notify, nothing is done while queued packets wait, so the end is reported after the
    // data thread delivered all of them; an Idle session is already logged out.
    if ((notify && m_nPending.load() > 0) || m_nState.load() == Idle) {
        return 0;
    }
    StopAudioSide();
    // An FTP download has no server connection to tell.
    if (m_nRemoteType != 1 && stopCmd != nullptr && stopCmd->pText != nullptr && stopCmd->nTextLen > 0) {
        DebugLine("start send stop command to server.\n");
        SendCommand(stopCmd->nTransNo, stopCmd->pText, static_cast<uint32_t>(stopCmd->nCmd), stopCmd->nTextLen, true);
        MY_OS::Sleep(20);
    }
    // Idle before the socket closes, so HandleMessage drops any packet still queued.
    m_nState.store(Idle);
    CloseSocket();
    if (m_nRemoteType == 1) {
        Hooks().FtpClose(this);
    }
    // A download succeeded when its end packet came and its file was
    // finished; a stream broken before its end stays a failure whatever the
    // closing of its file gives.
    const bool endReached = m_bDownloadResult.load();
    // An FTP file that delivered no bytes may leave no AVI file without failing.
    const bool emptyFile = m_nRemoteType == 1 && m_nFtpBytes == 0;
    const bool fileFinished = CloseSinks(emptyFile);
    m_bDownloadResult.store(endReached && fileFinished);
    DebugLine("media client logout, notify=%d, clientype=%d.\n", notify ? 1 : 0, m_ClientInfo.nRequestCmd);
    if (notify) {
        SendFlowReport(true);
        if (m_ClientInfo.nRequestCmd == static_cast<int32_t>(kMediaMsgRemoteFile)) {
            SendDownloadEnd();
        } else if (m_bActive.load()) {
            // A stream that was never active reports no break.
            SendConnectionBreak();
        }
    }
    m_bActive.store(false);
    if (m_pDumpFile != nullptr) {
        MY_OS::Sleep(20);
        CloseDump();
    }
    DebugLine("media client logout svrip=%s, port=%d, clientid = %d, this = %p.\n", m_UserInfo.szServerIp,
              m_UserInfo.nServerPort, m_nSlotIndex, static_cast<void*>(this));
    PublishTestState();
    return 0;
}

bool CMediaClient::IsLocalRecording() {
    std::lock_guard<std::mutex> sinks(m_SinkLock);
    return m_pLocalRecord != nullptr;
}

// True when there was no AVI file or it was finished; AVI_E_NO_VIDEO counts as finished only when
// nothing was expected. The local record is closed in every case.
bool CMediaClient::CloseSinks(bool nothingExpected) {
    std::lock_guard<std::mutex> sinks(m_SinkLock);
    bool finished = true;
    if (m_pAvi != nullptr) {
        // An empty FTP file leaves no AVI file behind, and that is its whole
        // result; any other download without video failed.
        const int32_t rc = Hooks().AviEnd(m_pAvi);
        finished = rc == 0 || (nothingExpected && rc == static_cast<int32_t>(AVI_E_NO_VIDEO));
        m_pAvi = nullptr;
    }
    if (m_pLocalRecord != nullptr) {
        Hooks().LocalRecordClose(m_pLocalRecord);
        m_pLocalRecord = nullptr;
    }
    return finished;
}

// ---------------------------------------------------------------- debug aids

void CMediaClient::OpenDump() {
    CloseDump();
    const std::string dir = platform::DirectoryOf(platform::ExecutablePath());
    auto* path = static_cast<char*>(BKP_CreateMem(2048, kLogSrc, "CMediaClient::OpenDump", __LINE__, 0));
    if (path == nullptr) {
        return;
    }
    snprintf(path, 2048, "%s/log/media.recv1_time.%d_tick.%d_%08X_dec.%08X.rtsp", dir.c_str(),
             static_cast<int>(NowSeconds()), static_cast<int>(platform::GetTickCount()),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pHandler)));
    FILE* f = fopen(path, "w+b");
    BKP_DeleteMem(path, kLogSrc, "CMediaClient::OpenDump", __LINE__);
    CMyGuard guard(m_DumpLock);
    guard.Lock();
    m_pDumpFile = f;
}

void CMediaClient::CloseDump() {
    CMyGuard guard(m_DumpLock);
    guard.Lock();
    if (m_pDumpFile != nullptr) {
        fclose(static_cast<FILE*>(m_pDumpFile));
        m_pDumpFile = nullptr;
    }
}

// Only while a window with this name exists; the shared memory is created once per session and
// kept, and the window is sent its number plus 90000.
void CMediaClient::PublishTestState() {
    platform::HWND wnd = platform::FindWindow("~qlix_sdk_test_state~");
    if (wnd == nullptr) {
        return;
    }
    if (m_pTestState == nullptr) {
        auto* sm = new CShareMemory(60);
        if (!sm->Create(BKP_GetANumber())) {
            delete sm;
            return;
        }
        m_pTestState = sm;
    }
    platform::PostMessage(wnd, 1125, 4, static_cast<intptr_t>(m_pTestState->GetNumber()) + 90000);
}
