/*
 * Produces repeatable H.264 test content. Paint draws each YUV 4:2:0 picture from its index and
 * channel. EncodePattern feeds the pictures one at a time to libx264, set up for one thread and a
 * fixed GOP, and after each one Drain moves every ready packet into a VideoFrame with its key
 * flag. A null frame then flushes the encoder, and the result counts only if there is exactly one
 * packet per picture.
 */
#include "PatternEncoder.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>

#include "LibAv.h"

namespace mediasim {

namespace {

// A diagonal gradient drifting with the frame index, and a bright square
// sweeping across; the channel moves both and tints the chroma.
void Paint(AVFrame* f, int index, int channel) {
    const int w = f->width;
    const int h = f->height;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
        for (int x = 0; x < w; ++x) {
            // Luma stays in 16..143; at x = y = 0, index 2, channel 1 it is 16 + 46 = 62.
            row[x] = uint8_t(16 + ((x + y + 3 * index + 40 * channel) & 0x7F));
        }
    }
    // The square's side is a sixth of the smaller dimension, at least 8 and even: 352x288 gives
    // 48.
    const int side = std::max(8, std::min(w, h) / 6) & ~1;
    // The square moves 6 pixels per frame and wraps within w - side; max(1, ...) avoids a modulo
    // by zero when the picture is no wider than the square.
    const int sx = (index * 6 + channel * 37) % std::max(1, w - side);
    // For h 288 and side 48 the top edge is 120 plus (23 x channel) mod 120, so it stays in the
    // lower part of the picture.
    const int sy = (h - side) / 2 + (channel * 23) % std::max(1, (h - side) / 2);
    // Both loops stop at the picture edge.
    for (int y = sy; y < sy + side && y < h; ++y) {
        uint8_t* row = f->data[0] + ptrdiff_t(y) * f->linesize[0];
        for (int x = sx; x < sx + side && x < w; ++x) {
            row[x] = 235;
        }
    }
    // Chroma planes are half size each way; U follows x and the index, V follows y, both within
    // 96..159.
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* u = f->data[1] + ptrdiff_t(y) * f->linesize[1];
        uint8_t* v = f->data[2] + ptrdiff_t(y) * f->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = uint8_t(128 + ((x + index + 29 * channel) & 0x3F) - 32);
            v[x] = uint8_t(128 + ((y + 17 * channel) & 0x3F) - 32);
        }
    }
}

// EAGAIN (more input needed) and EOF (fully flushed) both end the loop as success. Bytes are
// copied before av_packet_unref, so each VideoFrame keeps its own data.
bool Drain(AVCodecContext* ctx, AVPacket* pkt, std::vector<VideoFrame>& frames, std::string& error) {
    for (;;) {
        const int rc = avcodec_receive_packet(ctx, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            error = "libx264 failed: " + AvError(rc);
            return false;
        }
        VideoFrame vf;
        vf.data.assign(pkt->data, pkt->data + pkt->size);
        vf.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        frames.push_back(std::move(vf));
        av_packet_unref(pkt);
    }
}

const AVCodec* FindX264() { return avcodec_find_encoder_by_name("libx264"); }

}  // namespace

bool PatternEncoderAvailable(std::string& error) {
    if (FindX264() == nullptr) {
        error = "libavcodec has no libx264 encoder";
        return false;
    }
    return true;
}

bool EncodePattern(const PatternSpec& spec, std::vector<VideoFrame>& frames, std::string& error) {
    frames.clear();
    // Sets the log level for all of libav in the process.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = FindX264();
    if (codec == nullptr) {
        error = "libavcodec has no libx264 encoder";
        return false;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    if (!ctx || !frame || !pkt) {
        error = "out of memory for the encoder";
        return false;
    }
    ctx->width = spec.width;
    ctx->height = spec.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // A time base of 1/fps makes pts i the picture index.
    ctx->time_base = AVRational{1, spec.fps};
    ctx->framerate = AVRational{spec.fps, 1};
    // Equal gop_size and keyint_min, with the forced picture types below, keep key frames exactly
    // every gop pictures.
    ctx->gop_size = spec.gop;
    ctx->keyint_min = spec.gop;
    // No B frames, so packets come out in picture order and packet i belongs to picture i.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    // Same output on every run and machine: no threads, no scene cuts.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1:scenecut=0:annexb=1:threads=1:lookahead-threads=1",
               0);
    int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        error = "cannot open libx264 for " + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ": " +
                AvError(rc);
        return false;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = spec.width;
    frame->height = spec.height;
    // One picture buffer is reused for every frame.
    if ((rc = av_frame_get_buffer(frame.get(), 0)) < 0) {
        error = "no picture buffer: " + AvError(rc);
        return false;
    }
    for (int i = 0; i < spec.frames; ++i) {
        // The encoder may still hold a reference to the buffer; this gives a writable one before
        // painting.
        if ((rc = av_frame_make_writable(frame.get())) < 0) {
            error = "picture buffer not writable: " + AvError(rc);
            return false;
        }
        Paint(frame.get(), i, spec.channel);
        frame->pts = i;
        // Key frames exactly on the GOP grid.
        frame->pict_type = i % spec.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if ((rc = avcodec_send_frame(ctx.get(), frame.get())) < 0) {
            error = "libx264 refused a picture: " + AvError(rc);
            return false;
        }
        if (!Drain(ctx.get(), pkt.get(), frames, error)) {
            return false;
        }
    }
    // A null frame starts the flush; EOF means it was already flushing.
    if ((rc = avcodec_send_frame(ctx.get(), nullptr)) < 0 && rc != AVERROR_EOF) {
        error = "libx264 flush failed: " + AvError(rc);
        return false;
    }
    if (!Drain(ctx.get(), pkt.get(), frames, error)) {
        return false;
    }
    // One packet per picture is expected; any other count is a failure.
    if (frames.size() != size_t(spec.frames)) {
        error = "libx264 gave " + std::to_string(frames.size()) + " frames for " + std::to_string(spec.frames);
        return false;
    }
    return true;
}

}  // namespace mediasim
