/*
 * Writes the payloads of video frames of one channel into a file, back to back. A write that comes
 * up short marks the sink as failed but does not stop later writes; Finish closes the file and
 * reports either that failure or a failed close.
 */
#include "H264Sink.h"

namespace qlixreplay {

CH264Sink::CH264Sink(const std::string& path, int32_t channel) : m_strPath(path), m_nChannel(channel) {
    m_pFile = std::fopen(path.c_str(), "wb");
}

CH264Sink::~CH264Sink() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
    }
}

void CH264Sink::OnFrame(const MediaFrameRecord& frame) {
    // Frame types above 2, other channels and empty payloads are skipped.
    if (m_pFile == nullptr || frame.nFrameType > 2 || frame.nChannel != m_nChannel || frame.pData == nullptr ||
        frame.nPayloadLen <= 0) {
        return;
    }
    const size_t n = static_cast<size_t>(frame.nPayloadLen);
    // The header is skipped; only the payload is written.
    if (std::fwrite(frame.pData + frame.nHeadLen, 1, n, m_pFile) != n) {
        m_bFailed = true;
    }
    ++m_nFrames;
}

bool CH264Sink::Finish(std::string& error) {
    if (m_pFile == nullptr) {
        error = "cannot write " + m_strPath;
        return false;
    }
    const bool closed = std::fclose(m_pFile) == 0;
    // Cleared so that the destructor does not close the file again.
    m_pFile = nullptr;
    if (m_bFailed || !closed) {
        error = "write error in " + m_strPath;
        return false;
    }
    return true;
}

}  // namespace qlixreplay
