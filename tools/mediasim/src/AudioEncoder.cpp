/*
 * Encodes a shared PCM clip into 40 ms packets of talk audio with a libavcodec encoder. Open looks
 * up the encoder by name, sets mono at the talk rate plus options for each codec kind, and
 * allocates one frame of frameSamples_ samples that is reused on every call. Encode refills that
 * frame from the clip, starting at a given sample, and appends whatever packets the coder returns.
 * Next chooses the start sample for each kind, requires exactly frameBytes of output and advances
 * position_ by one 40 ms frame. G.726 also carries leftover codes in pending_ between calls, with
 * fed_ marking how far its own feed has reached.
 */
#include "AudioEncoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace mediasim {

namespace {

constexpr int64_t kG726BitRate = 16000;
constexpr int kG726CodeBits = 2;
// libavcodec takes only powers of two for an IMA block. One of 256 bytes
// holds 505 samples: the 321 of a 40 ms block (its predictor, then 320 codes)
// and more, and the block is cut after them.
constexpr int kImaCoderBlock = 256;

}  // namespace

std::unique_ptr<AudioEncoder> AudioEncoder::Open(const TalkCodec& codec, std::shared_ptr<const PcmClip> clip,
                                                 std::string& error) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* coder = avcodec_find_encoder_by_name(codec.coder);
    if (coder == nullptr) {
        error = std::string("libavcodec has no ") + codec.coder + " encoder";
        return nullptr;
    }
    std::unique_ptr<AudioEncoder> e(new AudioEncoder());
    e->codec_ = &codec;
    e->clip_ = std::move(clip);
    e->ctx_.reset(avcodec_alloc_context3(coder));
    e->frame_.reset(av_frame_alloc());
    e->packet_.reset(av_packet_alloc());
    if (!e->ctx_ || !e->frame_ || !e->packet_) {
        error = "out of memory for the audio encoder";
        return nullptr;
    }
    AVCodecContext* ctx = e->ctx_.get();
    ctx->sample_rate = kTalkSampleRate;
    // The coder's first listed sample format is used. Encode writes int16 samples either way.
    ctx->sample_fmt = coder->sample_fmts != nullptr ? coder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    AVDictionary* options = nullptr;
    if (codec.kind == TalkCodecKind::kG726) {
        ctx->bit_rate = kG726BitRate;
        ctx->bits_per_coded_sample = kG726CodeBits;
    } else if (codec.kind == TalkCodecKind::kIma) {
        av_dict_set_int(&options, "block_size", kImaCoderBlock, 0);
    }
    const int rc = avcodec_open2(ctx, coder, &options);
    // Frees the options avcodec_open2 left unused; this runs before the error check so both paths
    // free them.
    av_dict_free(&options);
    if (rc < 0) {
        error = std::string("cannot open the ") + codec.coder + " encoder: " + AvError(rc);
        return nullptr;
    }
    // G.711 takes frames of any length; the others have theirs.
    e->frameSamples_ = ctx->frame_size > 0 ? ctx->frame_size : kTalkFrameSamples;
    // A block starts one sample before the 40 ms (its predictor), so it needs room for one sample
    // more than a frame.
    if (codec.kind == TalkCodecKind::kIma && e->frameSamples_ < kTalkFrameSamples + 1) {
        error = "the IMA encoder's blocks hold " + std::to_string(e->frameSamples_) + " samples, fewer than 40 ms";
        return nullptr;
    }
    AVFrame* f = e->frame_.get();
    f->format = ctx->sample_fmt;
    f->sample_rate = kTalkSampleRate;
    // The frame length is fixed here; every Encode sends exactly frameSamples_ samples.
    f->nb_samples = e->frameSamples_;
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    const int got = av_frame_get_buffer(f, 0);
    if (got < 0) {
        error = "no audio frame buffer: " + AvError(got);
        return nullptr;
    }
    return e;
}

bool AudioEncoder::Encode(int64_t first, std::vector<uint8_t>& out, std::string& error) {
    AVFrame* f = frame_.get();
    // The encoder may still hold a reference to the buffer from the previous call, so the buffer
    // is made writable before it is refilled.
    int rc = av_frame_make_writable(f);
    if (rc < 0) {
        error = "audio frame not writable: " + AvError(rc);
        return false;
    }
    // Mono: interleaved and planar samples both lie in data[0].
    int16_t* samples = reinterpret_cast<int16_t*>(f->data[0]);
    for (int i = 0; i < frameSamples_; ++i) {
        samples[i] = clip_->At(first + i);
    }
    f->pts = first;
    if ((rc = avcodec_send_frame(ctx_.get(), f)) < 0) {
        error = std::string(codec_->coder) + " refused samples: " + AvError(rc);
        return false;
    }
    for (;;) {
        rc = avcodec_receive_packet(ctx_.get(), packet_.get());
        // EAGAIN means the coder wants more input, so a call can append nothing; the G.726 loop in
        // Next then encodes again.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            error = std::string(codec_->coder) + " failed: " + AvError(rc);
            return false;
        }
        out.insert(out.end(), packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_.get());
    }
}

bool AudioEncoder::Next(std::vector<uint8_t>& codes, std::string& error) {
    codes.clear();
    switch (codec_->kind) {
        case TalkCodecKind::kG711:
            // G.711 codes the frame at position_ directly; the size check below confirms it gave
            // exactly frameBytes.
            if (!Encode(position_, codes, error)) {
                return false;
            }
            break;
        case TalkCodecKind::kG726:
            // A continuous stream of codes, coded in the coder's own frames.
            while (pending_.size() < codec_->frameBytes) {
                // fed_ runs apart from position_, so the coder's frame length need not match 40
                // ms. The loop keeps feeding until at least one packet's worth of codes is
                // pending.
                if (!Encode(fed_, pending_, error)) {
                    return false;
                }
                fed_ += frameSamples_;
            }
            codes.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(codec_->frameBytes));
            // Codes beyond this packet stay in pending_ for the next call.
            pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(codec_->frameBytes));
            break;
        case TalkCodecKind::kIma:
            // The block starts one sample early: the coder writes its first
            // sample as the predictor, the state a decoder has before the 40 ms.
            if (!Encode(position_ - 1, codes, error)) {
                return false;
            }
            if (codes.size() < codec_->frameBytes) {
                error = "the IMA encoder gave a block of " + std::to_string(codes.size()) + " bytes";
                return false;
            }
            // Cuts the block after the 40 ms; the samples the larger coder block holds beyond them
            // are dropped.
            codes.resize(codec_->frameBytes);
            if (codec_->dvi) {
                SwapImaLayout(codes.data(), codes.size());
            }
            break;
    }
    if (codes.size() != codec_->frameBytes) {
        error = std::string(codec_->coder) + " gave " + std::to_string(codes.size()) + " bytes for 40 ms";
        return false;
    }
    // Advances by exactly one 40 ms frame for every kind, whatever the coder consumed.
    position_ += kTalkFrameSamples;
    return true;
}

}  // namespace mediasim
