// AVI writing throughput: one minute of a 704 x 576 H.264 stream at 25 frames
// per second (ffmpeg's libx264 at 2 Mbit/s, 250 frames repeated six times) with
// one 40 ms G.711 voice-engine frame after each video frame, written into a
// temporary folder through the AVI writer (create, 3000 records, end: the
// first key frame decoded, the audio converted to PCM, the index written, the
// file renamed). BM_Fwrite writes the same records' payloads with a plain
// fwrite of an 8-byte chunk header and the payload each, to a file in the same
// folder. Both leave the data in the page cache (no fsync). Bytes processed
// are the records' payload bytes in both, per wall-clock second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "MediaDataHandler.h"
#include "aviwriter.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 25;
constexpr uint8_t kVideoHead = 26;
constexpr uint8_t kAudioHead = 22;

struct Input {
    std::deque<std::string> store;
    std::vector<MediaFrameRecord> records;
    int64_t payloadBytes = 0;
    bool ok = false;
};

const testsupport::TempDir& Dir() {
    static const testsupport::TempDir dir("bench-aviwriter");
    return dir;
}

bool IsIdr(const std::string& unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

const Input& Records() {
    static const Input input = [] {
        Input in;
        const std::string h264 = Dir().file("d1.h264");
        if (!testsupport::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25 "
                                     "-frames:v 250 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 25 "
                                     "-b:v 2M -bsf:v h264_mp4toannexb -f h264 " + h264)) {
            return in;
        }
        const std::vector<std::string> units = testsupport::SplitAccessUnits(testsupport::readFile(h264));
        if (units.size() != 250) {
            return in;
        }
        // G.711 A-law voice-engine frames of 320 samples: any byte is a sample.
        std::mt19937 random(1);
        std::string voice = std::string("\x00\x01\xA0\x00", 4);
        for (int i = 0; i < 320; ++i) {
            voice.push_back(char(random()));
        }
        for (int i = 0; i < kSeconds * kFps; ++i) {
            const std::string& unit = units[size_t(i) % units.size()];
            const std::string& v = in.store.emplace_back(std::string(kVideoHead, '\0') + unit);
            MediaFrameRecord r{};
            r.nTimeStamp = 1000 + 40 * uint64_t(i);
            r.nFrameType = IsIdr(unit) ? 0 : 1;
            r.nHeadLen = kVideoHead;
            r.nPayloadLen = int32_t(unit.size());
            r.pData = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
            in.records.push_back(r);
            const std::string& a = in.store.emplace_back(std::string(kAudioHead, '\0') + voice);
            r.nTimeStamp += 1;
            r.nFrameType = 3;
            r.nCodec = 6;
            r.nHeadLen = kAudioHead;
            r.nPayloadLen = int32_t(voice.size());
            r.pData = reinterpret_cast<uint8_t*>(const_cast<char*>(a.data()));
            in.records.push_back(r);
            in.payloadBytes += int64_t(unit.size() + voice.size());
        }
        in.ok = true;
        return in;
    }();
    return input;
}

void BM_AviWriter(benchmark::State& state) {
    const Input& in = Records();
    if (!in.ok) {
        state.SkipWithError("no stream (ffmpeg with libx264 needed)");
        return;
    }
    OCX_BASECONFIG config{};
    avi_Init(&config);
    const std::string path = Dir().file("take");
    const std::string file = path + ".avi";
    int64_t fileBytes = 0;
    for (auto _ : state) {
        void* avi = avi_Create(path.c_str());
        if (avi == nullptr) {
            state.SkipWithError("avi_Create failed");
            return;
        }
        for (const MediaFrameRecord& r : in.records) {
            if (avi_InputStream(avi, &r) != 0) {
                state.SkipWithError("frame refused");
                break;
            }
        }
        if (avi_End(avi) != 0) {
            state.SkipWithError("avi_End failed");
        }
        state.PauseTiming();
        fileBytes = int64_t(std::filesystem::file_size(file));
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * in.payloadBytes);
    state.counters["file_MB"] = double(fileBytes) / 1e6;
}

void BM_Fwrite(benchmark::State& state) {
    const Input& in = Records();
    if (!in.ok) {
        state.SkipWithError("no stream (ffmpeg with libx264 needed)");
        return;
    }
    const std::string file = Dir().file("plain.bin");
    for (auto _ : state) {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) {
            state.SkipWithError("fopen failed");
            return;
        }
        for (const MediaFrameRecord& r : in.records) {
            uint8_t head[8] = {'0', '0', 'd', 'c'};
            const uint32_t size = uint32_t(r.nPayloadLen);
            for (int i = 0; i < 4; ++i) {
                head[4 + i] = uint8_t(size >> (8 * i));
            }
            std::fwrite(head, 1, sizeof head, f);
            std::fwrite(r.pData + r.nHeadLen, 1, size, f);
        }
        std::fclose(f);
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * in.payloadBytes);
    state.counters["file_MB"] = double(in.payloadBytes + 8 * int64_t(in.records.size())) / 1e6;
}

// The fixed cost of a file: create, the first key frame (decoded once for the
// picture size), end and rename.
void BM_AviWriterFirstFrameOnly(benchmark::State& state) {
    const Input& in = Records();
    if (!in.ok) {
        state.SkipWithError("no stream (ffmpeg with libx264 needed)");
        return;
    }
    OCX_BASECONFIG config{};
    avi_Init(&config);
    const std::string path = Dir().file("one");
    const std::string file = path + ".avi";
    for (auto _ : state) {
        void* avi = avi_Create(path.c_str());
        if (avi == nullptr || avi_InputStream(avi, &in.records[0]) != 0 || avi_End(avi) != 0) {
            state.SkipWithError("writing one frame failed");
            return;
        }
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Fwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AviWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AviWriterFirstFrameOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
