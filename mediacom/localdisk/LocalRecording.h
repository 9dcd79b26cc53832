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

    void Input(const MediaFrameRecord& frame);
    const std::string& Path() const { return m_Path; }

private:
    CLocalRecording(CLocalFileManager& files, void* avi, std::string path, std::string resolved);

    CLocalFileManager& m_Files;
    void* m_pAvi;
    std::string m_Path;      // drive letter form
    std::string m_Resolved;  // as the file system knows it
};
