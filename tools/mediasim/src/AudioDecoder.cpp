#include "AudioDecoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>

namespace mediasim {

namespace {

constexpr int kG726CodeBits = 2;
constexpr int kImaCodeBits = 4;
// The WAV layout groups a mono block's codes in words of four bytes (eight
// samples); the decoder reads whole words only.
constexpr size_t kImaWordBytes = 4;

}  // namespace

std::unique_ptr<AudioDecoder> AudioDecoder::Open(const TalkCodec& codec, std::string& error) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* coder = avcodec_find_decoder_by_name(codec.coder);
    if (coder == nullptr) {
        error = std::string("libavcodec has no ") + codec.coder + " decoder";
        return nullptr;
    }
    std::unique_ptr<AudioDecoder> d(new AudioDecoder());
    d->codec_ = &codec;
    d->ctx_.reset(avcodec_alloc_context3(coder));
    d->frame_.reset(av_frame_alloc());
    d->packet_.reset(av_packet_alloc());
    if (!d->ctx_ || !d->frame_ || !d->packet_) {
        error = "out of memory for the audio decoder";
        return nullptr;
    }
    AVCodecContext* ctx = d->ctx_.get();
    ctx->sample_rate = kTalkSampleRate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (codec.kind == TalkCodecKind::kG726) {
        ctx->bits_per_coded_sample = kG726CodeBits;
    } else if (codec.kind == TalkCodecKind::kIma) {
        ctx->bits_per_coded_sample = kImaCodeBits;
        ctx->block_align = 0;  // each packet is one block, whatever its length
    }
    const int rc = avcodec_open2(ctx, coder, nullptr);
    if (rc < 0) {
        error = std::string("cannot open the ") + codec.coder + " decoder: " + AvError(rc);
        return nullptr;
    }
    return d;
}

bool AudioDecoder::Decode(const uint8_t* codes, size_t size, std::vector<int16_t>& pcm, std::string& error) {
    std::vector<uint8_t> block(codes, codes + size);
    // Samples that belong to these codes; what the decoder gives beyond them is dropped.
    size_t wanted = SIZE_MAX;
    size_t skip = 0;
    if (codec_->kind == TalkCodecKind::kIma) {
        if (size <= kImaHeaderBytes) {
            error = "an IMA block of " + std::to_string(size) + " bytes has no codes";
            return false;
        }
        if (codec_->dvi) {
            SwapImaLayout(block.data(), block.size());
        }
        // The header is the decoder's state before the block, not a sample of
        // it: the decoder's first sample (the predictor) is dropped.
        skip = 1;
        wanted = (size - kImaHeaderBytes) * 2;
        const size_t codesBytes = size - kImaHeaderBytes;
        block.resize(kImaHeaderBytes + (codesBytes + kImaWordBytes - 1) / kImaWordBytes * kImaWordBytes, 0);
    }
    AVPacket* p = packet_.get();
    int rc = av_new_packet(p, int(block.size()));
    if (rc < 0) {
        error = "no packet for the decoder: " + AvError(rc);
        return false;
    }
    std::memcpy(p->data, block.data(), block.size());
    rc = avcodec_send_packet(ctx_.get(), p);
    av_packet_unref(p);
    if (rc < 0) {
        error = std::string(codec_->coder) + " refused " + std::to_string(size) + " bytes: " + AvError(rc);
        return false;
    }
    size_t got = 0;
    for (;;) {
        rc = avcodec_receive_frame(ctx_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            error = std::string(codec_->coder) + " failed: " + AvError(rc);
            return false;
        }
        const AVFrame* f = frame_.get();
        if (f->format != AV_SAMPLE_FMT_S16 && f->format != AV_SAMPLE_FMT_S16P) {
            av_frame_unref(frame_.get());
            error = std::string(codec_->coder) + " gave samples in format " + std::to_string(f->format);
            return false;
        }
        // Mono: interleaved and planar samples both lie in data[0].
        const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
        for (int i = 0; i < f->nb_samples; ++i, ++got) {
            if (got >= skip && got - skip < wanted) {
                pcm.push_back(s[i]);
            }
        }
        av_frame_unref(frame_.get());
    }
    return true;
}

}  // namespace mediasim
