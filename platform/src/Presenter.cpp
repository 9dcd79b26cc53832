// The desktop in a real SDL2 window. All SDL video calls happen on the
// presenter's own thread, which owns the SDL window from start to stop.
#include "platform/Presenter.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugSink.h"
#include "platform/Surface.h"
#include "platform/Window.h"

namespace platform {
namespace {

// Holds the one presenter thread's state for the whole process. mutex serializes start and stop.
// stop is set by StopPresenter and polled by the loop. running is true from window creation until
// teardown. shown holds the last desktop generation that reached the window.
struct PresenterState {
    std::mutex mutex;  // start and stop
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> shown{0};
    bool atexitRegistered = false;
    std::once_flag fromEnvironment;
    bool environmentStarted = false;
};

PresenterState& presenter() {
    static PresenterState* p = new PresenterState;  // the thread may outlive static destruction order
    return *p;
}

// What to show, in screen coordinates; empty while the chosen window is missing.
Rect sourceRect(const PresenterOptions& opt) {
    const Desktop& d = Desktop::instance();
    const Rect desktop{0, 0, d.width(), d.height()};
    HWND hwnd = opt.window;
    // The title is looked up again on every call, so a window that appears later is picked up, and
    // one that closes yields an empty rect.
    if (hwnd == nullptr && !opt.windowTitle.empty()) {
        hwnd = FindWindow(opt.windowTitle);
        if (hwnd == nullptr) return Rect{};
    }
    // With neither a handle nor a title, the whole desktop is shown.
    if (hwnd == nullptr) return desktop;
    if (!IsWindow(hwnd)) return Rect{};
    // Clipped to the desktop, so a window partly off-screen shows only its on-screen part, and one
    // fully off-screen gives an empty Rect.
    return GetWindowRect(hwnd).intersect(desktop);
}

void run(PresenterOptions opt, std::promise<std::string>* started) {
    PresenterState& p = presenter();
    // The host keeps its own SIGINT and SIGTERM handling.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        started->set_value(std::string("SDL video: ") + SDL_GetError());
        return;
    }
    Rect src = sourceRect(opt);
    // If the chosen window does not exist yet, the SDL window opens at 320x240 and is resized in
    // the loop once the window appears.
    int ww = src.empty() ? 320 : src.width();
    int wh = src.empty() ? 240 : src.height();
    SDL_Window* window = SDL_CreateWindow(opt.caption.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, ww, wh, SDL_WINDOW_SHOWN);
    if (window == nullptr) {
        started->set_value(std::string("SDL window: ") + SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return;
    }
    // Set before the promise is fulfilled, so StartPresenter sees running as true as soon as
    // result.get() returns.
    p.running = true;
    started->set_value(std::string());  // `started` is gone after this

    std::vector<Pixel> frame;
    uint64_t lastGeneration = 0;
    bool redraw = true;
    // A refreshMs of 0 polls every 10 ms, and 5000 polls once per second.
    const auto period = std::chrono::milliseconds(std::clamp(opt.refreshMs, 10, 1000));
    while (!p.stop.load()) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_WINDOWEVENT) redraw = true;  // exposed, resized, shown
        }
        src = sourceRect(opt);
        // The SDL window follows the source size. An empty source keeps the last size and skips
        // drawing, with redraw left pending.
        if (!src.empty() && (src.width() != ww || src.height() != wh)) {
            ww = src.width();
            wh = src.height();
            SDL_SetWindowSize(window, ww, wh);
            redraw = true;
        }
        Desktop& desktop = Desktop::instance();
        // Copies only when a window event arrived or the desktop generation moved since the last
        // successful frame.
        if (!src.empty() && (redraw || desktop.generation() != lastGeneration)) {
            uint64_t generation;
            {
                // The desktop lock covers only the copy into frame. The SDL blit afterwards works
                // from this private buffer.
                auto lock = desktop.lock();
                // Read under the same lock as the pixels, so the recorded generation matches what
                // was copied.
                generation = desktop.generation();
                const SurfaceView screen = desktop.screenView();
                const Rect r = src.intersect(Rect{0, 0, screen.width, screen.height});
                // Zero-filled first: parts of src that the screen view does not cover stay black.
                // For example, with src 100 wide and a screen 80 wide, columns 80 to 99 stay 0.
                frame.assign(size_t(src.width()) * size_t(src.height()), 0);
                for (int y = r.top; y < r.bottom; ++y) {
                    const Pixel* in = screen.pixels + size_t(y) * size_t(screen.stride) + r.left;
                    std::copy(in, in + r.width(),
                              frame.begin() + long(size_t(y - src.top) * size_t(src.width()) +
                                                   size_t(r.left - src.left)));
                }
            }
            SDL_Surface* out = SDL_GetWindowSurface(window);
            // Wraps frame without copying it: 32 bits per pixel, with a pitch of width*4 bytes.
            SDL_Surface* in = SDL_CreateRGBSurfaceWithFormatFrom(
                frame.data(), src.width(), src.height(), 32, src.width() * 4, SDL_PIXELFORMAT_RGB888);
            if (out != nullptr && in != nullptr) {
                // At equal size the frame is blitted directly. Otherwise it is scaled to fill the
                // window surface.
                const bool same = out->w == in->w && out->h == in->h;
                const int rc = same ? SDL_BlitSurface(in, nullptr, out, nullptr)
                                    : SDL_BlitScaled(in, nullptr, out, nullptr);
                // Only a completed update records the generation. A failed blit or update leaves
                // redraw set, so the next pass tries again.
                if (rc == 0 && SDL_UpdateWindowSurface(window) == 0) {
                    lastGeneration = generation;
                    p.shown.store(generation);
                    redraw = false;
                }
            }
            // Frees only the SDL wrapper; the pixels stay owned by the frame vector.
            SDL_FreeSurface(in);
        }
        std::this_thread::sleep_for(period);
    }
    // The window is destroyed on the thread that created it, as every SDL video call here is.
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    p.running = false;
}

}  // namespace

bool StartPresenter(const PresenterOptions& options, std::string* error) {
    PresenterState& p = presenter();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A joinable thread that is not running has already left run, so it is joined before a new one
    // starts.
    if (p.thread.joinable()) {
        if (p.running.load()) return true;
        p.thread.join();
    }
    // Cleared because an earlier StopPresenter left it set.
    p.stop = false;
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    // Passing &started is valid because this call blocks on result.get() until run has set the
    // value, and run never touches the promise after that.
    p.thread = std::thread(run, options, &started);
    const std::string text = result.get();
    // Non-empty text is an SDL error, and run has already returned, so the join does not wait on a
    // loop.
    if (!text.empty()) {
        p.thread.join();
        if (error != nullptr) *error = text;
        return false;
    }
    if (!p.atexitRegistered) {
        // Joins the thread at normal exit. It is registered only once, however often the presenter
        // is restarted.
        std::atexit([] { StopPresenter(); });
        p.atexitRegistered = true;
    }
    return true;
}

void StopPresenter() {
    PresenterState& p = presenter();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Nothing to do if the presenter was never started or was already joined.
    if (!p.thread.joinable()) return;
    p.stop = true;
    p.thread.join();
}

bool PresenterRunning() { return presenter().running.load(); }

// The last desktop generation that reached the screen; 0 before the first frame.
uint64_t PresenterShownGeneration() { return presenter().shown.load(); }

bool StartPresenterFromEnvironment() {
    PresenterState& p = presenter();
    // The environment is read once per process; later calls only report the outcome.
    std::call_once(p.fromEnvironment, [&p] {
        const char* mode = std::getenv("QLIX_DISPLAY");
        if (mode == nullptr) return;
        std::string m(mode);
        // Compared case-insensitively, so SDL, Sdl and sdl all select the presenter.
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (m != "sdl") return;
        PresenterOptions opt;
        if (const char* title = std::getenv("QLIX_DISPLAY_WINDOW"); title != nullptr) opt.windowTitle = title;
        std::string error;
        if (StartPresenter(opt, &error)) {
            p.environmentStarted = true;
            return;
        }
        // Asked for explicitly, so a failure is said where the user looks.
        const std::string line = "display: QLIX_DISPLAY=sdl, but no window can be shown: " + error + "\n";
        OutputDebugStringA(line.c_str());
        std::fputs(line.c_str(), stderr);
    });
    // True only if this path started the presenter and it is still running. A presenter started
    // directly through StartPresenter does not count.
    return p.environmentStarted && PresenterRunning();
}

}  // namespace platform
