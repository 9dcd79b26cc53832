// Small parts of the engine: the gain rule, the output level, the talk codec
// table and its refusals, and the engine log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineLog.h"
#include "HI_AENC_G726.h"
#include "Systems.h"
#include "platform/Clock.h"
#include "testsupport/TempDir.h"

namespace {

struct GainCase {
    int8_t gain;
    int16_t in;
    int16_t out;
};

// Gain g multiplies by g + 1, capped at 9, so 9 and 127 both give x9, and negative gains leave
// samples as they are; results clamp to ±32767, so 10000 x4 gives 32767 and -10000 x4 gives
// -32767, while 3641 x9 = 32769 clamps and 3640 x9 = 32760 does not.
TEST(Gain, FactorsAndClamping) {
    const GainCase cases[] = {
        {-5, 10000, 10000},   {0, -32768, -32768}, {0, 1234, 1234},     {1, 1000, 2000},
        {3, 10000, 32767},    {3, -5000, -20000},  {3, -10000, -32767}, {8, 1000, 9000},
        {9, 1000, 9000},      {127, -1000, -9000}, {8, 3641, 32767},    {8, 3640, 32760},
    };
    for (const GainCase& c : cases) {
        int16_t s = c.in;
        ApplyGain(&s, 1, c.gain);
        EXPECT_EQ(s, c.out) << "gain " << int(c.gain) << " on " << c.in;
    }
}

// The product is truncated toward zero: 1000 x 32767 / 65535 is 499.99, giving 499, and -32768
// gives -16383, so the negative limit ends up symmetric with the positive one.
TEST(Gain, OutputLevelScalesByLevelOver65535) {
    std::vector<int16_t> s = {32767, -32768, 1000, -1000};
    ApplyLevel(s.data(), s.size(), 65535);
    EXPECT_EQ(s, (std::vector<int16_t>{32767, -32768, 1000, -1000}));
    ApplyLevel(s.data(), s.size(), 32767);
    EXPECT_EQ(s, (std::vector<int16_t>{16383, -16383, 499, -499}));
    ApplyLevel(s.data(), s.size(), 0);
    EXPECT_EQ(s, (std::vector<int16_t>{0, 0, 0, 0}));
}

// Each codec type not listed in the table, including 0, -1 and unknown ones such as 8 and 28,
// falls back to mode 36.
TEST(TalkCodec, ModeForEachCodecType) {
    const std::pair<int32_t, short> cases[] = {
        {6, 1}, {7, 2}, {26, 67}, {308, 4}, {326, 3}, {0, 36}, {8, 36}, {-1, 36}, {28, 36},
    };
    for (const auto& [type, mode] : cases) {
        EXPECT_EQ(CHI_AENC_G726::ModeFor(type), mode) << "type " << type;
    }
}

// Encode refuses with -1 before any Reset, and again after a failed Reset, so a codec must be
// reset successfully before each use.
TEST(TalkCodec, EncodingRefusals) {
    CHI_AENC_G726 codec;
    std::vector<int16_t> pcm(10240, 100);
    std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_BYTES * 4);
    EXPECT_EQ(codec.Encode(pcm.data(), 640, out.data()), -1) << "no reset yet";
    ASSERT_EQ(codec.Reset(CHI_AENC_G726::ModeFor(6)), 0);
    EXPECT_EQ(codec.Encode(nullptr, 640, out.data()), -1);
    EXPECT_EQ(codec.Encode(pcm.data(), 640, nullptr), -1);
    EXPECT_EQ(codec.Encode(pcm.data(), 0, out.data()), -1);
    // 20482 is two bytes more than the 20480 bytes that pcm holds.
    EXPECT_EQ(codec.Encode(pcm.data(), 20482, out.data()), -1);
    // 640 bytes are 320 samples, each encoded as one byte, behind a 4-byte header.
    EXPECT_EQ(codec.Encode(pcm.data(), 640, out.data()), 4 + 320) << "320 A-law bytes after the header";
    EXPECT_EQ(codec.Reset(99), HI_VOICE_E_MODE);
    EXPECT_EQ(codec.Encode(pcm.data(), 640, out.data()), -1) << "a failed reset leaves no codec";
}

TEST(EngineLogFile, AppendsDatedLinesToTheDailyFile) {
    testsupport::TempDir dir("audiolog");
    const platform::LocalTime before = platform::GetLocalTime();
    ASSERT_TRUE(AppendEngineLog(dir.path(), "CAudioDec::InputAudioBuffer"));
    ASSERT_TRUE(AppendEngineLog(dir.path(), "waveInProc Exception"));
    const platform::LocalTime t = platform::GetLocalTime();
    // The file name depends on the date, so a day change between the writes and the check would
    // make the test look in the wrong file.
    if (t.day != before.day) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    char name[64];
    std::snprintf(name, sizeof name, "audioengineLog_%04d%02d%02d.txt", t.year, t.month, t.day);
    const std::string text = testsupport::readFile(dir.file(name));
    // The date inside a line is not zero-padded, unlike the date in the file name.
    const std::string date = std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + "-";
    const size_t first = text.find("CAudioDec::InputAudioBuffer\t\t" + date);
    const size_t second = text.find("waveInProc Exception\t\t" + date);
    EXPECT_EQ(first, 0u) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_GT(second, first);
    // Exactly two newlines means each call appends one line and neither call overwrites the other.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_FALSE(AppendEngineLog(dir.file("missing/folder"), "x"));
}

// The engine's own log goes beside the code that writes it.
TEST(EngineLogFile, EngineLogWritesBesideTheModule) {
    testsupport::TempDir guard("audiolog");  // only for a unique marker
    // The temporary directory path is unique, so the marker cannot match a line left in the shared
    // log by an earlier run.
    const std::string marker = "marker " + guard.path();
    ASSERT_TRUE(EngineLog(marker.c_str()));
    const platform::LocalTime t = platform::GetLocalTime();
    char name[64];
    std::snprintf(name, sizeof name, "audioengineLog_%04d%02d%02d.txt", t.year, t.month, t.day);
    // EngineLog takes no folder; the file is expected under the build's bin directory.
    const std::filesystem::path file = std::filesystem::path(QLIX_BINARY_DIR) / "bin" / name;
    const std::string text = testsupport::readFile(file.string());
    EXPECT_NE(text.find(marker + "\t\t"), std::string::npos) << file;
}

}  // namespace
