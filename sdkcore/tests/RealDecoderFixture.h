// A group with the decoder library itself behind it, fed by the simulator's
// test pattern: what a user sees is read back from the virtual desktop.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <set>

#include "GroupFixture.h"
#include "decoder/DecoderListManager.h"
#include "decoder/DecoderMgrRoot.h"
#include "platform/Surface.h"
#include "wndgrid.h"

namespace sdktest {

inline platform::HWND AsWindow(int32_t w) {
    return reinterpret_cast<platform::HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(w)));
}

// The standard output of a shell command.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

class RealDecoderTest : public GroupTest {
protected:
    static void SetUpTestSuite() {
        // Sound goes nowhere, but the group gets its audio output.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    bool RealDecoder() const override { return true; }

    // The simulator sends the live test pattern in the packets the default
    // stream layout reads.
    int32_t StartStreaming(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--stream-format", "s20150608"});
        return StartAndLogin(args);
    }
    int32_t Send(int32_t code, int32_t hostNo, const std::string& text, int32_t serverId) {
        return GroupTest::Send(code, hostNo, text.empty() ? nullptr : text.c_str(), serverId);
    }
    // The history entry of the request the host numbered hostNo.
    CmdHistoryEntry TaskOf(int32_t hostNo) {
        videosdk_cmd_info probe{};
        probe.nCmd = 0xF003;
        probe.nTransNo = hostNo;
        probe.nGroupId = id_;
        TheApp().FixToSdk(&probe);
        return Entry(probe.nTransNo);
    }
    bool Logined(int32_t hostNo, size_t times = 1, milliseconds bound = testsupport::kWaitBound) {
        return WaitPumping(
            [&] {
                size_t n = 0;
                for (const HostEvent& e : log_.WithCode(0x10000C)) {
                    n += e.transNo == hostNo ? 1 : 0;
                }
                return n >= times;
            },
            bound);
    }
    std::vector<int32_t> Layout() {
        int32_t windows[64] = {};
        const int32_t n = WGM_GetLayout(Group()->WindowManager(), windows, 64);
        return std::vector<int32_t>(windows, windows + std::max(0, n));
    }
    static std::vector<platform::Pixel> Pixels(int32_t window) {
        int w = 0;
        int h = 0;
        return platform::Desktop::instance().readWindow(AsWindow(window), &w, &h);
    }
    // Colours of a window; a picture of the pattern has many, a free window one.
    static size_t Colours(int32_t window) {
        std::set<platform::Pixel> seen;
        for (platform::Pixel p : Pixels(window)) {
            seen.insert(p & 0xFFFFFF);
            if (seen.size() > 1000) {
                break;
            }
        }
        return seen.size();
    }
    static bool Black(int32_t window) {
        const auto pixels = Pixels(window);
        return !pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [](platform::Pixel p) {
            return (p & 0xFFFFFF) == 0;
        });
    }
    // The window shows a moving picture: many colours, and not the same a moment later.
    bool ShowsMovingPicture(int32_t window) {
        if (!WaitPumping([&] { return Colours(window) >= 100; })) {
            return false;
        }
        const auto before = Pixels(window);
        return WaitPumping([&] { return Pixels(window) != before; });
    }
    int32_t DecodersInUse() {
        CDecoderMgrRoot* manager = theDecoderListMgr.GetGroupManager(id_, false);
        return manager ? manager->GetUsedCount() : -1;
    }
    // "codec,width,height,frames" of the first video stream of an AVI.
    static std::string Probe(const std::string& path) {
        return Shell(std::string(QLIX_FFPROBE) +
                     " -v error -count_frames -select_streams v:0 -show_entries"
                     " stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + path + "' 2>&1");
    }
    static std::string IdentifySize(const std::string& path) {
        return Shell("identify -format '%w %h' '" + path + "' 2>&1");
    }
};

}  // namespace sdktest
