// How many live 704 x 576, 25 pictures a second streams one decoder group
// decodes and draws in real time, and the memory each stream costs.
//
//   bench_decodergroup <streams> [seconds]
//
// One group of a CDecoderListManager (video count 64) opens <streams> live
// decoders into a grid of windows filling a 1920 x 1080 desktop (16 streams:
// 480 x 270 each). A feeder thread gives every stream one frame each 40 ms by
// the wall clock (streams evenly out of phase), time stamps 40 ms apart, from
// a 10-second H.264 stream made by the ffmpeg tool (moving test pattern with
// noise, baseline, key frame every 25 pictures, 1.5 Mbit/s) played in a loop.
// After 4 seconds of warm-up it measures for [seconds] (default 12): the
// pictures each window reports drawn (its frame-rate messages), the largest
// backlog of any decoder sampled every 100 ms, the process CPU time, and the
// resident memory before the streams opened and at the end.
//
// Real time: every stream shows at least 24 pictures a second and no
// backlog grows past 50 frames (2 s; the live delay of 400 ms keeps about 13).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaDataHandler.h"
#include "decoder/DecoderListManager.h"
#include "decoder/MediaDecoder.h"
#include "decoder/RenderRoot.h"
#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "testsupport/H264Stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 250;
constexpr int kDesktopW = 1920;
constexpr int kDesktopH = 1080;

std::vector<std::string> MakeStream() {
    const std::string path = "/tmp/qlix_bench_decodergroup_" + std::to_string(::getpid()) + ".h264";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25 -vf noise=alls=12:allf=t"
        " -frames:v " + std::to_string(kFrames) +
        " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 25 -keyint_min 25 -sc_threshold 0 -b:v 1500k"
        " -bsf:v h264_mp4toannexb -f h264 " + path;
    return testsupport::UnitsOfCommand(cmd, path);
}

int64_t ResidentKiB() {
    std::ifstream in("/proc/self/statm");
    int64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NullCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info*) override { return 0; }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
};

// Owns the windows and pumps their messages; counts the pictures each reports.
class Windows {
public:
    explicit Windows(int count) : counts_(size_t(count)) {
        std::promise<void> ready;
        auto readyFuture = ready.get_future();
        thread_ = std::thread([this, count, &ready] {
            platform::EnsureMessageQueue();
            id_ = platform::GetCurrentThreadId();
            const int cols = int(std::ceil(std::sqrt(double(count))));
            const int rows = (count + cols - 1) / cols;
            const int w = kDesktopW / cols;
            const int h = kDesktopH / rows;
            for (int i = 0; i < count; ++i) {
                platform::WindowDesc desc;
                desc.title = "video";
                desc.rect = {(i % cols) * w, (i / cols) * h, (i % cols) * w + w - 2, (i / cols) * h + h - 2};
                Count* c = &counts_[size_t(i)];
                const std::atomic<bool>* counting = &counting_;
                desc.proc = [c, counting](platform::HWND, uint32_t message, uintptr_t wParam, intptr_t) -> intptr_t {
                    if (message == WM_VIDEO_FRAME_RATE && counting->load()) {
                        // Each report counts the pictures since the one before:
                        // those after the first report span first..last exactly.
                        std::lock_guard<std::mutex> lock(c->mutex);
                        const Clock::time_point now = Clock::now();
                        if (c->reports++ == 0) {
                            c->first = now;
                        } else {
                            c->pictures += int64_t(wParam);
                        }
                        c->last = now;
                    }
                    return 0;
                };
                handles_.push_back(platform::CreateWindow(desc));
            }
            ready.set_value();
            platform::MSG msg;
            while (platform::GetMessage(&msg)) {
                platform::DispatchMessage(&msg);
            }
        });
        readyFuture.wait();
    }
    ~Windows() {
        platform::PostThreadMessage(id_, platform::WM_QUIT, 0, 0);
        thread_.join();
    }
    platform::HWND operator[](size_t i) const { return handles_[i]; }
    void Counting(bool on) { counting_.store(on); }
    // Pictures a second shown in window i while counting.
    double Rate(size_t i) {
        Count& c = counts_[i];
        std::lock_guard<std::mutex> lock(c.mutex);
        const double span = std::chrono::duration<double>(c.last - c.first).count();
        return c.reports > 1 && span > 0 ? double(c.pictures) / span : 0.0;
    }

private:
    struct Count {
        std::mutex mutex;
        int64_t reports = 0;
        int64_t pictures = 0;
        Clock::time_point first;
        Clock::time_point last;
    };
    std::thread thread_;
    platform::ThreadId id_ = 0;
    std::vector<platform::HWND> handles_;
    std::vector<Count> counts_;
    std::atomic<bool> counting_{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <streams> [seconds]\n", argv[0]);
        return 2;
    }
    const int streams = std::atoi(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 12;
    if (streams < 1 || streams > 64 || seconds < 1) {
        std::fprintf(stderr, "streams 1..64, seconds >= 1\n");
        return 2;
    }
    const std::vector<std::string> units = MakeStream();
    if (units.size() != size_t(kFrames)) {
        std::fprintf(stderr, "no stream (is ffmpeg installed?)\n");
        return 1;
    }
    std::vector<MediaFrameRecord> records(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        MediaFrameRecord& r = records[i];
        r = MediaFrameRecord{};
        r.nFrameType = testsupport::IsKeyUnit(units[i]) ? 0 : 1;
        r.nPayloadLen = int32_t(units[i].size());
        r.pData = reinterpret_cast<uint8_t*>(const_cast<char*>(units[i].data()));
    }

    platform::Desktop::instance().resize(kDesktopW, kDesktopH);
    CDecoderListManager list;
    OCX_BASECONFIG config{};
    config.nVideoMax = 64;
    config.nPreviewDelay = 400;
    config.nVideoDrawFormat = 1;
    if (list.Init(&config) != 0) {
        std::fprintf(stderr, "Init failed\n");
        return 1;
    }
    NullCallback callback;
    if (list.CreateUiGroup(1, &callback, nullptr) != 0) {
        std::fprintf(stderr, "CreateUiGroup failed\n");
        return 1;
    }
    Windows windows(streams);
    const int64_t rssBefore = ResidentKiB();
    std::vector<CMediaDataHandler*> handlers;
    for (int i = 0; i < streams; ++i) {
        CMediaDataHandler* h = nullptr;
        videosdk_cmd_info open{0xF002, i + 1, nullptr, 0, 1, 1, 0, 3};
        if (list.OpenDecoder(1, &h, windows[size_t(i)], &open, 0) != 0) {
            std::fprintf(stderr, "OpenDecoder %d failed\n", i);
            return 1;
        }
        handlers.push_back(h);
    }

    // The feeder: stream i's frame k is due at start + 40 k + 40 i / streams ms.
    std::atomic<bool> stop{false};
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    std::thread feeder([&] {
        std::vector<int64_t> next(size_t(streams), 0);
        while (!stop.load()) {
            // The earliest due frame of any stream.
            size_t who = 0;
            auto due = [&](size_t i) {
                return start + std::chrono::microseconds(next[i] * 40000 + int64_t(i) * 40000 / streams);
            };
            for (size_t i = 1; i < next.size(); ++i) {
                if (due(i) < due(who)) who = i;
            }
            std::this_thread::sleep_until(due(who));
            const int64_t k = next[who]++;
            MediaFrameRecord r = records[size_t(k % kFrames)];
            r.nTimeStamp = 1'000'000 + uint64_t(k) * 40;
            r.nFrameNo = int32_t(k);
            r.nFrameTime = 1'700'000'000 + k / 25;
            handlers[who]->InputData(&r);
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(4));
    windows.Counting(true);
    const double cpu0 = CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    int32_t worstBacklog = 0;
    bool usedFile = false;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (CMediaDataHandler* h : handlers) {
            auto* d = static_cast<CMediaDecoder*>(h);
            worstBacklog = std::max(worstBacklog, d->GetQueueState().nQueuedFrames);
            usedFile = usedFile || d->UsesBufferFile();
        }
    }
    windows.Counting(false);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const int64_t rssAfter = ResidentKiB();
    stop.store(true);
    feeder.join();

    double minFps = 1e9, sumFps = 0;
    for (int i = 0; i < streams; ++i) {
        const double fps = windows.Rate(size_t(i));
        minFps = std::min(minFps, fps);
        sumFps += fps;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const bool realTime = minFps >= 24.0 && worstBacklog <= 50 && !usedFile;
    std::printf("streams %2d: pictures/s per stream min %.1f mean %.1f, largest backlog %d frames%s, "
                "CPU %.0f %% of one core, resident +%.1f MiB (%.2f MiB a stream), load %.2f: %s\n",
                streams, minFps, sumFps / streams, worstBacklog, usedFile ? " (buffer file)" : "",
                100.0 * cpu / wall, double(rssAfter - rssBefore) / 1024.0,
                double(rssAfter - rssBefore) / 1024.0 / streams, load, realTime ? "real time" : "FALLS BEHIND");
    for (CMediaDataHandler* h : handlers) {
        list.CloseDecoder(1, h);
    }
    list.DeleteUiGroup(1);
    return realTime ? 0 : 3;
}
