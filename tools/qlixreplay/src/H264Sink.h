// Writes the video frames (types 0..2) of one channel as an Annex B
// elementary stream: the payloads back to back, as the devices send H.264.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "StreamReplay.h"

namespace qlixreplay {

class CH264Sink : public CReplaySink {
public:
    CH264Sink(const std::string& path, int32_t channel);
    ~CH264Sink() override;
    bool Opened() const { return m_pFile != nullptr; }
    void OnFrame(const MediaFrameRecord& frame) override;
    bool Finish(std::string& error) override;
    uint64_t Frames() const { return m_nFrames; }

private:
    std::string m_strPath;
    int32_t m_nChannel;
    std::FILE* m_pFile = nullptr;
    bool m_bFailed = false;
    uint64_t m_nFrames = 0;
};

}  // namespace qlixreplay
