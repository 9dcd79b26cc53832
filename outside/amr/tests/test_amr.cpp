// The AMR decoder: frame lengths, refusals, and agreement with ffmpeg's own
// AMR-NB decoder on frames made by opencore's encoder.
#include "amr.h"

#include <gtest/gtest.h>
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioTools.h"
#include "testsupport/TempDir.h"

namespace {

TEST(AmrLength, FollowsTheFrameTypeOfTheFirstByte) {
    // Bytes after the first byte for frame types 0..15 (-1: not decoded).
    const int expected[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
    for (int type = 0; type < 16; ++type) {
        for (int quality : {0, 1}) {
            for (int low : {0, 3}) {  // padding bits do not matter
                const unsigned char first = static_cast<unsigned char>((type << 3) | (quality << 2) | low);
                EXPECT_EQ(AMR_Get_Length(AMR_FORMAT_STORAGE, first), expected[type]) << "type " << type;
            }
        }
    }
    EXPECT_EQ(AMR_Get_Length(1, 0x3C), -1);
    EXPECT_EQ(AMR_Get_Length(-1, 0x3C), -1);
}

TEST(AmrDecoder, RefusesWhatItCannotDecodeAndWritesNothing) {
    void* decoder = AMR_Decode_Init();
    ASSERT_NE(decoder, nullptr);
    std::vector<short> pcm(AMR_FRAME_SAMPLES + 4, 0x1234);
    for (int type = 9; type <= 14; ++type) {
        const std::vector<unsigned char> frame(40, static_cast<unsigned char>(type << 3));
        EXPECT_EQ(AMR_Decode_Frame(decoder, frame.data(), pcm.data(), 0), AMR_E_FRAME) << type;
    }
    EXPECT_EQ(pcm, std::vector<short>(pcm.size(), 0x1234));
    const unsigned char noData = 15 << 3;
    EXPECT_EQ(AMR_Decode_Frame(nullptr, &noData, pcm.data(), 0), AMR_E_PARAM);
    EXPECT_EQ(AMR_Decode_Frame(decoder, nullptr, pcm.data(), 0), AMR_E_PARAM);
    EXPECT_EQ(AMR_Decode_Frame(decoder, &noData, nullptr, 0), AMR_E_PARAM);
    // A no-data frame is its first byte alone and still gives 160 samples.
    EXPECT_EQ(AMR_Decode_Frame(decoder, &noData, pcm.data(), 0), 0);
    EXPECT_EQ(pcm[AMR_FRAME_SAMPLES], 0x1234);
    EXPECT_EQ(AMR_Decode_Exit(decoder), 0);
    EXPECT_EQ(AMR_Decode_Exit(nullptr), AMR_E_PARAM);
}

struct ModeCase {
    Mode mode;
    const char* name;
    int frameBytes;  // first byte included
};

const ModeCase kModes[] = {
    {MR475, "mr475", 13}, {MR515, "mr515", 14}, {MR59, "mr59", 16},   {MR67, "mr67", 18},
    {MR74, "mr74", 20},   {MR795, "mr795", 21}, {MR102, "mr102", 27}, {MR122, "mr122", 32},
};

void PrintTo(const ModeCase& m, std::ostream* os) {
    *os << m.name;
}

class AmrInterop : public ::testing::TestWithParam<ModeCase> {};

// opencore's encoder makes the frames of a steady 1 kHz tone (Debian's ffmpeg
// has no AMR encoder); ffmpeg's own floating-point AMR-NB decoder reads them
// from an .amr file and gives the reference. Each frame is decoded by us from
// an allocation of exactly its length.
//
// The measure: AMR reproduces the waveform only roughly, and ffmpeg's decoder
// differs from the fixed-point 3GPP algorithm in its post-processing and level
// (it comes out 0.7 to 3.8 dB quieter than the input), so a sample difference
// says little. Over the steady part (after 200 ms) our decoding must have the
// shape of ffmpeg's (normalised correlation at lag 0 >= 0.95), its level must
// be within 4 dB of ffmpeg's, and within 1.5 dB of the tone's.
TEST_P(AmrInterop, DecodesOpencoreFramesAsFfmpegDoes) {
    ASSERT_TRUE(audiotools::HaveTool("ffmpeg")) << "ffmpeg is installed by scripts/setup";
    const ModeCase& m = GetParam();
    const int frames = 100;  // 2 s
    const std::vector<int16_t> tone = audiotools::SteadyTone(frames * AMR_FRAME_SAMPLES);

    void* encoder = Encoder_Interface_init(0);
    ASSERT_NE(encoder, nullptr);
    std::string file = "#!AMR\n";
    std::vector<std::vector<unsigned char>> coded;
    for (int i = 0; i < frames; ++i) {
        // opencore filters the samples in place despite the const: give it a copy.
        short speech[AMR_FRAME_SAMPLES];
        std::copy_n(tone.data() + i * AMR_FRAME_SAMPLES, AMR_FRAME_SAMPLES, speech);
        unsigned char out[64];
        const int n = Encoder_Interface_Encode(encoder, m.mode, speech, out, 0);
        ASSERT_EQ(n, m.frameBytes);
        ASSERT_EQ(1 + AMR_Get_Length(AMR_FORMAT_STORAGE, out[0]), n);
        coded.emplace_back(out, out + n);
        file.append(reinterpret_cast<const char*>(out), size_t(n));
    }
    Encoder_Interface_exit(encoder);

    testsupport::TempDir dir("amr");
    const std::string amrPath = dir.file("tone.amr");
    const std::string refPath = dir.file("ref.s16");
    const std::string log = dir.file("log.txt");
    audiotools::WriteBytes(amrPath, file.data(), file.size());
    ASSERT_TRUE(audiotools::Run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + amrPath +
                                    " -f s16le -ar 8000 -ac 1 " + refPath,
                                log))
        << audiotools::ReadBytes(log);
    const std::vector<int16_t> reference = audiotools::ReadS16(refPath);

    void* decoder = AMR_Decode_Init();
    ASSERT_NE(decoder, nullptr);
    std::vector<int16_t> ours;
    for (const auto& frame : coded) {
        const std::vector<unsigned char> exact(frame);
        std::vector<short> pcm(AMR_FRAME_SAMPLES);
        ASSERT_EQ(AMR_Decode_Frame(decoder, exact.data(), pcm.data(), 0), 0);
        ours.insert(ours.end(), pcm.begin(), pcm.end());
    }
    AMR_Decode_Exit(decoder);

    ASSERT_EQ(reference.size(), ours.size());
    const size_t steady = 10 * AMR_FRAME_SAMPLES;
    const double correlation = audiotools::Correlation(reference, ours, steady);
    const double levelToFfmpeg = audiotools::LevelDifferenceDb(reference, ours, steady);
    const double levelToTone = audiotools::LevelDifferenceDb(tone, ours, steady);
    std::printf("[ measure  ] %-6s ours vs ffmpeg: correlation %.3f, level %+.2f dB; ours vs tone: level %+.2f dB\n",
                m.name, correlation, levelToFfmpeg, levelToTone);
    EXPECT_GE(correlation, 0.95);
    EXPECT_LE(std::abs(levelToFfmpeg), 4.0);
    EXPECT_LE(std::abs(levelToTone), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Modes, AmrInterop, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
