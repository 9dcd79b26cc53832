// FTP downloads: a recorder's file read from an FTP server instead of a media
// server's stream, through the same frame assembly, delivery and files as a
// streamed download.
#include <json/value.h>

#include <mutex>
#include <new>

#include "FtpClient.h"
#include "MediaDataHandler.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "mediacom/MediaFrameAssembler.h"
#include "networklib/MyMessageQueue.h"
#include "networklib/MyOS.h"

namespace {

// How long a read waits for bytes the server has not sent yet: short, since
// the data thread that asks serves every other session on its queue too.
constexpr uint32_t kReadWaitMs = 20;
// Room a read needs in the data queue besides the piece (the queue's head):
// a piece is read only when it can be queued at once.
constexpr int64_t kQueueSlack = 64;

int64_t Now() { return static_cast<int64_t>(MY_OS::GetTimeOfDay().Sec()); }

}  // namespace

uint32_t CMediaClient::InitFtp() {
    Json::Value param;
    if (!MediaJsonParse(m_strParam.data(), m_strParam.size(), param) || !param.isObject() ||
        !param["FILENAME"].isString()) {
        m_nState.store(Idle);
        return kMediaErrInvalid;
    }
    const std::string file = param["FILENAME"].asString();
    const std::string user = param["USERNAME"].isString() ? param["USERNAME"].asString() : std::string();
    const bool hasPassword = param["PASSWORD"].isString();
    const std::string password = hasPassword ? param["PASSWORD"].asString() : std::string();
    // Passive unless "PASSIVE" is there with another value than 1.
    const bool passive = !param.isMember("PASSIVE") || (param["PASSIVE"].isInt() && param["PASSIVE"].asInt() == 1);

    FtpClose();
    auto* ftp = new (std::nothrow) CFtpClient();
    if (ftp == nullptr) {
        m_nState.store(Idle);
        return kMediaErrNoMemory;
    }
    uint32_t rc = ftp->Open(file, user, m_UserInfo.szServerIp, m_UserInfo.nServerPort, hasPassword ? &password : nullptr,
                            passive);
    if (rc == 0) {
        // Set at the end of the file only: a broken transfer is a failure,
        // with or without a file.
        m_bDownloadResult.store(false);
        m_bMultiPlay = false;
        m_bLocalRecording = false;
        if (m_ClientInfo.nSaveToFile == 1 && OpenDownloadFile() != 0) {
            rc = kMediaErrFileCreate;
        }
    }
    if (rc != 0) {
        delete ftp;
        m_nState.store(Idle);
        return rc;
    }
    m_nLastAviStamp = 0;
    m_nAviFramesSinceKey = 0;
    m_nLastFrameTime = 0;
    if (m_pAssembler == nullptr) {
        m_pAssembler = Hooks().CreateAssembler(MediaBaseConfig().nTypeFor, false);
    }
    if (m_pAssembler == nullptr) {
        delete ftp;
        CloseSinks();
        m_nState.store(Idle);
        return kMediaErrNoMemory;
    }
    m_pAssembler->ResetData(m_nDataType);
    {
        std::lock_guard<std::mutex> lock(m_FtpLock);
        m_pFtp = ftp;
        m_nFtpBytes = 0;
        // Nothing of an earlier use of the slot goes before the file.
        m_nRdOffset = 0;
        m_nWrOffset = 0;
    }
    m_nLastRecv.store(Now());
    m_nState.store(Online);
    m_bActive.store(true);
    DebugLine("ftp download addr=%p, cientid=%d, svrip=%s, port=%d, passive=%d.\n", static_cast<void*>(this),
              m_nSlotIndex, m_UserInfo.szServerIp, m_UserInfo.nServerPort, passive ? 1 : 0);
    FtpReadOn();  // the first piece, on the login's thread
    return 0;
}

void CMediaClient::FtpReadNext() {
    // The data thread never waits here: whoever holds the lock is reading
    // (and may itself wait for room in this thread's queue).
    std::unique_lock<std::mutex> lock(m_FtpLock, std::try_to_lock);
    if (lock.owns_lock()) {
        FtpReadLocked();
    }
}

void CMediaClient::FtpReadOn() {
    std::lock_guard<std::mutex> lock(m_FtpLock);
    FtpReadLocked();
}

void CMediaClient::FtpReadLocked() {
    if (m_pFtp == nullptr || m_nState.load() != Online || m_nLastRecv.load() == 0 || m_pBuffer == nullptr) {
        return;
    }
    // A piece that found no room in the data queue goes first. Nothing here
    // waits for room: the data thread would wait for room only it can make,
    // and a logout waiting for this lock would wait with it.
    if (m_nWrOffset > m_nRdOffset && !QueueFtpPiece()) {
        return;  // still no room: the monitor's next pass tries again
    }
    m_nRdOffset = 0;
    m_nWrOffset = 0;
    if (m_pDataQueue != nullptr && !m_pDataQueue->HasRoomFor(m_nBufCapacity + kQueueSlack)) {
        return;
    }
    int32_t n = 0;
    switch (m_pFtp->Read(m_pBuffer, m_nBufCapacity, &n, kReadWaitMs)) {
        case CFtpClient::ReadResult::kData:
            m_nWrOffset = n;
            m_nFtpBytes += n;
            m_nRecvTotal.fetch_add(static_cast<uint32_t>(n));
            AddFlow(kFlowDevice, static_cast<uint32_t>(n));
            m_nLastRecv.store(Now());
            QueueFtpPiece();
            break;
        case CFtpClient::ReadResult::kNothingYet:
            break;  // the monitor's next pass reads on
        case CFtpClient::ReadResult::kEnd:
            // The whole file: the monitor ends the session and reports it.
            m_bCmdResponseExpected.store(true);
            if (m_nDataType != 2) {
                m_bDownloadResult.store(true);
            }
            m_nLastRecv.store(0);
            break;
        case CFtpClient::ReadResult::kFailed:
            m_nLastRecv.store(0);
            break;
    }
}

bool CMediaClient::QueueFtpPiece() {
    if (!QueuePacket(m_pBuffer + m_nRdOffset, m_nWrOffset - m_nRdOffset, 0, false)) {
        return false;
    }
    m_nRdOffset = m_nWrOffset;
    return true;
}

void CMediaClient::FtpClose() {
    CFtpClient* ftp = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_FtpLock);  // a read in progress ends first
        ftp = m_pFtp;
        m_pFtp = nullptr;
    }
    delete ftp;
}

uint32_t CMediaClientHooks::InitFtp(CMediaClient* session) { return session->InitFtp(); }

void CMediaClientHooks::FtpReadNext(CMediaClient* session) { session->FtpReadNext(); }

void CMediaClientHooks::FtpClose(CMediaClient* session) { session->FtpClose(); }
