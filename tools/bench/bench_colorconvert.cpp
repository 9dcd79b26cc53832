// Planar YUV 4:2:0 to 32-bit RGB of one 1920 x 1080 picture: our conversion
// (scalar reference, SSE2, AVX2) against libswscale's YUV420P to BGRA, same
// picture, same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "decoder/ColorConvert.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Built on first use and shared by both benchmarks. The bytes come from the fixed seed 11, so both
// benchmarks convert identical input.
const std::vector<uint8_t>& Picture() {
    static const std::vector<uint8_t> picture = [] {
        std::vector<uint8_t> p(size_t(colorconv::PackedYuv420Size(kWidth, kHeight)));
        std::mt19937 random(11);
        for (auto& b : p) b = uint8_t(random());
        return p;
    }();
    return picture;
}

void BM_Ours(benchmark::State& state) {
    const auto path = static_cast<colorconv::Path>(state.range(0));
    // Skips an instruction-set path the running CPU cannot execute instead of failing.
    if (!colorconv::PathAvailable(path)) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    state.SetLabel(colorconv::PathName(path));
    const colorconv::Yuv420Image img = colorconv::PackedYuv420(Picture().data(), kWidth, kHeight);
    // 4 bytes per pixel, so the row stride is 1920 × 4 = 7680 bytes.
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        if (!colorconv::Yuv420ToRgb32(img, out.data(), kWidth * 4, path)) {
            state.SkipWithError("conversion refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    // Items are pixels, 1920 × 1080 = 2,073,600 per iteration, so both benchmarks report
    // comparable rates.
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void BM_Swscale(benchmark::State& state) {
    // Source and destination sizes are equal, so libswscale performs only the format conversion.
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        state.SkipWithError("no scaler");
        return;
    }
    const uint8_t* y = Picture().data();
    // Reads the shared buffer as the Y plane followed by U and V. U starts at 2,073,600 and V at
    // 2,592,000; each chroma plane is 960 × 540 = 518,400 bytes.
    const uint8_t* src[3] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4};
    const int srcStride[3] = {kWidth, kWidth / 2, kWidth / 2};
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    uint8_t* dst[1] = {out.data()};
    const int dstStride[1] = {kWidth * 4};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
    // The context is freed only after the timed loop.
    sws_freeContext(sws);
}

}  // namespace

// All three paths are registered; any path missing on the running CPU reports a skip.
BENCHMARK(BM_Ours)
    ->Arg(int(colorconv::Path::Scalar))
    ->Arg(int(colorconv::Path::Sse2))
    ->Arg(int(colorconv::Path::Avx2))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
