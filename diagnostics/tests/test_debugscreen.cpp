// On-screen debug lines: debug output always, desktop rows with the marker.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "debugscreen.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/Surface.h"
#include "testsupport/TempDir.h"

namespace {

// The painter draws only black and white; its red channel is 0x40, or 64, which lies between them,
// so any pixel that differs from this colour was painted.
constexpr platform::Pixel kBackground = platform::RGB(0x40, 0x80, 0x40);
constexpr int kWidth = 640;
// Fifteen rows of 15 pixels from y = 4 end at y = 229, which fits inside 300.
constexpr int kHeight = 300;

// Lines painted by this process so far: the number the next line carries.
int g_painted = 0;

class DebugScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drive C is mapped to the temporary directory, so the marker path "c:\screenmsg.dat"
        // becomes dir_/screenmsg.dat; TearDown removes drive C again.
        platform::DriveMap::instance().set('C', dir_.path());
        platform::Desktop::instance().resize(kWidth, kHeight);
    }
    void TearDown() override { platform::DriveMap::instance().set('C', ""); }

    void CreateMarker() { testsupport::writeFile(dir_.file("screenmsg.dat"), "1"); }

    static void ClearDesktop() {
        auto& desktop = platform::Desktop::instance();
        auto lock = desktop.lock();
        platform::FillRect(desktop.screenView(), {0, 0, kWidth, kHeight}, kBackground);
    }

    // Rows (of the fifteen) whose pixels differ from the background.
    static std::vector<int> ChangedRows() {
        std::vector<int> rows;
        auto& desktop = platform::Desktop::instance();
        for (int row = 0; row < 15; ++row) {
            bool changed = false;
            // Row r covers y = 15r + 4 up to 15r + 18, the band that PaintLine fills; for row 2
            // that is y = 34 to 48.
            for (int y = row * 15 + 4; y < row * 15 + 19 && !changed; ++y) {
                for (int x = 0; x < kWidth && !changed; ++x) {
                    changed = desktop.pixel(x, y) != kBackground;
                }
            }
            if (changed) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    static bool BrightBetween(int row, int x0, int x1) {
        auto& desktop = platform::Desktop::instance();
        for (int y = row * 15 + 4; y < row * 15 + 19; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Only the white text has red above 128: the black band has 0 and the background
                // 64.
                if (platform::RedOf(desktop.pixel(x, y)) > 128) {
                    return true;
                }
            }
        }
        return false;
    }

    testsupport::TempDir dir_{"qlix_dbgsm"};
};

TEST_F(DebugScreenTest, NullTextWritesNothing) {
    CreateMarker();
    platform::DebugCapture capture;
    ClearDesktop();
    // A null text returns before anything reaches the debug output or the screen.
    EXPECT_EQ(dbgsm_outmsgA(nullptr), -1);
    EXPECT_EQ(dbgsm_outmsgW(nullptr), -1);
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_TRUE(ChangedRows().empty());
}

TEST_F(DebugScreenTest, WithoutMarkerOnlyTheDebugOutputGetsTheLine) {
    platform::DebugCapture capture;
    ClearDesktop();
    EXPECT_EQ(dbgsm_outmsgA("narrow line\n"), -1);
    EXPECT_EQ(dbgsm_outmsgW(L"wide line\n"), -1);
    // With drive C unmapped, the marker check fails, so the line still goes only to the debug
    // output.
    platform::DriveMap::instance().set('C', "");  // no drive C at all
    EXPECT_EQ(dbgsm_outmsgA("no drive\n"), -1);
    EXPECT_EQ(capture.text(), "narrow line\nwide line\nno drive\n");
    EXPECT_TRUE(ChangedRows().empty());
}

TEST_F(DebugScreenTest, WideChineseTextReachesTheDebugOutputAsUtf8) {
    platform::DebugCapture capture;
    EXPECT_EQ(dbgsm_outmsgW(L"\u89e3\u7801\u5668\u542f\u52a8 ok\n"), -1);
    EXPECT_EQ(capture.text(), "\xE8\xA7\xA3\xE7\xA0\x81\xE5\x99\xA8\xE5\x90\xAF\xE5\x8A\xA8 ok\n");

    CreateMarker();
    ClearDesktop();
    EXPECT_NE(dbgsm_outmsgW(L"\u89e3\u7801\u5668 W\n"), -1);
    // Each painted line uses up one number of the process-wide counter; g_painted must follow it
    // so that later tests predict the right rows.
    ++g_painted;
    EXPECT_EQ(ChangedRows().size(), 1u);
}

TEST_F(DebugScreenTest, LinesCycleThroughFifteenRows) {
    CreateMarker();
    platform::DebugCapture capture;
    for (int i = 0; i < 16; ++i) {
        ClearDesktop();
        // n is the number this line will carry, and it is painted on row n % 15; sixteen lines
        // wrap once, so starting at n = 1 they use rows 1 to 14, then 0, then 1 again.
        const int n = g_painted;
        const std::string text = "MMMM line " + std::to_string(i) + "\n";
        ASSERT_NE(dbgsm_outmsgA(text.c_str()), -1);
        ++g_painted;
        const int row = n % 15;
        ASSERT_EQ(ChangedRows(), std::vector<int>{row}) << "line " << i;
        // A black band across the row, the number from x = 1, the text after
        // six pixels per character of "n: ".
        auto& desktop = platform::Desktop::instance();
        // The band runs from x = 0 to the last column and from y = 15r + 4 to 15r + 18; y = 15r +
        // 19 belongs to the next row and must stay untouched.
        EXPECT_EQ(desktop.pixel(0, row * 15 + 4), platform::RGB(0, 0, 0));
        EXPECT_EQ(desktop.pixel(kWidth - 1, row * 15 + 18), platform::RGB(0, 0, 0));
        EXPECT_EQ(desktop.pixel(0, row * 15 + 19), kBackground);
        // For n = 7 the prefix "7: " has three characters, so the text starts at x = 18.
        const int textX = 6 * int((std::to_string(n) + ": ").size());
        EXPECT_TRUE(BrightBetween(row, 1, textX)) << "number, line " << i;
        EXPECT_TRUE(BrightBetween(row, textX + 12, textX + 60)) << "text, line " << i;
        EXPECT_FALSE(BrightBetween(row, textX + 200, kWidth)) << "nothing beyond the text";
    }
    EXPECT_TRUE(capture.contains("MMMM line 15\n"));
}

TEST_F(DebugScreenTest, LinesFromManyThreadsEachGetANumber) {
    CreateMarker();
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                dbgsm_outmsgA("busy\n");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // All 160 lines took numbers, so the next line carries g_painted; with 20 before, it carries
    // 180 and lands on row 0, which fails if any number was lost or used twice.
    g_painted += kThreads * kEach;
    ClearDesktop();
    ASSERT_NE(dbgsm_outmsgA("after\n"), -1);
    EXPECT_EQ(ChangedRows(), std::vector<int>{g_painted % 15}) << "no line number was lost";
    ++g_painted;
}

}  // namespace
