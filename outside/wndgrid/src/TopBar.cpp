/*
 * Paints a top bar directly onto its window's surface while holding the desktop lock, in this
 * order: background, label, the right-hand marks, the close glyph, and for a selected window a
 * frame. CloseBox is also what the grid uses to hit-test clicks, so the drawn box and the
 * clickable box always agree.
 */
#include "TopBar.h"

#include <algorithm>

#include "platform/Surface.h"
#include "platform/Window.h"

using namespace platform;

namespace {

const char kSoundText[] = "\xE2\x99\xAB";  // U+266B, two beamed notes
const char kRecordingText[] = "REC";
const char kCloseText[] = "\xC3\x97";      // U+00D7, the multiplication sign
constexpr int kTextTop = 2;
constexpr int kMarkGap = 4;

}  // namespace

// A quarter of the cell, capped at kMaxHeight. A 100-pixel cell gets 18, a 40-pixel cell gets 10
// (just enough for text), a 39-pixel cell gets 9 (colour and frame only), and zero or negative
// gets 0.
int CTopBar::HeightFor(int cellHeight) { return cellHeight > 0 ? std::min(kMaxHeight, cellHeight / 4) : 0; }

// A square as wide as the bar is high; if the bar is narrower than that, the box is the whole bar.
Rect CTopBar::CloseBox(const Rect& barClient) {
    const int h = barClient.height();
    return Rect{std::max(barClient.left, barClient.right - h), barClient.top, barClient.right, barClient.bottom};
}

// Weighted brightness: the default RGB(40,40,40) gives 40, which is below 140, so its text is
// white.
Pixel CTopBar::TextColor(Pixel background) {
    const int luma = (299 * RedOf(background) + 587 * GreenOf(background) + 114 * BlueOf(background)) / 1000;
    return luma >= 140 ? RGB(0, 0, 0) : RGB(255, 255, 255);
}

void CTopBar::Paint(HWND bar, const Look& look) {
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    if (!IsWindow(bar)) {
        return;
    }
    const SurfaceView view = desktop.windowView(bar);
    const Rect client = GetClientRect(bar);
    const int w = client.width();
    const int h = client.height();
    FillRect(view, client, look.background);
    if (h >= kMinTextHeight) {
        const Pixel text = TextColor(look.background);
        FontSpec font;
        font.pixelHeight = h - 2 * kTextTop;
        FontSpec bold = font;
        bold.bold = true;
        DrawText(view, kFrameWidth + 2, kTextTop, look.label, font, text);

        // The marks sit right of the label and cover whatever of it runs that far.
        int right = w;
        if (look.closable) {
            right = CloseBox(client).left;
        }
        const int recordingWidth = look.recording ? MeasureText(kRecordingText, bold) : 0;
        const int soundWidth = look.sound ? MeasureText(kSoundText, bold) : 0;
        // Example: with w 200 and closable, the box starts at 182. A 30-pixel recording mark puts
        // left at 148, and a 12-pixel sound mark puts it at 132. So 128..200 is refilled, the
        // sound mark is drawn at 132 and the recording mark at 148.
        int left = right;
        if (recordingWidth > 0) {
            left -= recordingWidth + kMarkGap;
        }
        if (soundWidth > 0) {
            left -= soundWidth + kMarkGap;
        }
        if (left < w) {
            FillRect(view, Rect{std::max(0, left - kMarkGap), 0, w, h}, look.background);
        }
        int x = left;
        if (soundWidth > 0) {
            DrawText(view, x, kTextTop, kSoundText, bold, kSoundMark);
            x += soundWidth + kMarkGap;
        }
        if (recordingWidth > 0) {
            DrawText(view, x, kTextTop, kRecordingText, bold, kRecordingMark);
        }
        if (look.closable) {
            const Rect box = CloseBox(client);
            const int cw = MeasureText(kCloseText, bold);
            DrawText(view, box.left + (box.width() - cw) / 2, kTextTop, kCloseText, bold, text);
        }
    }
    if (look.selected) {
        // The frame is between 1 and kFrameWidth thick and never more than half the bar; a 3-pixel
        // bar gets a 1-pixel frame.
        const int f = std::min(kFrameWidth, std::max(1, h / 2));
        FillRect(view, Rect{0, 0, w, f}, kSelectedFrame);
        FillRect(view, Rect{0, h - f, w, h}, kSelectedFrame);
        FillRect(view, Rect{0, 0, f, h}, kSelectedFrame);
        FillRect(view, Rect{w - f, 0, w, h}, kSelectedFrame);
    }
    desktop.touch();
}
