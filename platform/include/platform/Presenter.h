// Showing the virtual desktop on a real screen.
//
// Headless by default: windows are drawn into the desktop framebuffer and
// nothing else happens. A presenter copies the desktop, or one top-level
// window of it, into a real SDL2 window whenever something was drawn there.
// It is started by a host program, or by the environment at the first use of
// the display device:
//   QLIX_DISPLAY=sdl             show the whole desktop
//   QLIX_DISPLAY_WINDOW=<title>  show only the top-level window with that title
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace platform {

struct PresenterOptions {
    HWND window = nullptr;        // a top-level window to show alone
    std::string windowTitle;      // or the top-level window with this title, looked up at each refresh
    std::string caption = "qlix display";
    int refreshMs = 10;           // how often the desktop is looked at (10..1000)
};

// Opens the SDL window on a thread of its own; false (with SDL's text) when SDL
// cannot show a window (no X server, for one). A running presenter is kept.
bool StartPresenter(const PresenterOptions& options, std::string* error = nullptr);
void StopPresenter();
bool PresenterRunning();
// Starts one as the environment asks, once per process; false when it asks for none.
bool StartPresenterFromEnvironment();
// The desktop generation shown by the last refresh (0 before the first one).
uint64_t PresenterShownGeneration();

}  // namespace platform
