#include "FFDecoder.h"

#include <cerrno>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "framedecoder.h"
#include "platform/DebugSink.h"

CFFDecoder::~CFFDecoder() {
    av_packet_free(&m_pPacket);
    av_frame_free(&m_pPicture);
    avcodec_free_context(&m_pCodecCtx);
    sws_freeContext(m_pRgbScaler);
    av_frame_free(&m_pRgbPicture);
    sws_freeContext(m_pYuvScaler);
    av_frame_free(&m_pYuvPicture);
}

bool CFFDecoder::Open() {
    m_pPacket = av_packet_alloc();
    m_pPicture = av_frame_alloc();
    return m_pPacket != nullptr && m_pPicture != nullptr && OpenCodec();
}

bool CFFDecoder::OpenCodec() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return false;
    }
    m_pCodecCtx = avcodec_alloc_context3(codec);
    if (m_pCodecCtx == nullptr) {
        return false;
    }
    // Each call must give the picture of its own access unit: no frame threads
    // (they hold pictures back by one per thread), and low delay.
    m_pCodecCtx->thread_count = 1;
    m_pCodecCtx->thread_type = 0;
    m_pCodecCtx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(m_pCodecCtx, codec, nullptr) < 0) {
        avcodec_free_context(&m_pCodecCtx);
        return false;
    }
    return true;
}

namespace {

constexpr size_t kMaxParamSets = 8;
constexpr size_t kMaxParamSetBytes = 4096;

// Offset of the next 00 00 01 at or after i, or n.
size_t NextStartCode(const uint8_t* p, size_t n, size_t i) {
    for (; i + 2 < n; ++i) {
        if (p[i + 2] > 1) {
            i += 2;  // no start code can end before i + 3
        } else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            return i;
        }
    }
    return n;
}

}  // namespace

void CFFDecoder::RememberParameterSets(const uint8_t* pData, int32_t nLen) {
    const size_t n = static_cast<size_t>(nLen);
    size_t sc = NextStartCode(pData, n, 0);
    while (sc < n) {
        const size_t header = sc + 3;
        if (header >= n) {
            break;
        }
        const int type = pData[header] & 0x1F;
        if (type == 1 || type == 5) {
            break;  // parameter sets of this unit come before its slices
        }
        size_t next = NextStartCode(pData, n, header);
        if (type == 7 || type == 8) {
            size_t end = next;
            while (end > header + 1 && pData[end - 1] == 0) {
                --end;  // the zero byte of a four-byte start code, trailing zeros
            }
            if (end - header <= kMaxParamSetBytes) {
                std::vector<uint8_t> nal = {0, 0, 0, 1};
                nal.insert(nal.end(), pData + header, pData + end);
                // Replayed oldest first, so a set seen again moves to the end
                // and stays the one that counts for its id.
                for (auto it = m_paramSets.begin(); it != m_paramSets.end(); ++it) {
                    if (*it == nal) {
                        m_paramSets.erase(it);
                        break;
                    }
                }
                if (m_paramSets.size() == kMaxParamSets) {
                    m_paramSets.erase(m_paramSets.begin());
                }
                m_paramSets.push_back(std::move(nal));
            }
        }
        sc = next;
    }
}

void CFFDecoder::Restart() {
    avcodec_free_context(&m_pCodecCtx);
    if (!OpenCodec() || m_paramSets.empty()) {
        return;
    }
    std::vector<uint8_t> sets;
    for (const auto& nal : m_paramSets) {
        sets.insert(sets.end(), nal.begin(), nal.end());
    }
    m_pPacket->data = sets.data();
    m_pPacket->size = static_cast<int>(sets.size());
    if (avcodec_send_packet(m_pCodecCtx, m_pPacket) == 0) {
        avcodec_receive_frame(m_pCodecCtx, m_pPicture);  // parameter sets give no picture
    }
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;
    av_frame_unref(m_pPicture);
}

int32_t CFFDecoder::Decode(const uint8_t* pData, int32_t nLen, uint8_t* pOut, int64_t nOutSize, int32_t* pWidth,
                           int32_t* pHeight, int32_t nFormat) {
    const int32_t rc = DecodePicture(pData, nLen);
    if (rc != RDER_OK) {
        return rc;
    }
    const int32_t written = nFormat == RDER_FMT_YUV420P ? WriteYuv420(pOut, nOutSize) : WriteRgb565(pOut, nOutSize);
    if (written != RDER_OK) {
        return written;
    }
    *pWidth = m_pPicture->width;
    *pHeight = m_pPicture->height;
    return RDER_OK;
}

int32_t CFFDecoder::DecodePicture(const uint8_t* pData, int32_t nLen) {
    if (m_pCodecCtx == nullptr || m_pPicture == nullptr) {
        return RDER_E_DECODE;
    }
    try {
        RememberParameterSets(pData, nLen);
    } catch (...) {
        // Without memory the sets are simply not kept.
    }
    // The packet does not own the bytes; sending copies them into a padded
    // buffer of the decoder's own, so the caller's buffer needs no padding.
    m_pPacket->data = const_cast<uint8_t*>(pData);
    m_pPacket->size = nLen;
    int ret = avcodec_send_packet(m_pCodecCtx, m_pPacket);
    bool held = false;
    if (ret == AVERROR(EAGAIN)) {
        // A picture is still waiting to be taken: take it, then the unit fits.
        held = avcodec_receive_frame(m_pCodecCtx, m_pPicture) == 0;
        ret = avcodec_send_packet(m_pCodecCtx, m_pPacket);
    }
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;
    if (ret < 0) {
        av_frame_unref(m_pPicture);
        return RDER_E_DECODE;
    }
    if (held) {
        // The newest picture wins; the held one has not been shown and never will be.
        AVFrame* newer = av_frame_alloc();
        if (newer != nullptr && avcodec_receive_frame(m_pCodecCtx, newer) == 0) {
            av_frame_unref(m_pPicture);
            av_frame_move_ref(m_pPicture, newer);
        }
        av_frame_free(&newer);
    } else if (avcodec_receive_frame(m_pCodecCtx, m_pPicture) != 0) {
        // EAGAIN: the unit gave no picture (yet), e.g. a reorder delay. The frame
        // object is empty now, so nothing earlier can be mistaken for this one.
        return RDER_E_DECODE;
    }
    // Concealed or otherwise damaged pictures (a truncated unit, a lost
    // reference) are not reported as pictures, and neither are the pictures
    // predicted from them: the codec restarts and waits for a key frame.
    // (libavcodec's own state after a damaged picture also spoils the next
    // key frame when it follows at once.)
    if (m_pPicture->decode_error_flags != 0 || (m_pPicture->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        platform::DebugPrintfA("decoder module damaged picture (flags %d), restarting, decoder=%p.\n",
                               m_pPicture->decode_error_flags, static_cast<void*>(this));
        av_frame_unref(m_pPicture);
        Restart();
        return RDER_E_DECODE;
    }
    if (m_pPicture->data[0] == nullptr || m_pPicture->width <= 0 || m_pPicture->height <= 0) {
        av_frame_unref(m_pPicture);
        return RDER_E_DECODE;
    }
    return RDER_OK;
}

bool CFFDecoder::FitScaler(SwsContext** ppScaler, AVFrame** ppFrame, int* pKey, int nDstFormat, const char* pName) {
    const int w = m_pPicture->width;
    const int h = m_pPicture->height;
    const int src = m_pPicture->format;
    if (*ppScaler != nullptr && pKey[0] == w && pKey[1] == h && pKey[2] == src) {
        return true;
    }
    sws_freeContext(*ppScaler);
    *ppScaler = nullptr;
    av_frame_free(ppFrame);
    pKey[0] = 0;
    pKey[1] = 0;
    pKey[2] = -1;
    *ppScaler = sws_getContext(w, h, static_cast<AVPixelFormat>(src), w, h, static_cast<AVPixelFormat>(nDstFormat),
                               SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    *ppFrame = av_frame_alloc();
    if (*ppScaler == nullptr || *ppFrame == nullptr) {
        sws_freeContext(*ppScaler);
        *ppScaler = nullptr;
        av_frame_free(ppFrame);
        return false;
    }
    (*ppFrame)->format = nDstFormat;
    (*ppFrame)->width = w;
    (*ppFrame)->height = h;
    if (av_frame_get_buffer(*ppFrame, 0) < 0) {
        sws_freeContext(*ppScaler);
        *ppScaler = nullptr;
        av_frame_free(ppFrame);
        return false;
    }
    pKey[0] = w;
    pKey[1] = h;
    pKey[2] = src;
    platform::DebugPrintfA("decoder module built the %s scaler for %dx%d (pixel format %d), decoder=%p.\n", pName, w,
                           h, src, static_cast<void*>(this));
    return true;
}

namespace {

void CopyPlane(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int bytes, int rows) {
    for (int r = 0; r < rows; ++r) {
        std::memcpy(dst + static_cast<int64_t>(r) * dstPitch, src + static_cast<int64_t>(r) * srcPitch,
                    static_cast<size_t>(bytes));
    }
}

}  // namespace

int32_t CFFDecoder::WriteYuv420(uint8_t* pOut, int64_t nOutSize) {
    const int w = m_pPicture->width;
    const int h = m_pPicture->height;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const int64_t need = int64_t(w) * h + 2 * int64_t(cw) * ch;
    if (need > nOutSize) {
        platform::DebugPrintfA("decoder module picture %dx%d needs %lld bytes, the buffer holds %lld.\n", w, h,
                               static_cast<long long>(need), static_cast<long long>(nOutSize));
        return RDER_E_DECODE;
    }
    const AVFrame* src = m_pPicture;
    if (src->format != AV_PIX_FMT_YUV420P && src->format != AV_PIX_FMT_YUVJ420P) {
        if (!FitScaler(&m_pYuvScaler, &m_pYuvPicture, m_yuvKey, AV_PIX_FMT_YUV420P, "yuv420p") ||
            sws_scale(m_pYuvScaler, m_pPicture->data, m_pPicture->linesize, 0, h, m_pYuvPicture->data,
                      m_pYuvPicture->linesize) != h) {
            return RDER_E_DECODE;
        }
        src = m_pYuvPicture;
    }
    uint8_t* u = pOut + int64_t(w) * h;
    uint8_t* v = u + int64_t(cw) * ch;
    CopyPlane(pOut, w, src->data[0], src->linesize[0], w, h);
    CopyPlane(u, cw, src->data[1], src->linesize[1], cw, ch);
    CopyPlane(v, cw, src->data[2], src->linesize[2], cw, ch);
    return RDER_OK;
}

int32_t CFFDecoder::WriteRgb565(uint8_t* pOut, int64_t nOutSize) {
    const int w = m_pPicture->width;
    const int h = m_pPicture->height;
    const int64_t need = int64_t(w) * h * 2;
    if (need > nOutSize) {
        platform::DebugPrintfA("decoder module picture %dx%d needs %lld bytes, the buffer holds %lld.\n", w, h,
                               static_cast<long long>(need), static_cast<long long>(nOutSize));
        return RDER_E_DECODE;
    }
    if (!FitScaler(&m_pRgbScaler, &m_pRgbPicture, m_rgbKey, AV_PIX_FMT_RGB565LE, "rgb565le")) {
        return RDER_E_DECODE;
    }
    if (sws_scale(m_pRgbScaler, m_pPicture->data, m_pPicture->linesize, 0, h, m_pRgbPicture->data,
                  m_pRgbPicture->linesize) != h) {
        return RDER_E_DECODE;
    }
    CopyPlane(pOut, w * 2, m_pRgbPicture->data[0], m_pRgbPicture->linesize[0], w * 2, h);
    return RDER_OK;
}
