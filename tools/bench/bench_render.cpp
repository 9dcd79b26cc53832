// Drawing one 704 x 576 picture into a 352 x 288 and a 1920 x 1080 window
// (conversion plus scaling, per picture): through the renderer on each
// display path, against libswscale converting and scaling in one call into a
// buffer of the window's size, same picture, same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "decoder/ColorConvert.h"
#include "decoder/RenderDDraw.h"
#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"

namespace {

// Size of the source picture; every benchmark here draws or scales this one picture.
constexpr int kWidth = 704;
constexpr int kHeight = 576;

// Built once, on the first call, from a fixed seed, so every run and both benchmarks use identical
// bytes. The buffer is sized as packed YUV 4:2:0, the layout BM_SwscaleOneCall splits into planes.
const std::vector<uint8_t>& Picture() {
    static const std::vector<uint8_t> picture = [] {
        std::vector<uint8_t> p(size_t(colorconv::PackedYuv420Size(kWidth, kHeight)));
        std::mt19937 random(7);
        for (auto& b : p) b = uint8_t(random());
        return p;
    }();
    return picture;
}

// Indexed by range(0), so the order must match the path numbering given above BM_Renderer.
const char* const kPathNames[] = {"YV12 surface", "YUY2 surface", "RGB surface", "GDI"};

// range(0): path (0 YV12, 1 YUY2, 2 RGB, 3 GDI); range(1), range(2): window size.
void BM_Renderer(benchmark::State& state) {
    const int path = int(state.range(0));
    const int w = int(state.range(1)), h = int(state.range(2));
    platform::Desktop::instance().resize(1920, 1080);
    platform::DisplayConfig config;
    // Only path 3 (GDI) turns hardware display off.
    config.hardware = path != 3;
    platform::SetDisplayConfig(config);
    OCX_BASECONFIG base{};
    // Path 1 gives format 2, path 2 gives format 3, and paths 0 and 3 give format 1; GDI differs
    // from YV12 only through config.hardware.
    base.nVideoDrawFormat = uint8_t(path == 1 ? 2 : path == 2 ? 3 : 1);
    CRenderRoot::SetBaseConfig(base);
    platform::HWND hwnd = platform::CreateWindow({"video", nullptr, {0, 0, w, h}, true, {}});
    RenderPicture picture;
    picture.nWidth = kWidth;
    picture.nHeight = kHeight;
    picture.pData = Picture().data();
    {
        // The renderer sits in an inner scope so it is destroyed before its window is destroyed
        // below.
        CRenderDDraw renderer(hwnd);
        // One draw outside the timed loop checks that the path accepts the picture before timing
        // starts.
        if (DrawWithStats(picture, &renderer, 0, true, false) != 0) {
            state.SkipWithError("the renderer refused the picture");
        }
        state.SetLabel(kPathNames[path]);
        for (auto _ : state) {
            benchmark::DoNotOptimize(DrawWithStats(picture, &renderer, 0, true, false));
        }
    }
    platform::DestroyWindow(hwnd);
    // One item per drawn picture.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// range(0): 0 bilinear (the display path's filter), 1 nearest pixel (GDI's).
void BM_SwscaleOneCall(benchmark::State& state) {
    const int w = int(state.range(1)), h = int(state.range(2));
    const int flags = state.range(0) == 0 ? SWS_BILINEAR : SWS_POINT;
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR0, flags,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        state.SkipWithError("no scaler");
        return;
    }
    state.SetLabel(state.range(0) == 0 ? "bilinear" : "nearest");
    const uint8_t* y = Picture().data();
    // Plane starts for the packed picture: Y holds 704 * 576 = 405504 bytes, U starts there, and V
    // starts at 405504 * 5 / 4 = 506880. Each chroma plane is a quarter of Y.
    const uint8_t* src[3] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4};
    const int srcStride[3] = {kWidth, kWidth / 2, kWidth / 2};
    // BGR0 takes four bytes per pixel; for 1920 x 1080 that is 8294400 bytes.
    std::vector<uint8_t> out(size_t(w) * h * 4);
    uint8_t* dst[1] = {out.data()};
    const int dstStride[1] = {w * 4};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride));
        // Makes the writes into out count as observable, so the conversion cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    sws_freeContext(sws);
}

}  // namespace

// Each ArgsProduct adds its own runs: 4 paths at 352 x 288, then 4 at 1920 x 1080.
BENCHMARK(BM_Renderer)
    ->ArgsProduct({{0, 1, 2, 3}, {352}, {288}})
    ->ArgsProduct({{0, 1, 2, 3}, {1920}, {1080}})
    ->ArgNames({"path", "w", "h"})
    ->Unit(benchmark::kMicrosecond);
// 2 filters times 2 window sizes gives 4 runs.
BENCHMARK(BM_SwscaleOneCall)
    ->ArgsProduct({{0, 1}, {352}, {288}})
    ->ArgsProduct({{0, 1}, {1920}, {1080}})
    ->ArgNames({"filter", "w", "h"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
