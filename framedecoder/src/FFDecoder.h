// One picture decoder instance over libavcodec, with the scalers of its output
// formats.
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CFFDecoder {
public:
    CFFDecoder() = default;
    ~CFFDecoder();
    CFFDecoder(const CFFDecoder&) = delete;
    CFFDecoder& operator=(const CFFDecoder&) = delete;

    // Sets up the codec. False leaves an instance that refuses every frame.
    bool Open();

    // One access unit in, one picture out in the given format (RDER_FMT_*).
    // Returns an RDER_ code; out, *pWidth and *pHeight are written only on success.
    int32_t Decode(const uint8_t* pData, int32_t nLen, uint8_t* pOut, int64_t nOutSize, int32_t* pWidth,
                   int32_t* pHeight, int32_t nFormat);

private:
    bool OpenCodec();
    // Keeps the sequence and picture parameter sets that precede the unit's
    // first slice, so that a restarted codec can be given them again.
    void RememberParameterSets(const uint8_t* pData, int32_t nLen);
    // Starts the codec afresh after a damaged picture: nothing derived from
    // the damage is reported, pictures come back with the next key frame.
    void Restart();
    // Sends the access unit and takes the picture it gives into m_pPicture.
    int32_t DecodePicture(const uint8_t* pData, int32_t nLen);
    int32_t WriteYuv420(uint8_t* pOut, int64_t nOutSize);
    int32_t WriteRgb565(uint8_t* pOut, int64_t nOutSize);
    // Rebuilds *ppScaler and *ppFrame for a picture of m_pPicture's size and
    // format into dstFormat, unless they already fit. False when FFmpeg fails.
    bool FitScaler(SwsContext** ppScaler, AVFrame** ppFrame, int* pKey, int nDstFormat, const char* pName);

    AVFrame* m_pPicture = nullptr;     // the decoded picture
    AVFrame* m_pRgbPicture = nullptr;  // RGB565 picture, made on the first RGB request
    AVCodecContext* m_pCodecCtx = nullptr;
    AVPacket* m_pPacket = nullptr;
    SwsContext* m_pRgbScaler = nullptr;
    // Pictures the decoder gives in another layout than planar 4:2:0 (4:2:2,
    // 4:4:4, more than 8 bits) are converted to it for format 1.
    AVFrame* m_pYuvPicture = nullptr;
    SwsContext* m_pYuvScaler = nullptr;
    // Width, height and source format the scalers were built for.
    int m_rgbKey[3] = {0, 0, -1};
    int m_yuvKey[3] = {0, 0, -1};
    // Recent distinct parameter set NAL units (start code included), oldest first.
    std::vector<std::vector<uint8_t>> m_paramSets;
};
