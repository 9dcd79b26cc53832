/*
 * Writes the frames of one channel, video and audio, into an AVI file. The constructor configures
 * the writer and creates the file, OnFrame passes frame types 0..3 of that channel and counts
 * which frames the writer takes or refuses, and Finish ends the file and reports its result code.
 * The destructor ends the file only when Finish has not already done so.
 */
#include "AviSink.h"

#include <cstdio>

#include "aviwriter.h"
#include "sdkrecords.h"

namespace qlixreplay {

CAviSink::CAviSink(const std::string& path, int32_t channel, int32_t typeFor, int32_t audioInFormat)
    : m_strPath(path), m_nChannel(channel) {
    // The rest of the configuration stays zero; only these three fields are set.
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    config.nTypeFor = typeFor;
    config.nAudioInFormat = audioInFormat;
    avi_Init(&config);
    m_pAvi = avi_Create(path.c_str());
}

CAviSink::~CAviSink() {
    if (m_pAvi != nullptr) {
        avi_End(m_pAvi);
    }
}

void CAviSink::OnFrame(const MediaFrameRecord& frame) {
    // Frames above type 3 and frames of other channels are skipped without being counted.
    if (m_pAvi == nullptr || frame.nFrameType > 3 || frame.nChannel != m_nChannel) {
        return;
    }
    if (avi_InputStream(m_pAvi, &frame) == 0) {
        ++m_nWritten;
    } else {
        ++m_nRefused;
    }
}

bool CAviSink::Finish(std::string& error) {
    if (m_pAvi == nullptr) {
        error = "cannot create " + m_strPath;
        return false;
    }
    const int rc = avi_End(m_pAvi);
    // Cleared so that the destructor does not end the file a second time.
    m_pAvi = nullptr;
    if (rc != 0) {
        char code[16];
        // The code is shown as eight hex digits; for example, rc = -1 gives "0xFFFFFFFF".
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(rc));
        error = "the AVI file " + m_strPath + " could not be finished (" + code + ")";
        return false;
    }
    return true;
}

}  // namespace qlixreplay
