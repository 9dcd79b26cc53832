// CPU time per 704 x 576 frame decoded and drawn by a CMediaDecoder (frame
// records copied in, taken by its thread, decoded by the picture decoder,
// drawn into a 704 x 576 window through the YV12 surface), against plain
// libavcodec decoding plus libswscale conversion to 32-bit RGB of the same
// access units, same run. Both count the CPU time of the whole process, so
// the decoder's own thread is included.
//
// The stream is made by the ffmpeg tool at start (moving test pattern with
// noise, baseline, key frame every 25 pictures, 1.5 Mbit/s, 100 pictures).
// Each decoder iteration queues the 100 frames at once (below the 160 frames
// and 0x155555 bytes that would move them to the buffer file) with equal time
// stamps, so the live pacing never waits, and waits until all are drawn.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "decoder/MediaDecoder.h"
#include "decoder/RenderDDraw.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "testsupport/H264Stream.h"

namespace {

constexpr int kWidth = 704;
constexpr int kHeight = 576;
constexpr int kFrames = 100;

const std::vector<std::string>& Units() {
    static const std::vector<std::string> units = [] {
        const std::string path = "/tmp/qlix_bench_mediadecoder_" + std::to_string(::getpid()) + ".h264";
        const std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25 -vf noise=alls=12:allf=t"
            " -frames:v " + std::to_string(kFrames) +
            " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 25 -b:v 1500k -bsf:v h264_mp4toannexb -f h264 " +
            path;
        return testsupport::UnitsOfCommand(cmd, path);
    }();
    return units;
}

const char* const kPathNames[] = {"YV12 surface", "RGB surface", "GDI"};

// The desktop and display set up for a display path, and the window drawn into.
platform::HWND PathWindow(int path) {
    platform::Desktop::instance().resize(1280, 800);
    platform::DisplayConfig config;
    config.hardware = path != 2;
    platform::SetDisplayConfig(config);
    OCX_BASECONFIG base{};
    base.nVideoDrawFormat = uint8_t(path == 1 ? 3 : 1);
    CRenderRoot::SetBaseConfig(base);
    platform::EnsureMessageQueue();
    platform::HWND hwnd = platform::CreateWindow({"video", nullptr, {0, 0, kWidth, kHeight}, true, {}});
    return hwnd;
}

// range(0): display path (0 YV12 surface, the default setting; 1 RGB surface;
// 2 GDI, the display switched to "no hardware").
void BM_MediaDecoder(benchmark::State& state) {
    const auto& units = Units();
    if (units.size() != size_t(kFrames) || RDER_Init() != RDER_OK) {
        state.SkipWithError("no stream (is ffmpeg installed?)");
        return;
    }
    const int path = int(state.range(0));
    state.SetLabel(kPathNames[path]);
    platform::HWND hwnd = PathWindow(path);

    // The waiting thread is woken once per batch, not once per frame.
    std::mutex mutex;
    std::condition_variable cv;
    int64_t drawn = 0;
    int64_t want = 0;
    {
        CMediaDecoder decoder;
        if (decoder.Init(0, nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("decoder Init failed");
            return;
        }
        decoder.SetFrameTrace([&](const MediaFrameRecord&, uint32_t) {
            std::lock_guard<std::mutex> lock(mutex);
            if (++drawn >= want) {
                cv.notify_all();
            }
        });
        decoder.StartDecode(CMediaDecoder::kKindLive, hwnd, nullptr);
        std::vector<MediaFrameRecord> records(units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            MediaFrameRecord& r = records[i];
            r.nTimeStamp = 1000;
            r.nFrameType = testsupport::IsKeyUnit(units[i]) ? 0 : 1;
            r.nFrameNo = int32_t(i);
            r.nPayloadLen = int32_t(units[i].size());
            r.nFrameTime = 1'700'000'000;
            r.pData = reinterpret_cast<uint8_t*>(const_cast<char*>(units[i].data()));
        }
        for (auto _ : state) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                want += kFrames;
            }
            for (const MediaFrameRecord& r : records) {
                decoder.InputData(&r);
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return drawn >= want; })) {
                state.SkipWithError("frames were not drawn");
                break;
            }
            lock.unlock();
            platform::MSG msg;
            while (platform::PeekMessage(&msg, true)) {
            }
        }
        decoder.StopDecode();
    }
    platform::DestroyWindow(hwnd);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The same decoding and drawing without the decoder around it: RDER_DecodAPic
// and DrawWithStats called in a loop on one thread, to tell the decoder's own
// cost (copy into the queue, its thread, pacing, events) from the renderer's.
// range(1): 1 pauses 1 ms after each frame, as the decoder's thread does.
void BM_DecodeAndDraw(benchmark::State& state) {
    const bool pause = state.range(1) != 0;
    const auto& units = Units();
    if (units.size() != size_t(kFrames) || RDER_Init() != RDER_OK) {
        state.SkipWithError("no stream (is ffmpeg installed?)");
        return;
    }
    const int path = int(state.range(0));
    state.SetLabel(std::string(kPathNames[path]) + (pause ? ", 1 ms pause per frame" : ", back to back"));
    platform::HWND hwnd = PathWindow(path);
    const int32_t id = RDER_CreateDecoder();
    std::vector<uint8_t> picture(RDER_DEFAULT_OUT_SIZE);
    {
        CRenderDDraw renderer(hwnd);
        for (auto _ : state) {
            for (const std::string& u : units) {
                int32_t w = 0, h = 0;
                if (RDER_DecodAPic(id, reinterpret_cast<const uint8_t*>(u.data()), int32_t(u.size()), picture.data(),
                                   &w, &h, RDER_FMT_YUV420P) != RDER_OK) {
                    state.SkipWithError("decode failed");
                    break;
                }
                RenderPicture p;
                p.nWidth = w;
                p.nHeight = h;
                p.pData = picture.data();
                DrawWithStats(p, &renderer, 0, true, false);
                if (pause) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            platform::MSG msg;
            while (platform::PeekMessage(&msg, true)) {
            }
        }
    }
    RDER_CloseDecoder(id);
    platform::DestroyWindow(hwnd);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// range(0): 1 pauses 1 ms after each frame, as the decoder's thread does
// (its loop pauses 1 ms after each decoded frame): a core that idles between
// frames runs the next one with colder caches, which costs CPU time too.
void BM_LibavcodecSwscale(benchmark::State& state) {
    const bool pause = state.range(0) != 0;
    state.SetLabel(pause ? "1 ms pause per frame" : "back to back");
    const auto& units = Units();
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
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGR0,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 4);
    uint8_t* dst[1] = {rgb.data()};
    const int dstStride[1] = {kWidth * 4};
    for (auto _ : state) {
        for (const std::string& u : units) {
            pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(u.data()));
            pkt->size = int(u.size());
            if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) {
                state.SkipWithError("decode failed");
                break;
            }
            sws_scale(sws, frame->data, frame->linesize, 0, kHeight, dst, dstStride);
            benchmark::ClobberMemory();
            if (pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

}  // namespace

BENCHMARK(BM_MediaDecoder)->Arg(0)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndDraw)->Args({0, 0})->Args({0, 1})->Args({1, 1})->Args({2, 1})->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecSwscale)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
