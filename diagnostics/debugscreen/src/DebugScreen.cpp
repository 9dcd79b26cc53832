// Debug lines for a person watching the screen: every line goes to the debug
// output; with the marker file present it is also painted onto the desktop,
// cycling through fifteen rows of 15 pixels at the top.
#include "debugscreen.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/Surface.h"
#include "platform/TextCodec.h"

namespace {

constexpr const char* kMarker = "c:\\screenmsg.dat";
constexpr int kRows = 15;
constexpr int kRowHeight = 15;
constexpr int kTop = 4;

// Lines from several threads at once each get their own number.
std::atomic<int32_t> g_lineCounter{0};

bool MarkerPresent() { return platform::FileExists(kMarker); }

// The line breaks that end a debug line are not drawn; other control
// characters inside it show as spaces.
std::string Printable(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return text;
}

int PaintLine(const std::string& text) {
    const int32_t n = g_lineCounter.fetch_add(1, std::memory_order_relaxed);
    const int row = static_cast<int>(static_cast<uint32_t>(n) % kRows);
    const int y = row * kRowHeight + kTop;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%d: ", n);

    platform::Desktop& desktop = platform::Desktop::instance();
    auto lock = desktop.lock();
    const platform::SurfaceView view = desktop.screenView();
    if (view.pixels == nullptr || view.width <= 0 || y >= view.height) {
        return 0;
    }
    platform::FontSpec font;
    font.face = "Arial";
    font.pixelHeight = 14;
    // White on a black band across the screen, so that a shorter line leaves
    // nothing of the one it replaces.
    platform::FillRect(view, {0, y, view.width, y + kRowHeight}, platform::RGB(0, 0, 0));
    platform::DrawText(view, 1, y, prefix, font, platform::RGB(255, 255, 255));
    platform::DrawText(view, 6 * static_cast<int>(std::strlen(prefix)), y, Printable(text), font,
                       platform::RGB(255, 255, 255));
    desktop.touch();
    return 1;
}

}  // namespace

extern "C" int dbgsm_outmsgA(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    platform::OutputDebugStringA(text);
    if (!MarkerPresent()) {
        return -1;
    }
    return PaintLine(text);
}

extern "C" int dbgsm_outmsgW(const wchar_t* text) {
    if (text == nullptr) {
        return -1;
    }
    platform::OutputDebugStringW(text);
    if (!MarkerPresent()) {
        return -1;
    }
    return PaintLine(platform::WideToUtf8(text));
}
