// The bar above each video window: its number and stream label on the left;
// the sound mark, the recording mark and the close box on the right; a frame
// around it when its window is selected.
#pragma once

#include <string>

#include "platform/Types.h"

class CTopBar {
public:
    struct Look {
        platform::Pixel background = 0;
        bool selected = false;
        bool closable = false;  // the window shows a stream: the close box is drawn and live
        bool sound = false;
        bool recording = false;
        std::string label;
    };

    static constexpr int kMaxHeight = 18;
    // Below this the bar shows its colour and frame only: no text fits.
    static constexpr int kMinTextHeight = 10;
    static constexpr int kFrameWidth = 2;
    static constexpr platform::Pixel kSelectedFrame = platform::RGB(0, 200, 0);
    static constexpr platform::Pixel kSoundMark = platform::RGB(255, 200, 0);
    static constexpr platform::Pixel kRecordingMark = platform::RGB(230, 0, 0);
    static constexpr platform::Pixel kDefaultBackground = platform::RGB(40, 40, 40);

    // Bar height for a cell whose inner height is cellHeight.
    static int HeightFor(int cellHeight);
    // The close box inside a bar: its rightmost square.
    static platform::Rect CloseBox(const platform::Rect& barClient);
    // White or black, whichever reads better on the background.
    static platform::Pixel TextColor(platform::Pixel background);

    static void Paint(platform::HWND bar, const Look& look);
};
