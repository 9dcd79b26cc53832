// Decodes the video frames of one channel and saves every Nth picture as a
// BMP file, with the channel and frame time in its caption band.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StreamReplay.h"

namespace qlixreplay {

class CBmpSink : public CReplaySink {
public:
    CBmpSink(const std::string& dir, int32_t channel, int32_t every);
    ~CBmpSink() override;
    bool Opened() const { return m_nDecoder >= 0; }
    void OnFrame(const MediaFrameRecord& frame) override;
    bool Finish(std::string& error) override;
    uint64_t Pictures() const { return m_nPictures; }
    uint64_t Saved() const { return m_nSaved; }

private:
    std::string m_strDir;
    int32_t m_nChannel;
    int32_t m_nEvery;
    int32_t m_nDecoder = -1;
    std::vector<uint8_t> m_Picture;
    std::vector<uint8_t> m_Rgb;
    uint64_t m_nPictures = 0;
    uint64_t m_nSaved = 0;
    std::string m_strError;
};

}  // namespace qlixreplay
