// The local recording of one live session: an AVI file on a disk the
// library's file manager chose, fed with every frame the session assembles.
#pragma once

#include <cstdint>
#include <string>

#include "MediaDataHandler.h"

class CLocalFileManager;

class CLocalRecording {
public:
    // The file of a vehicle's channel; null when there is none (a debug line
    // says why) and the session runs on without recording.
    static CLocalRecording* Open(CLocalFileManager& files, const std::string& vehicle, int32_t channel);
    ~CLocalRecording();  // finishes the file
    CLocalRecording(const CLocalRecording&) = delete;
    CLocalRecording& operator=(const CLocalRecording&) = delete;

    // Writes a video or audio frame. At a key frame, a file on a disk past its
    // maximum is finished and the recording goes on in a new file on a disk
    // with room, when the file manager has one at hand.
    void Input(const MediaFrameRecord& frame);
    const std::string& Path() const { return m_Path; }

private:
    CLocalRecording(CLocalFileManager& files, void* avi, std::string path, std::string resolved,
                    std::string vehicle, int32_t channel);
    void MoveOn();

    CLocalFileManager& m_Files;
    const std::string m_Vehicle;
    const int32_t m_nChannel;
    void* m_pAvi;
    std::string m_Path;      // drive letter form
    std::string m_Resolved;  // as the file system knows it
};
