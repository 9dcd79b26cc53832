// The frames of one channel (video and audio) through the AVI writer, as a
// download into a file writes them.
#pragma once

#include <cstdint>
#include <string>

#include "StreamReplay.h"

namespace qlixreplay {

class CAviSink : public CReplaySink {
public:
    // typeFor and audioInFormat go to the writer's configuration (the audio
    // conversion depends on them).
    CAviSink(const std::string& path, int32_t channel, int32_t typeFor, int32_t audioInFormat);
    ~CAviSink() override;
    bool Opened() const { return m_pAvi != nullptr; }
    void OnFrame(const MediaFrameRecord& frame) override;
    bool Finish(std::string& error) override;
    uint64_t Written() const { return m_nWritten; }
    uint64_t Refused() const { return m_nRefused; }

private:
    std::string m_strPath;
    int32_t m_nChannel;
    void* m_pAvi = nullptr;
    uint64_t m_nWritten = 0;
    uint64_t m_nRefused = 0;
};

}  // namespace qlixreplay
