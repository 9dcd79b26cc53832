#include "LocalRecording.h"

#include <new>

#include "LocalFileManager.h"
#include "aviwriter.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"

namespace {

// Finishes a recording; a file that cannot be finished keeps its .tmp name.
void EndFile(void* avi, const std::string& path) {
    const int rc = avi_End(avi);
    if (rc != 0) {
        platform::DebugPrintfA("the local recording %s ended with 0x%08X.\n", path.c_str(), static_cast<unsigned>(rc));
    }
}

}  // namespace

CLocalRecording* CLocalRecording::Open(CLocalFileManager& files, const std::string& vehicle, int32_t channel) {
    std::string path;
    if (!files.GetLocalFile(&path, vehicle, channel)) {
        platform::DebugPrintfA("get a local file to save the video failed for lic=%s, channel=%d.\n", vehicle.c_str(),
                               channel);
        return nullptr;
    }
    const std::string resolved = platform::ResolvePath(path);
    // Known before the file exists, so that a deletion running meanwhile
    // passes it over (the writer makes its folders again if they went).
    files.FileOpened(resolved);
    void* avi = avi_Create(path.c_str());
    platform::DebugPrintfA("create alavi file %p for lic=%s,channel=%d,fn=%s.\n", avi, vehicle.c_str(), channel,
                           path.c_str());
    if (avi == nullptr) {
        files.FileClosed(resolved);
        return nullptr;
    }
    auto* recording = new (std::nothrow) CLocalRecording(files, avi, path, resolved, vehicle, channel);
    if (recording == nullptr) {
        EndFile(avi, path);
        files.FileClosed(resolved);
    }
    return recording;
}

CLocalRecording::CLocalRecording(CLocalFileManager& files, void* avi, std::string path, std::string resolved,
                                 std::string vehicle, int32_t channel)
    : m_Files(files),
      m_Vehicle(std::move(vehicle)),
      m_nChannel(channel),
      m_pAvi(avi),
      m_Path(std::move(path)),
      m_Resolved(std::move(resolved)) {}

CLocalRecording::~CLocalRecording() {
    EndFile(m_pAvi, m_Path);
    m_Files.FileClosed(m_Resolved);
}

void CLocalRecording::Input(const MediaFrameRecord& frame) {
    if (frame.nFrameType == 0 && m_Files.IsFull(m_Path[0])) {
        MoveOn();  // the new file starts with this key frame
    }
    if (frame.nFrameType <= 3) {  // video and audio frames, as into a downloaded file
        avi_InputStream(m_pAvi, &frame);
    }
}

void CLocalRecording::MoveOn() {
    std::string path;
    if (!m_Files.TryNextFile(&path, m_Vehicle, m_nChannel, m_Path[0])) {
        return;  // busy, or no disk has room: tried again at the next key frame
    }
    const std::string resolved = platform::ResolvePath(path);
    m_Files.FileOpened(resolved);
    void* avi = avi_Create(path.c_str());
    if (avi == nullptr) {
        m_Files.FileClosed(resolved);
        return;
    }
    platform::DebugPrintfA("the local recording moves on from %s to %s.\n", m_Path.c_str(), path.c_str());
    void* finished = m_pAvi;
    const std::string finishedPath = m_Path;
    const std::string finishedResolved = m_Resolved;
    m_pAvi = avi;
    m_Path = path;
    m_Resolved = resolved;
    EndFile(finished, finishedPath);
    m_Files.FileClosed(finishedResolved);
}
