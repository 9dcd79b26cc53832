// H.264 decoding through RDER_DecodAPic (format 1, the picture copied into the
// caller's buffer) against plain libavcodec send/receive on the same access
// units with the same settings (one thread, low delay), same run; and plain
// libavcodec with the same copy of the planes, to tell the copy the interface
// asks for from the wrapper's own cost. The stream is made by the ffmpeg tool
// at start: a moving test pattern with sensor-like noise, baseline, a key
// frame every 25 pictures, at a camera's bit rate; range(0) picks 704 x 576
// (1.5 Mbit/s) or 1920 x 1080 (4 Mbit/s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "framedecoder.h"
#include "testsupport/H264Stream.h"

namespace {

constexpr int kFrames = 100;

const std::vector<std::string>& Units(int height) {
    static std::map<int, std::vector<std::string>> streams;
    auto it = streams.find(height);
    if (it != streams.end()) return it->second;
    const int width = height == 576 ? 704 : 1920;
    const std::string path = "/tmp/qlix_bench_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                             std::to_string(::getpid()) + ".h264";
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                            std::to_string(height) + ":rate=25 -vf noise=alls=12:allf=t -frames:v " +
                            std::to_string(kFrames) + " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 25 -b:v " +
                            (height == 576 ? "1500k" : "4000k") + " -bsf:v h264_mp4toannexb -f h264 " + path;
    std::vector<std::string> units;
    if (testsupport::RunCommand(cmd)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        units = testsupport::SplitAccessUnits(s.str());
    }
    std::remove(path.c_str());
    return streams[height] = units;
}

void BM_RderDecodAPic(benchmark::State& state) {
    const auto& units = Units(int(state.range(0)));
    if (units.size() != size_t(kFrames) || RDER_Init() != RDER_OK) {
        state.SkipWithError("no stream (is ffmpeg installed?)");
        return;
    }
    const int32_t id = RDER_CreateDecoder();
    std::vector<uint8_t> out(RDER_DEFAULT_OUT_SIZE);
    size_t i = 0;
    int32_t w = 0;
    int32_t h = 0;
    for (auto _ : state) {
        const std::string& u = units[i];
        if (RDER_DecodAPic(id, reinterpret_cast<const uint8_t*>(u.data()), int32_t(u.size()), out.data(), &w, &h,
                           RDER_FMT_YUV420P) != RDER_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        i = (i + 1) % units.size();
    }
    RDER_CloseDecoder(id);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// range(1): 1 copies the planes out as RDER_DecodAPic does.
void BM_PlainLibavcodec(benchmark::State& state) {
    const auto& units = Units(int(state.range(0)));
    if (units.size() != size_t(kFrames)) {
        state.SkipWithError("no stream (is ffmpeg installed?)");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const bool copy = state.range(1) != 0;
    std::vector<uint8_t> out(RDER_DEFAULT_OUT_SIZE);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& u = units[i];
        pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.data()));
        pkt->size = int(u.size());
        if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) {
            state.SkipWithError("decode failed");
            break;
        }
        if (copy) {
            uint8_t* d = out.data();
            for (int p = 0; p < 3; ++p) {
                const int w = p == 0 ? frame->width : frame->width / 2;
                const int h = p == 0 ? frame->height : frame->height / 2;
                for (int r = 0; r < h; ++r, d += w) {
                    std::memcpy(d, frame->data[p] + r * frame->linesize[p], size_t(w));
                }
            }
            benchmark::ClobberMemory();
        }
        i = (i + 1) % units.size();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_RderDecodAPic)->Arg(576)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLibavcodec)
    ->Args({576, 0})
    ->Args({576, 1})
    ->Args({1080, 0})
    ->Args({1080, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
