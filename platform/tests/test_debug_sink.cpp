/*
 * DebugCapture records every OutputDebugString and DebugPrintf call made while it exists, from any
 * thread, as one entry per call, with wide text turned into UTF-8. Null strings add no entry;
 * text() joins the entries and clear() empties them. Nested captures each hold only what was sent
 * during their own lifetime, and long printf output is cut short rather than overflowing.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/DebugSink.h"

using namespace platform;

TEST(DebugSink, CaptureSeesNarrowAndWideTextAsUtf8) {
    DebugCapture capture;
    OutputDebugStringA("narrow line\n");
    OutputDebugStringW(L"wide \u4E2D\u6587\n");
    OutputDebugStringA(nullptr);
    OutputDebugStringW(nullptr);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "narrow line\n");
    // The expected bytes are the UTF-8 encoding of the two wide characters.
    EXPECT_EQ(entries[1], "wide \xE4\xB8\xAD\xE6\x96\x87\n");
    EXPECT_EQ(capture.text(), entries[0] + entries[1]);
    EXPECT_TRUE(capture.contains("wide \xE4\xB8\xAD"));
    capture.clear();
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_FALSE(capture.contains("narrow"));
}

TEST(DebugSink, NestedCapturesEachSeeTheirOwnLifetime) {
    DebugCapture outer;
    OutputDebugStringA("before\n");
    {
        DebugCapture inner;
        OutputDebugStringA("during\n");
        // inner began after "before" was sent, so it never holds it, while outer keeps all three
        // lines.
        EXPECT_FALSE(inner.contains("before"));
        EXPECT_TRUE(inner.contains("during"));
    }
    OutputDebugStringA("after\n");
    EXPECT_EQ(outer.text(), "before\nduring\nafter\n");
}

TEST(DebugSink, CaptureSeesLinesFromOtherThreads) {
    DebugCapture capture;
    std::thread a([] {
        for (int i = 0; i < 100; ++i) DebugPrintfA("thread a %d\n", i);
    });
    std::thread b([] {
        for (int i = 0; i < 100; ++i) DebugPrintfW(L"thread b %d %ls\n", i, L"\u6587");
    });
    a.join();
    b.join();
    const auto entries = capture.entries();
    // Exactly 200 entries means no line from either thread was lost or merged.
    EXPECT_EQ(entries.size(), 200u);
    EXPECT_TRUE(capture.contains("thread a 99\n"));
    EXPECT_TRUE(capture.contains("thread b 99 \xE6\x96\x87\n"));
}

TEST(DebugSink, PrintfTruncatesLongOutputInsteadOfOverflowing) {
    DebugCapture capture;
    const std::string big(20000, 'x');
    DebugPrintfA("%s-tail", big.c_str());
    const std::wstring wbig(20000, L'y');
    DebugPrintfW(L"%ls-tail", wbig.c_str());
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GT(entries[0].size(), 1000u);
    EXPECT_LT(entries[0].size(), big.size());
    // The entry is all x, so the cut falls inside the long argument and "-tail" is dropped; the
    // wide call behaves the same.
    EXPECT_EQ(entries[0], std::string(entries[0].size(), 'x'));
    EXPECT_GT(entries[1].size(), 1000u);
    EXPECT_LT(entries[1].size(), wbig.size());
    EXPECT_EQ(entries[1], std::string(entries[1].size(), 'y'));
}
