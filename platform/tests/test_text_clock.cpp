#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/TextCodec.h"

using namespace platform;

namespace {

std::wstring fffd(size_t n) { return std::wstring(n, wchar_t(0xFFFD)); }

}  // namespace

TEST(TextCodec, Utf8RoundTrips) {
    const std::wstring cases[] = {
        L"",
        L"plain ascii 0123",
        L"\u4E2D\u6587\u6D4B\u8BD5",          // Chinese
        L"caf\u00E9 \u20AC \U0001F600 end",    // 2-, 3- and 4-byte forms
        std::wstring(1, wchar_t(0x10FFFF)),
    };
    for (const auto& w : cases) {
        const std::string u = WideToUtf8(w);
        EXPECT_EQ(Utf8ToWide(u), w);
        EXPECT_EQ(Utf16LEToWide(WideToUtf16LE(w)), w);
    }
    EXPECT_EQ(WideToUtf8(L"\u4E2D"), "\xE4\xB8\xAD");
}

TEST(TextCodec, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"a\xFF" "b", L"a" + fffd(1) + L"b"},
        {"\xC0\x80", fffd(2)},                     // overlong NUL
        {"\xE4\xB8", fffd(1)},                     // cut short at the end
        {"\xE4\xB8" "x", fffd(1) + L"x"},          // cut short before ASCII
        {"\xED\xA0\x80", fffd(3)},                 // encoded surrogate
        {"\xF4\x90\x80\x80", fffd(4)},             // above U+10FFFF
        {"\x80\x80", fffd(2)},                     // stray continuation bytes
        {"\xF0\x9F\x98", fffd(1)},                 // 4-byte form missing its last byte
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << "input size " << c.in.size();
}

TEST(TextCodec, InvalidWideCharactersBecomeReplacement) {
    std::wstring bad;
    bad.push_back(wchar_t(0xD800));
    bad.push_back(wchar_t(0x110000));
    EXPECT_EQ(WideToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf16LE(bad), std::string("\xFD\xFF\xFD\xFF", 4));
}

TEST(TextCodec, Utf16LEBytesOfChineseAndAstralText) {
    // U+4E2D U+6587 and U+1F600 (a surrogate pair D83D DE00).
    const std::string bytes = WideToUtf16LE(L"\u4E2D\u6587\U0001F600");
    EXPECT_EQ(bytes, std::string("\x2D\x4E\x87\x65\x3D\xD8\x00\xDE", 8));
    EXPECT_EQ(Utf16LEToWide(bytes), L"\u4E2D\u6587\U0001F600");

    // A lone high surrogate, a lone low surrogate and half a unit at the end.
    const std::string broken("\x3D\xD8" "A\x00" "\x00\xDE" "B", 7);
    EXPECT_EQ(Utf16LEToWide(broken), fffd(1) + L"A" + fffd(1) + fffd(1));
}

TEST(Clock, TickCountIsMonotonicAndTracksRealTime) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t first = GetTickCount();
    uint32_t previous = first;
    // Spin (bounded) until at least 30 ms have passed on the tick count.
    for (int i = 0; i < 2000000 && uint32_t(previous - first) < 30; ++i) {
        const uint32_t now = GetTickCount();
        ASSERT_LT(uint32_t(now - previous), 0x80000000u) << "tick count went backwards";
        previous = now;
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const uint32_t ticks = previous - first;
    EXPECT_GE(ticks, 30u);
    EXPECT_LE(int64_t(ticks), elapsedMs + 2);
}

TEST(Clock, LocalTimeMatchesTheSystemClock) {
    const time_t before = time(nullptr);
    const LocalTime t = GetLocalTime();
    tm parts{};
    localtime_r(&before, &parts);
    EXPECT_EQ(t.year, parts.tm_year + 1900);
    EXPECT_EQ(t.month, parts.tm_mon + 1);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LT(t.millisecond, 1000);
    EXPECT_GE(t.weekday, 0);
    EXPECT_LE(t.weekday, 6);
    const int secondsOfDay = t.hour * 3600 + t.minute * 60 + t.second;
    const int expected = parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
    // Same second give or take a few (or a day boundary in between).
    EXPECT_TRUE(std::abs(secondsOfDay - expected) <= 5 || std::abs(secondsOfDay - expected) >= 86395)
        << secondsOfDay << " vs " << expected;
}
