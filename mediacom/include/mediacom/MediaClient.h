// One TCP session with a media server: a command session (JSON requests and
// answers of the SDK core) or a media session (registered, then a raw device
// stream for a CMediaDataHandler).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MediaDataHandler.h"
#include "mediacom/MediaFrameAssembler.h"
#include "common/CmdCallbackRoot.h"
#include "common/CriticalSect.h"
#include "networklib/MyAsyncHandler.h"
#include "networklib/MyAsyncReadStreamDelegate.h"
#include "networklib/MyMessageBlock.h"
#include "networklib/MyMessageQueue.h"
#include "networklib/MyMutex.h"
#include "networklib/MyStreamSock.h"
#include "sdkrecords.h"

namespace Json {
class Value;
}
class CMyProactor;
class CMyAsyncReadResult;
class CShareMemory;
class CMediaClient;
class CMediaTalk;
class AudioFileRecorder;
class CFtpClient;

enum SessionState : int32_t {
    Idle = 0,      // not connected
    Reserved = 1,  // slot taken by a login in progress
    Online = 2,    // connected (media sessions: registered)
    Broken = 3,    // command session whose receive failed; the next send reconnects
};

// Result codes of a session.
constexpr uint32_t kMediaErrConnect = 0x80010003;
constexpr uint32_t kMediaErrRegisterSend = 0x80010004;
constexpr uint32_t kMediaErrRegisterRecv = 0x80010008;
constexpr uint32_t kMediaErrAlreadyOnline = 0x8001001A;
constexpr uint32_t kMediaErrSockOption = 0x8001001C;
constexpr uint32_t kMediaErrRegisterTimeout = 0x8001001D;
constexpr uint32_t kMediaErrRegisterJson = 0x8001001E;
constexpr uint32_t kMediaErrRefusedBase = 0x80080000;
constexpr uint32_t kMediaErrFileCreate = 0x8002001F;
constexpr uint32_t kMediaErrWrite = 0x80030019;
constexpr uint32_t kMediaErrFtpSession = 0x80F00006;
constexpr uint32_t kMediaErrUnavailable = 0x80FF0000;

// Size of the reusable receive block and the largest single read.
constexpr int kMediaRecvBlockSize = 0x20000;
// Added to a packet's size when the command buffer has to grow for it.
constexpr int kMediaBufferGrowth = 0x20040;

// Frame type of the records of the pass-through assembler: unparsed stream
// bytes exactly as received.
constexpr uint8_t kMediaFrameRaw = 0xFF;

// What a session hands to the pieces that come with later libraries (AVI
// writer, local recording, talk, voice broadcast, audio recording, FTP). The
// defaults do nothing and report what a missing piece means.
class CMediaClientHooks {
public:
    virtual ~CMediaClientHooks() = default;

    // Frame assembler for the base configuration's typefor and the multi-play
    // flag. The default gives the stream frame assembler of that format (with
    // the base configuration's dateptsbyteorder); null means the pass-through
    // assembler, which hands the received bytes on unparsed.
    virtual CMediaFrameAssembler* CreateAssembler(int32_t typeFor, bool multiPlay);

    // AVI file of a download into a file (the AVI writer); null when it cannot
    // be created.
    virtual void* AviCreate(const std::string& path, const std::string& vehicle, int32_t channel);
    virtual int32_t AviInput(void* avi, const MediaFrameRecord& frame);
    // 0 when the file was closed successfully.
    virtual int32_t AviEnd(void* avi);

    // Local recording of a live stream: by default a file of the library's
    // local file manager for the parameters' "VEHICLELICENSE" and "CHANNEL";
    // null when there is none.
    virtual void* LocalRecordOpen(CMediaClient* session, const std::string& paramText);
    virtual void LocalRecordInput(void* record, const MediaFrameRecord& frame);
    virtual void LocalRecordClose(void* record);

    // Talk (data type 2), audio recording (3, and 2 with "SAVETO") and voice
    // broadcast (4). The defaults are the session's talk, its WAV files and
    // the process's broadcast; a talk or broadcast whose encoder cannot
    // capture gives 0x80F00053.
    virtual uint32_t StartTalk(CMediaClient* session);
    virtual void StopTalk(CMediaClient* session);
    // Creates the WAV files named by the parameters' "SAVETO", if any; a file
    // that cannot be made leaves the session without recording.
    virtual void PrepareAudioRecorder(CMediaClient* session, const std::string& paramText);
    virtual void AudioRecordInput(CMediaClient* session, const MediaFrameRecord& frame);
    virtual void StopAudioRecord(CMediaClient* session);
    virtual uint32_t JoinBroadcast(CMediaClient* session);
    virtual void LeaveBroadcast(CMediaClient* session);

    // FTP download sessions (remote type 1): the session's own FTP client
    // by default.
    virtual uint32_t InitFtp(CMediaClient* session);
    virtual void FtpReadNext(CMediaClient* session);
    virtual void FtpClose(CMediaClient* session);
};

// The library-wide base configuration (set by the manager's SetVideoCount).
OCX_BASECONFIG& MediaBaseConfig();

class CMediaClient : public CMyAsyncHandler, public CCmdCallbackRoot {
public:
    CMediaClient();
    ~CMediaClient() override;
    CMediaClient(const CMediaClient&) = delete;
    CMediaClient& operator=(const CMediaClient&) = delete;

    // Completion of an asynchronous read (proactor thread).
    void HandleReadStream(CMyAsyncReadResult* result) override;
    MY_HANDLE GetHandle() override;

    // Records the group's objects and creates the buffers. 0 or 0x80050001.
    uint32_t Init(CMyProactor* proactor, CMyMessageQueue* dataQueue, CMyMessageQueue* cmdQueue,
                  int32_t slotIndex);

    // Command session (no handler, no client info): remembers the server and
    // connects at the first send. Media session: connects, registers and waits
    // for the answer. 0 or an error code.
    uint32_t Login(const videosdk_userinfo* user, CMediaDataHandler* handler, const char* paramText,
                   const videosdk_in_clientinfo* clientInfo);

    // Builds, enciphers and queues (or with sendNow writes at once) one message.
    uint32_t SendCommand(int32_t transNo, const char* paramText, uint32_t msgType, int32_t paramLength,
                         bool sendNow);

    // Sends a command record of the SDK core on this session (connecting a
    // command session on demand).
    uint32_t SendCmdInfo(const videosdk_cmd_info* cmd);

    // Once a second from the monitor thread: true when the session needs
    // attention (closed, broken, or a dead media session).
    bool CheckAlive();

    // Closes the session; with a stop command record carrying a JSON text, sends
    // it first. With notify, reports the end to the SDK core; does nothing then
    // while packets of this session are still queued. 0.
    uint32_t Logout(const videosdk_cmd_info* stopCmd, bool notify);

    // Writes one whole packet under the socket mutex. 0 or 0x80030019.
    static uint32_t SendPacket(CMediaClient* client, const uint8_t* packet, int32_t length);

    // One received packet on the data thread (head type 0 for raw stream bytes,
    // length -1 for a reset marker).
    static uint32_t HandleMessage(CMediaClient* client, const uint8_t* payload, uint32_t headType,
                                  int32_t length);

    // Worker-thread entries for the blocks the session queues: the send thread
    // passes each block of the command queue, a data thread each block of its
    // data queue. Both release the block and return the call's result.
    static uint32_t DispatchQueuedCommand(CMyMessageBlock* block);
    static uint32_t DispatchQueuedPacket(CMyMessageBlock* block);

    // A stream reset asked for by the SDK core ("CTRLFLAG" 5): queued stream
    // bytes are dropped and the assembler restarts once.
    void RequestStreamReset();

    // The test-state publication of a logout or a failed media login.
    void PublishTestState();

    // Accessors for the group.
    int32_t GetState() const { return m_nState.load(); }
    void SetState(int32_t state) { m_nState.store(state); }
    bool IsMediaSession() const { return m_pHandler != nullptr || m_bMediaRequest; }
    CMediaDataHandler* GetHandler() const { return m_pHandler; }
    bool HasClientInfo() const { return m_bMediaRequest; }
    const videosdk_userinfo& GetUserInfo() const { return m_UserInfo; }
    int32_t GetSlotIndex() const { return m_nSlotIndex; }
    int32_t GetPendingCount() const { return m_nPending.load(); }
    int32_t GetDataType() const { return m_nDataType; }
    int32_t GetDeviceType() const { return m_nDeviceType; }
    int32_t GetRemoteType() const { return m_nRemoteType; }
    int32_t GetRequestType() const { return m_ClientInfo.nRequestCmd; }
    const videosdk_in_clientinfo& GetClientInfo() const { return m_ClientInfo; }
    const std::string& GetParamText() const { return m_strParam; }
    std::string GetSessionId() const;
    bool IsActive() const { return m_bActive.load(); }
    int64_t GetLastRecvTime() const { return m_nLastRecv.load(); }
    void SetLastRecvTime(int64_t t) { m_nLastRecv.store(t); }
    uint32_t GetRecvTotal() const { return m_nRecvTotal.load(); }
    // Current command buffer capacity (tests and diagnostics).
    int32_t GetBufferCapacity() const { return m_nBufCapacity; }
    CMyStreamSock& GetSocket() { return m_Sock; }

    // The session's talk and its WAV files (the default hooks' state).
    CMediaTalk& Talk() { return *m_pTalk; }
    // True while a local recording file of this live session is open.
    bool IsLocalRecording();

    // FTP downloads (remote type 1): the file of "FILENAME" from the server of
    // the user record, through the session's frame assembly and delivery.
    // 0, 0x80060000 (no "FILENAME"), 0x80010003 (no server, login refused),
    // 0x80020005 (no such file) or 0x8002001F (the "SAVETO" file).
    uint32_t InitFtp();
    // The next piece of the file, after every batch the data thread handled;
    // the end of the file, a broken transfer or a silent server end the
    // session through the monitor. FtpReadOn is the monitor's: it reads on
    // when nothing is queued for the session (the server had sent nothing
    // when the data thread last asked, or the queue had no room).
    void FtpReadNext();
    void FtpReadOn();
    // Ends the transfer; waits for a read in progress.
    void FtpClose();
    AudioFileRecorder& Recorder() { return *m_pRecorder; }

    // Pieces of later libraries; null restores the defaults. Process-wide.
    static void SetHooks(CMediaClientHooks* hooks);
    static CMediaClientHooks& Hooks();

    // Command buffer extraction, exposed for the fuzz target and tests: the
    // next complete packet at the read offset (nullptr when none), following
    // the resynchronisation, zero-length and growth rules.
    const uint8_t* GetACmdPack();
    // Appends received bytes to the command buffer (as a completed read does);
    // false when they do not fit behind the write offset.
    bool AppendReceived(const uint8_t* data, int32_t length);
    // Runs the processing of the buffer (queuing to the data queue) and the
    // compaction, as a completed read does.
    void ProcessReceived();
    int32_t GetReadOffset() const { return m_nRdOffset; }
    int32_t GetWriteOffset() const { return m_nWrOffset; }

    // Time segments of the last login ("TIMESEGLIST").
    struct TimeSegment {
        int32_t start;
        int32_t end;
        int32_t location;
    };
    int32_t GetTimeSegmentCount() const { return m_nSegCount; }
    const TimeSegment* GetTimeSegments() const { return m_pSegments; }
    int32_t GetLocationFlag() const { return m_nLocationFlag.load(); }
    // Sets the location flag from the segment list for frame time t.
    void LocateFrameTime(int64_t t);
    // Progress and download-state steps for one delivered frame.
    void ReportProgress(const MediaFrameRecord& frame, bool firstOfBatch);
    // The periodic flow report (every 5 s unless forced).
    void SendFlowReport(bool force);

private:
    struct PendingTransaction {
        int32_t context;
        int32_t transNo;
        int64_t sendTime;
    };

    uint32_t AnsyTimeBar();
    uint32_t StartConnectSvr();
    uint32_t ConnectServer();
    uint32_t SendRegisterMsg();
    uint32_t RecvResponse();
    uint32_t StartRead();
    // The AVI file of a download into a file ("SAVETO"); kMediaErrFileCreate
    // when it cannot be made.
    uint32_t OpenDownloadFile();
    void FtpReadLocked();
    bool QueueFtpPiece();
    // The flow counters of the flow report.
    enum FlowCounter { kFlowSend = 0, kFlowDevice = 1, kFlowServer = 2 };
    bool IssueRead();
    void MoveUnreadToStart();
    void CloseSocket();
    void OpenDump();
    void CloseDump();
    void StopAudioSide();
    // False when the packet was not queued (no room and mayWait false, or no
    // memory); the caller keeps its bytes.
    bool QueuePacket(const uint8_t* payload, int32_t length, uint32_t type, bool mayWait = true);
    void QueueResetMarker(int32_t generation);
    const uint8_t* NextCmdPack();
    void ProcessCommandBuffer();
    void CompactBuffer();
    uint32_t HandleCommandMessage(const uint8_t* payload, uint32_t headType, int32_t length);
    void HandleMediaData(const uint8_t* payload, int32_t length);
    void DeliverFrame(MediaFrameRecord& frame, bool firstOfBatch);
    void DeliverToReceivers(MediaFrameRecord& frame, bool firstOfBatch);
    // Ends the files the stream writes into (AVI of a download, local
    // recording); false when the AVI file could not be finished.
    bool CloseSinks(bool nothingExpected = false);
    void SendDownloadEnd();
    void SendDownloadState(const Json::Value& root);
    void SendConnectionBreak();
    void AddFlow(int which, uint32_t bytes);
    int32_t LookupGroup(int32_t transNo);
    void DebugLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // identity
    int32_t m_nSlotIndex = -1;
    CMyMessageQueue* m_pDataQueue = nullptr;
    CMyMessageQueue* m_pCmdQueue = nullptr;

    // login data
    videosdk_userinfo m_UserInfo{};
    std::string m_strParam;
    videosdk_in_clientinfo m_ClientInfo{};
    bool m_bMediaRequest = false;
    CMediaDataHandler* m_pHandler = nullptr;
    // Set to 0 by a logout or a broken read while the data thread reads it.
    std::atomic<int32_t> m_nDataType{0};
    int32_t m_nRemoteType = 0;
    int32_t m_nDeviceType = 0xD000;

    mutable CMyMutex m_SessionIdLock;
    std::string m_strSessionId;

    std::atomic<int32_t> m_nState{Idle};
    std::atomic<bool> m_bActive{false};
    std::atomic<int64_t> m_nLastRecv{0};
    int64_t m_nLastKeepAlive = 0;

    std::atomic<uint32_t> m_nRecvTotal{0};
    std::atomic<int32_t> m_nPending{0};
    CCriticalSect m_CounterLock;
    uint32_t m_nFlowSend = 0;
    uint32_t m_nFlowDev = 0;
    uint32_t m_nFlowSvr = 0;
    uint32_t m_nFlowTick = 0;

    std::atomic<int32_t> m_nReqGeneration{0};
    std::atomic<int32_t> m_nAppliedGeneration{0};

    CMyStreamSock m_Sock;
    CMyAsyncReadStreamDelegate m_ReadDelegate;
    CMyMutex m_SockLock;
    CMyMutex m_ConnectLock;
    // Connection number: a completion of a read issued under an older one is
    // stale and ignored.
    std::atomic<uint32_t> m_nEpoch{0};
    std::atomic<uint32_t> m_nReadEpoch{0};

    CMyMessageBlock* m_pRecvBlock = nullptr;
    uint8_t* m_pBuffer = nullptr;
    int32_t m_nBufCapacity = 0;
    int32_t m_nRdOffset = 0;
    int32_t m_nWrOffset = 0;
    bool m_bHeadSkipped = false;  // the last extraction dropped a bad head

    CMyMutex m_TransLock;
    std::map<int32_t, PendingTransaction> m_PendingTransactions;

    // stream side
    CMediaFrameAssembler* m_pAssembler = nullptr;
    // Held by the data thread while it writes a frame into the session's
    // files and by whoever ends them, so that a file is never closed under a
    // write; hooks called under it must not come back into the session.
    std::mutex m_SinkLock;
    // The FTP client of a download and its reads, against the logout.
    std::mutex m_FtpLock;
    CFtpClient* m_pFtp = nullptr;
    int64_t m_nFtpBytes = 0;  // bytes of the file read so far
    void* m_pAvi = nullptr;
    void* m_pLocalRecord = nullptr;
    bool m_bLocalRecording = false;
    std::atomic<bool> m_bDownloadResult{false};
    std::atomic<bool> m_bCmdResponseExpected{false};
    bool m_bMultiPlay = false;
    int32_t m_nSegCount = 0;
    TimeSegment* m_pSegments = nullptr;
    std::atomic<int32_t> m_nLocationFlag{1};
    std::atomic<int64_t> m_nProgressRef{-1};
    int64_t m_nLastFrameTime = 0;
    uint64_t m_nLastAviStamp = 0;
    int32_t m_nAviFramesSinceKey = 0;

    // audio side: the recorder outlives the talk that writes into it
    std::unique_ptr<AudioFileRecorder> m_pRecorder;
    std::unique_ptr<CMediaTalk> m_pTalk;

    // debug
    void* m_pDumpFile = nullptr;
    CMyMutex m_DumpLock;
    CShareMemory* m_pTestState = nullptr;
};
