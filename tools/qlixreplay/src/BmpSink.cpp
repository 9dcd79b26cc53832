/*
 * Decodes the video frames of one channel to YUV 4:2:0, converts every Nth picture to 24-bit RGB
 * and saves it as a BMP with a caption of channel and time. The first conversion or write error
 * stops all further output and is reported by Finish.
 */
#include "BmpSink.h"

#include <ctime>

#include "common/BmpFile.h"
#include "decoder/ColorConvert.h"
#include "framedecoder.h"

namespace qlixreplay {

CBmpSink::CBmpSink(const std::string& dir, int32_t channel, int32_t every)
    : m_strDir(dir), m_nChannel(channel), m_nEvery(every > 0 ? every : 1) {
    // Without a successful init the decoder stays -1, so Opened is false, OnFrame does nothing and
    // Finish reports the missing decoder.
    if (RDER_Init() == RDER_OK) {
        m_nDecoder = RDER_CreateDecoder();
    }
    m_Picture.resize(RDER_DEFAULT_OUT_SIZE);
}

CBmpSink::~CBmpSink() {
    if (m_nDecoder >= 0) {
        RDER_CloseDecoder(m_nDecoder);
    }
}

void CBmpSink::OnFrame(const MediaFrameRecord& frame) {
    // Only frame types 0..2 are decoded, and nothing more is done once an error has been recorded.
    if (m_nDecoder < 0 || frame.nFrameType > 2 || frame.nChannel != m_nChannel || frame.pData == nullptr ||
        frame.nPayloadLen <= 0 || !m_strError.empty()) {
        return;
    }
    int32_t width = 0;
    int32_t height = 0;
    if (RDER_DecodAPicEx(m_nDecoder, frame.pData + frame.nHeadLen, frame.nPayloadLen, m_Picture.data(),
                         static_cast<int32_t>(m_Picture.size()), &width, &height, RDER_FMT_YUV420P) != RDER_OK) {
        return;  // no picture from this frame
    }
    // Every decoded picture is counted, saved or not; with every = 5, pictures 0, 5 and 10 are
    // saved as picture_000000.bmp, picture_000005.bmp and picture_000010.bmp.
    const uint64_t index = m_nPictures++;
    if (index % static_cast<uint64_t>(m_nEvery) != 0) {
        return;
    }
    colorconv::Yuv420Image image = colorconv::PackedYuv420(m_Picture.data(), width, height);
    // Each BMP row is padded to a multiple of 4 bytes; for width 350, 350 x 3 = 1050 bytes becomes
    // 1052.
    const int32_t pitch = ((width * 24 + 31) / 32) * 4;
    m_Rgb.resize(static_cast<size_t>(pitch) * static_cast<size_t>(height));
    if (!colorconv::Yuv420ToRgb24(image, m_Rgb.data(), pitch, true)) {
        m_strError = "a picture could not be converted";
        return;
    }
    char caption[96];
    const std::time_t t = static_cast<std::time_t>(frame.nFrameTime);
    std::tm local{};
    // A frame time of 0, or one that localtime cannot convert, falls back to the raw time stamp.
    if (frame.nFrameTime != 0 && localtime_r(&t, &local) != nullptr) {
        std::strftime(caption, sizeof caption, "%Y-%m-%d %H:%M:%S", &local);
    } else {
        std::snprintf(caption, sizeof caption, "time stamp %llu", static_cast<unsigned long long>(frame.nTimeStamp));
    }
    const std::string text = "channel " + std::to_string(m_nChannel) + "  " + caption;
    char name[64];
    std::snprintf(name, sizeof name, "/picture_%06llu.bmp", static_cast<unsigned long long>(index));
    const std::string path = m_strDir + name;
    if (Save2BMPFile(m_Rgb.data(), text.c_str(), path.c_str(), width, height) != 0) {
        m_strError = "cannot write " + path;
        return;
    }
    ++m_nSaved;
}

bool CBmpSink::Finish(std::string& error) {
    if (m_nDecoder < 0) {
        error = "no picture decoder";
        return false;
    }
    if (!m_strError.empty()) {
        error = m_strError;
        return false;
    }
    return true;
}

}  // namespace qlixreplay
