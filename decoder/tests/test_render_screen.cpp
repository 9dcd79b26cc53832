// The desktop on a real screen: under xvfb-run with QLIX_DISPLAY=sdl the
// presenter shows the desktop in an SDL window; a screenshot of the X
// server's root window must show the colour bars the renderer drew.
//
// The test runs itself again under xvfb-run; the run inside writes what it
// found to a file the outer run checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RenderPictures.h"
#include "decoder/RenderDDraw.h"
#include "platform/Presenter.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using namespace platform;
using namespace render_test;

namespace {

constexpr const char* kChildVariable = "QLIX_RENDER_SCREEN_RESULT";

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;
};

// A binary PPM (P6, 8 bits) as ImageMagick writes it.
bool ReadPpm(const std::string& file, Image* out) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> out->width >> out->height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || out->width <= 0 || out->height <= 0) return false;
    in.get();
    std::vector<unsigned char> rgb(size_t(out->width) * out->height * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    if (!in) return false;
    out->pixels.resize(size_t(out->width) * out->height);
    for (size_t i = 0; i < out->pixels.size(); ++i) {
        out->pixels[i] = RGB(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    }
    return true;
}

// Rows of the screenshot that show the eight bars left to right, each at
// least minRun pixels wide; *left gets where the first bar starts. Runs
// shorter than 8 pixels (the filtered edges between bars) are ignored.
int RowsWithBars(const Image& img, int minRun, int* left) {
    struct Run {
        int bar;  // -1: no bar colour
        int start;
        int length;
    };
    int rows = 0;
    for (int y = 0; y < img.height; ++y) {
        std::vector<Run> runs;
        for (int x = 0; x < img.width; ++x) {
            const Pixel p = img.pixels[size_t(y) * img.width + x];
            int bar = -1;
            for (int i = 0; i < 8 && bar < 0; ++i) {
                if (Near(p, Shown(BarColours()[size_t(i)]), 16)) bar = i;
            }
            if (!runs.empty() && runs.back().bar == bar) {
                ++runs.back().length;
            } else {
                runs.push_back({bar, x, 1});
            }
        }
        std::vector<Run> kept;
        for (const Run& r : runs) {
            if (r.length >= 8) kept.push_back(r);
        }
        for (size_t i = 0; i + 8 <= kept.size(); ++i) {
            bool all = true;
            for (int k = 0; k < 8 && all; ++k) {
                all = kept[i + size_t(k)].bar == k && kept[i + size_t(k)].length >= minRun;
            }
            if (all) {
                ++rows;
                *left = kept[i].start;
                break;
            }
        }
    }
    return rows;
}

// Inside xvfb-run: draw, wait for the presenter, take screenshots until the bars show.
std::string ShowAndLook(const std::string& resultFile) {
    const std::string import = FindProgram("import");
    if (import.empty()) return "ImageMagick's import is missing";
    Desktop& d = Desktop::instance();
    d.resize(640, 480);
    {
        auto lock = d.lock();
        FillRect(d.screenView(), Rect{0, 0, 640, 480}, RGB(60, 60, 60));
        d.touch();
    }
    // With QLIX_DISPLAY_WINDOW the presenter shows this window alone.
    const char* title = std::getenv("QLIX_DISPLAY_WINDOW");
    HWND hwnd = CreateWindow({title != nullptr ? title : "video", nullptr, {80, 60, 560, 420}, true, {}});
    CRenderDDraw renderer(hwnd);
    const Picture bars = ColourBars(704, 576);
    if (DrawWithStats(bars.View(), &renderer, 0, true, false) != 0) return "the renderer refused the picture";
    if (!PresenterRunning()) return "QLIX_DISPLAY=sdl started no presenter";
    const uint64_t drawn = d.generation();
    if (!testsupport::WaitUntil([&] { return PresenterShownGeneration() >= drawn; })) {
        return "the presenter did not show the drawing";
    }
    const std::string shot = resultFile + ".ppm";
    int rows = 0, left = -1, grey = 0;
    testsupport::WaitUntil([&] {
        const std::string command = import + " -window root -depth 8 ppm:" + shot + " 2>/dev/null";
        Image img;
        if (!testsupport::RunCommand(command) || !ReadPpm(shot, &img)) return false;
        rows = RowsWithBars(img, 40, &left);
        grey = 0;
        for (Pixel p : img.pixels) grey += p == RGB(60, 60, 60);
        return rows >= 300;
    });
    std::ostringstream result;
    result << "bars in " << rows << " rows, first bar at x " << left << ", " << grey << " desktop pixels";
    return result.str();
}

TEST(RenderScreen, ColourBarsShowInTheSdlWindow) {
    if (const char* resultFile = std::getenv(kChildVariable); resultFile != nullptr) {
        const std::string result = ShowAndLook(resultFile);
        std::ofstream(resultFile) << result << "\n";
        return;
    }
    const std::string xvfb = FindProgram("xvfb-run");
    if (xvfb.empty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs xvfb): no X server to show the "
                        "SDL window on";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const struct {
        const char* name;
        const char* environment;
        bool desktopShown;  // the grey desktop around the window is on the screen too
    } cases[] = {
        {"whole desktop", "QLIX_DISPLAY=sdl", true},
        {"one top-level window", "QLIX_DISPLAY=sdl QLIX_DISPLAY_WINDOW=qlix-host-window", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("render_screen");
        const std::string result = dir.file("result.txt");
        const std::string log = dir.file("log.txt");
        const std::string command = std::string(kChildVariable) + "=" + result + " " + c.environment + " " +
                                    xvfb + " -a -s '-screen 0 1024x768x24' " + self +
                                    " --gtest_filter=RenderScreen.ColourBarsShowInTheSdlWindow > " + log + " 2>&1";
        const bool ran = testsupport::RunCommand(command);
        const std::string found = testsupport::readFile(result);
        std::printf("[ measure ] screenshot, %s: %s", c.name, found.c_str());
        ASSERT_TRUE(ran) << testsupport::readFile(log);
        int rows = 0, left = 0, grey = 0;
        ASSERT_EQ(std::sscanf(found.c_str(), "bars in %d rows, first bar at x %d, %d desktop pixels", &rows, &left,
                              &grey),
                  3)
            << found << testsupport::readFile(log);
        // The window is 360 rows high; its top and bottom rows may blend with the background.
        EXPECT_GE(rows, 300) << found;
        EXPECT_EQ(grey > 0, c.desktopShown) << found;
    }
}

}  // namespace
