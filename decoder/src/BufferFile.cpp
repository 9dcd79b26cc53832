/*
 * Spills media frames to a chain of numbered temporary files and hands them back in the order they
 * were put. PutFrame writes each frame's bytes to the current write file and then lists its
 * record, without a data pointer, in m_frames. Once a file passes the size limit, the next file is
 * opened. GetFrameInfo reads the front record's bytes from the read file into a growing read
 * buffer, moves to the next file once its read position passes the same limit, and removes the
 * record only after every byte arrived. The record list and file table are shared under m_cri.
 */
#include "decoder/BufferFile.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "blockpool.h"
#include "common/AutoCri.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"

namespace {

constexpr const char* kOrigin = "BufferFile";

// Frame types below 3 count as video; every other type is skipped by the time bookkeeping.
bool IsVideo(const MediaFrameRecord& f) {
    return f.nFrameType < 3;
}

// The header and payload are taken as one block at pData. They are summed in 64 bits so two large
// 32-bit lengths cannot overflow.
int64_t FrameBytes(const MediaFrameRecord& f) {
    return int64_t(f.nHeadLen) + f.nPayloadLen;
}

void Pause(uint32_t ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace

CBufferFile::CBufferFile() : CBufferFile(Options()) {}

CBufferFile::CBufferFile(const Options& options) : m_opt(options) {}

CBufferFile::~CBufferFile() {
    if (m_pWriteFile != nullptr) {
        std::fclose(m_pWriteFile);
    }
    if (m_pReadFile != nullptr) {
        std::fclose(m_pReadFile);
    }
    for (const FileEntry& f : m_files) {
        std::remove(f.name.c_str());
    }
    if (m_pReadBuf != nullptr) {
        BKP_DeleteMem(m_pReadBuf, kOrigin, "CBufferFile::~CBufferFile", __LINE__);
    }
}

bool CBufferFile::Init() {
    // Init runs its work once; a later call returns the stored result without retrying, even after
    // a failure.
    if (m_bInitDone) {
        return m_bInitResult;
    }
    m_bInitDone = true;
    const std::string folder = platform::GetTempPath() + "qlix/";
    if (!platform::CreateDirectories(folder)) {
        return false;
    }
    // The frames are the user's video: nobody else may read them. A folder of
    // another user cannot be changed, and is not written into.
    std::error_code ec;
    // Replacing the folder's permissions fails when the folder belongs to another user, and that
    // failure stops Init.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec) {
        platform::DebugPrintfA("buffer file folder %s is not ours (%s).\n", folder.c_str(), ec.message().c_str());
        return false;
    }
    char prefix[64];
    // The tick and the object's address make the prefix differ between buffer files, so "wbx" does
    // not collide with another object's files.
    std::snprintf(prefix, sizeof prefix, "qlix.t%u.m%p.", platform::GetTickCount(), static_cast<void*>(this));
    m_prefix = folder + prefix;
    {
        CAutoCri lock(&m_cri);
        m_nReadIndex = 0;
        // Opening the read file straight after the first write file makes both sides start on the
        // same, still empty, file.
        OpenNextWriteFile();
        if (m_pWriteFile == nullptr || !OpenReadFile()) {
            return false;
        }
    }
    m_pReadBuf = static_cast<uint8_t*>(BKP_CreateMem(kInitialReadBuffer, kOrigin, "CBufferFile::Init", __LINE__, 0));
    if (m_pReadBuf == nullptr) {
        m_nReadBufSize = 0;
        return false;
    }
    m_nReadBufSize = kInitialReadBuffer;
    m_nReadFailures = 0;
    m_nNewestVideoTime = 0;
    m_bInitResult = true;
    return true;
}

void CBufferFile::OpenNextWriteFile() {
    if (m_pWriteFile != nullptr) {
        std::fclose(m_pWriteFile);
        m_pWriteFile = nullptr;
    }
    // The index is raised before the name is built, so each file's number equals its position in
    // m_files, which PutFrame uses to find the current entry.
    ++m_nWriteIndex;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%03d.tmp", m_nWriteIndex);
    // A file stays listed after it is closed, so the reader can still open it and the destructor
    // removes it.
    m_files.push_back({m_prefix + suffix, 0});
    // "x": never reuse a file someone else put there.
    m_pWriteFile = std::fopen(m_files.back().name.c_str(), "wbx");
    if (m_pWriteFile != nullptr) {
        // Unbuffered: each frame is one write, in the file before its record
        // is listed, and a failed write leaves nothing pending.
        std::setvbuf(m_pWriteFile, nullptr, _IONBF, 0);
    }
    m_nWritePos = 0;
    platform::DebugPrintfA("this=%p, Start create new buffer file index=%d, name=%s.\n", static_cast<void*>(this),
                           m_nWriteIndex, m_files.back().name.c_str());
}

bool CBufferFile::OpenReadFile() {
    if (m_pReadFile != nullptr) {
        std::fclose(m_pReadFile);
        m_pReadFile = nullptr;
    }
    // A reader that has run ahead of the files created so far gets false here instead of a null
    // open.
    if (m_nReadIndex < 0 || m_nReadIndex >= int32_t(m_files.size())) {
        return false;
    }
    m_pReadFile = std::fopen(m_files[m_nReadIndex].name.c_str(), "rb");
    if (m_pReadFile == nullptr) {
        return false;
    }
    std::setvbuf(m_pReadFile, nullptr, _IONBF, 0);
    m_nReadPos = 0;
    platform::DebugPrintfA("this=%p, Start read new buffer file index=%d, name=%s.\n", static_cast<void*>(this),
                           m_nReadIndex, m_files[m_nReadIndex].name.c_str());
    return true;
}

bool CBufferFile::PutFrame(const MediaFrameRecord* frame) {
    if (frame == nullptr || frame->pData == nullptr || frame->nPayloadLen < 0 || m_pWriteFile == nullptr) {
        return false;
    }
    const int64_t size = FrameBytes(*frame);
    // The reader takes a frame in one buffer of a 32-bit size, and a frame of
    // no bytes could not be told from one not yet written.
    if (size <= 0 || size > INT32_MAX) {
        return false;
    }
    const size_t written = std::fwrite(frame->pData, 1, size_t(size), m_pWriteFile);
    if (written != size_t(size)) {
        // The next frame overwrites what got through.
        std::clearerr(m_pWriteFile);
        // No record is listed for a failed write, so the reader never asks for the partial bytes.
        fseeko(m_pWriteFile, m_nWritePos, SEEK_SET);
        return false;
    }
    m_nWritePos += size;
    // Listing the record only after the unbuffered write means any frame GetFrameInfo sees is
    // already in the file.
    CAutoCri lock(&m_cri);
    MediaFrameRecord rec = *frame;
    rec.pData = nullptr;  // the caller's bytes are gone after this call
    m_frames.push_back(rec);
    FileEntry& file = m_files[m_nWriteIndex];
    file.nBytes += size;
    // The limit is checked after the frame is written, so a frame never spans two files. A file
    // can pass the limit by up to one frame.
    if (PastLimit(file.nBytes, m_opt.nFileLimit)) {
        OpenNextWriteFile();
    }
    if (IsVideo(*frame)) {
        m_nNewestVideoTime = frame->nFrameTime;
    }
    // New data arms one more short-read report.
    m_bReportShortRead = true;
    return true;
}

bool CBufferFile::GetFrameInfo(MediaFrameRecord* frame) {
    if (frame == nullptr) {
        return false;
    }
    {
        CAutoCri lock(&m_cri);
        if (m_frames.empty()) {
            return false;
        }
        *frame = m_frames.front();
    }
    frame->pData = nullptr;
    const int64_t size = FrameBytes(*frame);
    // The buffer grows to the exact frame size and never shrinks. If allocation fails, the size
    // becomes 0 and the frame stays listed, so the next call tries again.
    if (size > m_nReadBufSize) {
        if (m_pReadBuf != nullptr) {
            BKP_DeleteMem(m_pReadBuf, kOrigin, "CBufferFile::GetFrameInfo", __LINE__);
        }
        m_pReadBuf = static_cast<uint8_t*>(
            BKP_CreateMem(static_cast<int32_t>(size), kOrigin, "CBufferFile::GetFrameInfo", __LINE__, 0));
        if (m_pReadBuf == nullptr) {
            m_nReadBufSize = 0;
            return false;
        }
        m_nReadBufSize = static_cast<int32_t>(size);
    }
    {
        CAutoCri lock(&m_cri);
        bool ok = true;
        // The reader leaves a file when its position passes the same limit the writer used, which
        // happens right after that file's last frame.
        if (m_pReadFile != nullptr && PastLimit(m_nReadPos, m_opt.nFileLimit)) {
            ++m_nReadIndex;
            ok = OpenReadFile();
        } else if (m_pReadFile == nullptr) {
            // Opening failed before: try the same file again, never skip one.
            ok = OpenReadFile();
        }
        if (!ok) {
            return false;
        }
    }
    // glibc keeps end-of-file once seen; the writer may have added bytes since.
    std::clearerr(m_pReadFile);
    const size_t got = std::fread(m_pReadBuf, 1, size_t(size), m_pReadFile);
    if (got == size_t(size)) {
        // The returned pointer stays valid until a later call reads into or replaces the buffer.
        frame->pData = m_pReadBuf;
        m_nReadPos += size;
        m_nReadFailures = 0;
        CAutoCri lock(&m_cri);
        m_frames.pop_front();
        return true;
    }
    // After a failed read the frame stays at the front, so the next call reads it again from
    // m_nReadPos.
    ReadFailed(m_nReadPos, static_cast<int32_t>(got), frame->nPayloadLen);
    if (got > 0) {
        fseeko(m_pReadFile, m_nReadPos, SEEK_SET);  // the whole frame again next time
    }
    return false;
}

// Empty reads count the failure before pausing, short reads after. The pause is short up to 100
// failures and long after that. Empty-read lines are printed for the first 99 failures and then
// every 100th.
void CBufferFile::ReadFailed(int64_t readPos, int32_t bytesRead, int32_t payloadLen) {
    int32_t frames = 0;
    bool report = false;
    {
        CAutoCri lock(&m_cri);
        frames = static_cast<int32_t>(m_frames.size());
        if (bytesRead > 0) {
            report = m_bReportShortRead;
            m_bReportShortRead = false;
        }
    }
    if (bytesRead == 0) {
        ++m_nReadFailures;
        if (m_nReadFailures < 100 || m_nReadFailures % 100 == 0) {
            platform::DebugPrintfA(
                "read file buffer returned 0, then goto start to read,this=%p, now file pos=%llu, framecount=%d.\n",
                static_cast<void*>(this), static_cast<unsigned long long>(readPos), frames);
        }
        Pause(m_nReadFailures <= 100 ? m_opt.nShortPauseMs : m_opt.nLongPauseMs);
        return;
    }
    if (report) {
        platform::DebugPrintfA("this=%p read len=%d, but the really len is %d, now file pos=%llu, framecount=%d.\n",
                               static_cast<void*>(this), bytesRead, payloadLen,
                               static_cast<unsigned long long>(readPos), frames);
    }
    Pause(m_nReadFailures <= 100 ? m_opt.nShortPauseMs : m_opt.nLongPauseMs);
    ++m_nReadFailures;
}

// Counts the video frames at the head that share the first video frame's time stamp, but only once
// that second is complete. With a head at 9 and the newest video at 10, it returns 0 unless ended.
// With the newest at 11, it counts the time-9 frames up to the first video frame of another time.
int32_t CBufferFile::CountHeadSecond(int64_t* time, bool ended) {
    CAutoCri lock(&m_cri);
    if (time != nullptr) {
        *time = 0;
    }
    auto it = m_frames.begin();
    while (it != m_frames.end() && !IsVideo(*it)) {
        ++it;
    }
    if (it == m_frames.end()) {
        return 0;
    }
    const int64_t t = it->nFrameTime;
    if (time != nullptr) {
        *time = t;
    }
    // A time stamp of 0 is never counted.
    if (t == 0) {
        return 0;
    }
    // The second may still grow while the newest video frame is in it or the next.
    if (!ended && m_nNewestVideoTime >= t && m_nNewestVideoTime - t < 2) {
        return 0;
    }
    int32_t count = 0;
    for (; it != m_frames.end(); ++it) {
        if (!IsVideo(*it)) {
            continue;
        }
        if (it->nFrameTime != t) {
            return count;
        }
        ++count;
    }
    return ended ? count : 0;  // the second's end is not buffered yet
}

std::string CBufferFile::GetCurFileName() {
    CAutoCri lock(&m_cri);
    // The name is empty before the first write file exists.
    if (m_nWriteIndex < 0) {
        return std::string();
    }
    return m_files[m_nWriteIndex].name;
}

int32_t CBufferFile::GetFrameCount() {
    CAutoCri lock(&m_cri);
    return static_cast<int32_t>(m_frames.size());
}
