// The voice codecs: frames, modes, refusals, and agreement with ffmpeg's own
// encoders and decoders of the same codecs.
#include "voiceengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioTools.h"
#include "testsupport/TempDir.h"

namespace {

using audiotools::Compare;
using audiotools::Difference;

constexpr int kFrameSamples = 320;  // 40 ms, what the talk encoder hands over
constexpr int kFrames = 50;         // 2 s of tone

enum class Layout { Bytes, G726, Dvi4, ImaWav };

struct ModeCase {
    short mode;
    const char* name;
    Layout layout;
    int bits;            // G.726 code size
    bool msbFirst;       // G.726 packing
    int payloadFor320;   // payload bytes of a 320-sample frame
    int samplesFor255;   // samples in a frame of 255 words
    double minToneSnr;   // round trip: decoded against the tone, dB
};

const ModeCase kModes[] = {
    {HI_VOICE_MODE_G711A, "alaw", Layout::Bytes, 8, false, 320, 510, 38.0},
    {HI_VOICE_MODE_G711U, "ulaw", Layout::Bytes, 8, false, 320, 510, 33.0},
    {HI_VOICE_MODE_DVI4, "dvi4", Layout::Dvi4, 4, true, 164, 1012, 17.0},
    {HI_VOICE_MODE_G726_16, "g726_16", Layout::G726, 2, false, 80, 2040, 19.0},
    {HI_VOICE_MODE_G726_24, "g726_24", Layout::G726, 3, false, 120, 1360, 24.0},
    {HI_VOICE_MODE_G726_32, "g726_32", Layout::G726, 4, false, 160, 1020, 32.0},
    {HI_VOICE_MODE_G726_40, "g726_40", Layout::G726, 5, false, 200, 816, 38.0},
    {HI_VOICE_MODE_G726_16_MSB, "g726_16_msb", Layout::G726, 2, true, 80, 2040, 19.0},
    {HI_VOICE_MODE_G726_24_MSB, "g726_24_msb", Layout::G726, 3, true, 120, 1360, 24.0},
    {HI_VOICE_MODE_G726_32_MSB, "g726_32_msb", Layout::G726, 4, true, 160, 1020, 32.0},
    {HI_VOICE_MODE_G726_40_MSB, "g726_40_msb", Layout::G726, 5, true, 200, 816, 38.0},
    {HI_VOICE_MODE_IMA_WAV, "ima_wav", Layout::ImaWav, 4, false, 164, 1012, 17.0},
};

// One frame: the 4-byte header and the payload.
std::vector<uint8_t> Frame(const std::string& payload, uint8_t counter = 0) {
    std::vector<uint8_t> f(4 + payload.size());
    f[0] = 0;
    f[1] = HI_VOICE_FRAME_AUDIO;
    f[2] = uint8_t(payload.size() / 2);
    f[3] = counter;
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

// Decodes frames one by one with a single decoder; appends the samples.
std::vector<int16_t> DecodeAll(short mode, const std::vector<std::vector<uint8_t>>& frames) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_DecReset(&state, mode), 0);
    std::vector<int16_t> out;
    for (const auto& f : frames) {
        std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
        short count = -1;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, f.data(), pcm.data(), &count), 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + count);
    }
    return out;
}

std::vector<std::vector<uint8_t>> EncodeAll(short mode, const std::vector<int16_t>& pcm, int frameSamples = kFrameSamples) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, mode), 0);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + size_t(frameSamples) <= pcm.size(); at += size_t(frameSamples)) {
        std::vector<uint8_t> f(HI_VOICE_MAX_FRAME_BYTES);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, pcm.data() + at, f.data(), short(frameSamples)), 0);
        f.resize(size_t(HI_VOICE_FrameBytes(f.data())));
        frames.push_back(f);
    }
    return frames;
}

class VoiceEngineModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VoiceEngineModes, RoundTripOfAToneFrameByFrame) {
    const ModeCase& m = GetParam();
    const std::vector<int16_t> tone = audiotools::Tone(kFrames * kFrameSamples);
    const auto frames = EncodeAll(m.mode, tone);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        ASSERT_EQ(f.size(), size_t(4 + m.payloadFor320));
        EXPECT_EQ(f[0], 0);
        EXPECT_EQ(f[1], HI_VOICE_FRAME_AUDIO);
        EXPECT_EQ(f[2], m.payloadFor320 / 2);
        EXPECT_EQ(f[3], uint8_t(i)) << "frame counter";
    }
    const std::vector<int16_t> decoded = DecodeAll(m.mode, frames);
    ASSERT_EQ(decoded.size(), tone.size());
    const Difference d = Compare(tone, decoded);
    EXPECT_GE(d.snrDb, m.minToneSnr) << m.name;
    std::printf("[ measure  ] %-12s round trip SNR %.1f dB, max |diff| %d\n", m.name, d.snrDb, d.maxAbs);
}

// The largest frame (255 words) in an allocation of exactly its size: the
// decoder must read all of it and nothing beyond (ASan watches the end).
TEST_P(VoiceEngineModes, LargestFrameIsReadToItsLastByteOnly) {
    const ModeCase& m = GetParam();
    std::mt19937 random(7);
    std::string payload(HI_VOICE_MAX_PAYLOAD_BYTES, '\0');
    for (char& c : payload) {
        c = char(random());
    }
    if (m.layout == Layout::Dvi4 || m.layout == Layout::ImaWav) {
        payload[2] = 40;  // a valid step index
    }
    const std::vector<uint8_t> frame = Frame(payload);
    ASSERT_EQ(frame.size(), size_t(HI_VOICE_MAX_FRAME_BYTES));
    const std::vector<uint8_t> exact(frame);  // capacity == size
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_DecReset(&state, m.mode), 0);
    std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES + 8, 0x5A5A);
    short count = 0;
    ASSERT_EQ(HI_VOICE_DecodeFrame(&state, exact.data(), pcm.data(), &count), 0);
    EXPECT_EQ(count, m.samplesFor255);
    for (size_t i = size_t(count); i < pcm.size(); ++i) {
        ASSERT_EQ(pcm[i], 0x5A5A) << "written past the samples at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, VoiceEngineModes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceEngineState, ResetsRefuseBadAreasAndUnknownModes) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_DecReset(nullptr, 1), HI_VOICE_E_PARAM);
    EXPECT_EQ(HI_VOICE_EncReset(nullptr, 1), HI_VOICE_E_PARAM);
    EXPECT_EQ(HI_VOICE_DecReset(state.bytes + 1, 1), HI_VOICE_E_PARAM);
    for (short mode : {0, 8, 33, 35, 40, 66, 68, -1, 255}) {
        EXPECT_EQ(HI_VOICE_DecReset(&state, mode), HI_VOICE_E_MODE) << mode;
        EXPECT_EQ(HI_VOICE_EncReset(&state, mode), HI_VOICE_E_MODE) << mode;
    }
}

TEST(VoiceEngineState, AreaNotResetForTheDirectionIsRefused) {
    const std::vector<uint8_t> frame = Frame(std::string(160, '\x55'));
    std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
    std::vector<int16_t> tone = audiotools::Tone(kFrameSamples);
    std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_BYTES);
    short count = 99;

    HI_VOICE_STATE zeroed{};
    EXPECT_EQ(HI_VOICE_DecodeFrame(&zeroed, frame.data(), pcm.data(), &count), HI_VOICE_E_STATE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(HI_VOICE_EncodeFrame(&zeroed, tone.data(), out.data(), kFrameSamples), HI_VOICE_E_STATE);

    HI_VOICE_STATE encoder;
    ASSERT_EQ(HI_VOICE_EncReset(&encoder, HI_VOICE_MODE_G711A), 0);
    EXPECT_EQ(HI_VOICE_DecodeFrame(&encoder, frame.data(), pcm.data(), &count), HI_VOICE_E_STATE);
    HI_VOICE_STATE decoder;
    ASSERT_EQ(HI_VOICE_DecReset(&decoder, HI_VOICE_MODE_G711A), 0);
    EXPECT_EQ(HI_VOICE_EncodeFrame(&decoder, tone.data(), out.data(), kFrameSamples), HI_VOICE_E_STATE);
}

TEST(VoiceEngineFrames, MalformedFramesAreRefusedWithoutTouchingTheState) {
    struct Case {
        const char* what;
        short mode;
        std::vector<uint8_t> frame;
    };
    std::vector<uint8_t> notAudio = Frame(std::string(80, '\x11'));
    notAudio[1] = 0x02;
    std::vector<uint8_t> badFirst = Frame(std::string(80, '\x11'));
    badFirst[0] = 0x80;
    std::string badIndex(164, '\x21');
    badIndex[2] = 89;
    const Case cases[] = {
        {"kind byte 2", HI_VOICE_MODE_G726_32, notAudio},
        {"first byte not 0", HI_VOICE_MODE_G726_32, badFirst},
        {"no payload", HI_VOICE_MODE_G711U, Frame("")},
        {"no payload", HI_VOICE_MODE_G726_40, Frame("")},
        {"ADPCM block header only", HI_VOICE_MODE_DVI4, Frame(std::string(4, '\0'))},
        {"ADPCM block header only", HI_VOICE_MODE_IMA_WAV, Frame(std::string(4, '\0'))},
        {"ADPCM step index 89", HI_VOICE_MODE_DVI4, Frame(badIndex)},
        {"ADPCM step index 89", HI_VOICE_MODE_IMA_WAV, Frame(badIndex)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HI_VOICE_STATE state;
        ASSERT_EQ(HI_VOICE_DecReset(&state, c.mode), 0);
        std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
        short count = 77;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, c.frame.data(), pcm.data(), &count), HI_VOICE_E_FRAME);
        EXPECT_EQ(count, 0);
    }

    // A refused frame between two good ones changes nothing: the G.726 state
    // decodes the second one exactly as if the bad one had not come.
    const auto good = EncodeAll(HI_VOICE_MODE_G726_32, audiotools::Tone(2 * kFrameSamples));
    const std::vector<int16_t> plain = DecodeAll(HI_VOICE_MODE_G726_32, good);
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_DecReset(&state, HI_VOICE_MODE_G726_32), 0);
    std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
    std::vector<int16_t> joined;
    short count = 0;
    ASSERT_EQ(HI_VOICE_DecodeFrame(&state, good[0].data(), pcm.data(), &count), 0);
    joined.insert(joined.end(), pcm.begin(), pcm.begin() + count);
    ASSERT_EQ(HI_VOICE_DecodeFrame(&state, notAudio.data(), pcm.data(), &count), HI_VOICE_E_FRAME);
    ASSERT_EQ(HI_VOICE_DecodeFrame(&state, good[1].data(), pcm.data(), &count), 0);
    joined.insert(joined.end(), pcm.begin(), pcm.begin() + count);
    EXPECT_EQ(joined, plain);
}

TEST(VoiceEngineEncoder, CountsThatDoNotFillWholeWordsAreRefusedAndNothingIsWritten) {
    struct Case {
        short mode;
        short count;
    };
    const Case cases[] = {
        {HI_VOICE_MODE_G711A, 0},      {HI_VOICE_MODE_G711A, 321},    {HI_VOICE_MODE_G711U, 512},
        {HI_VOICE_MODE_G726_16, 4},    {HI_VOICE_MODE_G726_24, 8},    {HI_VOICE_MODE_G726_40, 328},
        {HI_VOICE_MODE_G726_32, 2044}, {HI_VOICE_MODE_DVI4, 322},     {HI_VOICE_MODE_IMA_WAV, 1016},
        {HI_VOICE_MODE_G726_16, -16},
    };
    const std::vector<int16_t> tone = audiotools::Tone(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " count " << c.count);
        HI_VOICE_STATE state;
        ASSERT_EQ(HI_VOICE_EncReset(&state, c.mode), 0);
        std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_BYTES + 16, 0xEE);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), out.data(), c.count), HI_VOICE_E_COUNT);
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
        // The refused call did not use up a frame number.
        ASSERT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), out.data(), 16), 0);
        EXPECT_EQ(out[3], 0);
    }
    // The largest counts that do fit.
    for (const Case& c : {Case{HI_VOICE_MODE_G711A, 510}, Case{HI_VOICE_MODE_G726_16, 2040},
                          Case{HI_VOICE_MODE_G726_40, 816}, Case{HI_VOICE_MODE_DVI4, 1012}}) {
        HI_VOICE_STATE state;
        ASSERT_EQ(HI_VOICE_EncReset(&state, c.mode), 0);
        std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_BYTES);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), out.data(), c.count), 0) << c.mode;
        EXPECT_EQ(out[2], 255) << c.mode;
    }
}

// --- Agreement with ffmpeg ----------------------------------------------

// How a mode's frames relate to what ffmpeg reads and writes, and how close our
// decoding must come to ffmpeg's decoding of the same bytes.
struct ToolCase {
    const ModeCase* mode;
    const char* codec;   // ffmpeg encoder
    const char* format;  // ffmpeg raw format (or "wav" for IMA ADPCM)
    bool noise;          // signal: noise instead of the 1 kHz tone
    int maxAbs;          // largest sample difference allowed (-1: not bounded)
    double minSnr;       // least SNR of ours against ffmpeg's decoding, dB
};

void PrintTo(const ModeCase& m, std::ostream* os) {
    *os << m.name;
}

void PrintTo(const ToolCase& t, std::ostream* os) {
    *os << t.mode->name << " with ffmpeg " << t.codec;
}

const ModeCase& ModeOf(short mode) {
    for (const ModeCase& m : kModes) {
        if (m.mode == mode) {
            return m;
        }
    }
    throw std::runtime_error("no such mode");
}

// G.711 must agree to the sample. ffmpeg's G.726 is not bit exact to the ITU
// algorithm that spandsp implements: at 32 kbit/s only the first few samples
// differ, at 24 and 16 kbit/s small differences in its arithmetic grow to the
// size of the codec's own noise; at 40 kbit/s it leaks the zero predictor by
// 2^-8 instead of the 2^-9 G.726 prescribes for that rate, which a steady tone
// turns into a different signal, so that rate is compared on noise, where the
// predictor matters little. IMA ADPCM decoders round the step differently
// (ffmpeg multiplies, spandsp adds shifted steps).
std::vector<ToolCase> ToolCases() {
    return {
        {&ModeOf(HI_VOICE_MODE_G711A), "pcm_alaw", "alaw", false, 0, 999.0},
        {&ModeOf(HI_VOICE_MODE_G711U), "pcm_mulaw", "mulaw", false, 0, 999.0},
        {&ModeOf(HI_VOICE_MODE_G726_16), "g726le", "g726le", false, -1, 20.0},
        {&ModeOf(HI_VOICE_MODE_G726_24), "g726le", "g726le", false, 1024, 45.0},
        {&ModeOf(HI_VOICE_MODE_G726_32), "g726le", "g726le", false, 64, 70.0},
        {&ModeOf(HI_VOICE_MODE_G726_40), "g726le", "g726le", true, -1, 15.0},
        {&ModeOf(HI_VOICE_MODE_G726_16_MSB), "g726", "g726", false, -1, 20.0},
        {&ModeOf(HI_VOICE_MODE_G726_24_MSB), "g726", "g726", false, 1024, 45.0},
        {&ModeOf(HI_VOICE_MODE_G726_32_MSB), "g726", "g726", false, 64, 70.0},
        {&ModeOf(HI_VOICE_MODE_G726_40_MSB), "g726", "g726", true, -1, 15.0},
        {&ModeOf(HI_VOICE_MODE_DVI4), "adpcm_ima_wav", "wav", false, 64, 50.0},
        {&ModeOf(HI_VOICE_MODE_IMA_WAV), "adpcm_ima_wav", "wav", false, 64, 50.0},
    };
}

// ffmpeg's IMA ADPCM blocks: a power of two in bytes, 4 header bytes and 252
// code bytes, 505 samples of which the first is the header's predictor.
constexpr int kImaBlock = 256;
constexpr int kImaBlockSamples = 505;
constexpr int kImaFrameSamples = 504;

// DVI4 and the WAV layout carry the same block: predictor byte order and
// nibble order differ.
std::string SwapImaLayout(const std::string& block) {
    std::string out = block;
    std::swap(out[0], out[1]);
    for (size_t i = 4; i < out.size(); ++i) {
        const uint8_t b = uint8_t(out[i]);
        out[i] = char(uint8_t((b << 4) | (b >> 4)));
    }
    return out;
}

bool IsIma(const ModeCase& m) {
    return m.layout == Layout::Dvi4 || m.layout == Layout::ImaWav;
}

std::string EncodeArgs(const ToolCase& t) {
    std::string args = " -c:a " + std::string(t.codec);
    if (t.mode->layout == Layout::G726) {
        args += " -code_size " + std::to_string(t.mode->bits);
    }
    if (IsIma(*t.mode)) {
        args += " -block_size " + std::to_string(kImaBlock);
    }
    return args + " -f " + t.format;
}

std::string DemuxArgs(const ToolCase& t) {
    std::string args = " -f " + std::string(t.format);
    if (t.mode->layout == Layout::G726) {
        args += " -code_size " + std::to_string(t.mode->bits) + " -sample_rate 8000";
    } else if (t.mode->layout == Layout::Bytes) {
        args += " -ar 8000 -ac 1";
    }
    return args;
}

// ffmpeg's IMA decoding gives each block's predictor as an extra first sample,
// which our frames do not repeat; drop it.
std::vector<int16_t> WithoutBlockPredictors(const std::vector<int16_t>& pcm) {
    std::vector<int16_t> out;
    for (size_t b = 0; (b + 1) * kImaBlockSamples <= pcm.size(); ++b) {
        out.insert(out.end(), pcm.begin() + long(b * kImaBlockSamples + 1), pcm.begin() + long((b + 1) * kImaBlockSamples));
    }
    return out;
}

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y";

class VoiceEngineInterop : public ::testing::TestWithParam<ToolCase> {
protected:
    void SetUp() override { ASSERT_TRUE(audiotools::HaveTool("ffmpeg")) << "ffmpeg is installed by scripts/setup"; }

    std::vector<int16_t> Signal() const {
        const int samples = kFrames * kFrameSamples;
        return GetParam().noise ? audiotools::Noise(samples) : audiotools::Tone(samples);
    }

    void Check(const char* direction, const std::vector<int16_t>& reference, const std::vector<int16_t>& signal) {
        const ToolCase& t = GetParam();
        const Difference d = Compare(reference, signal);
        std::printf("[ measure  ] %-12s %s (%s): max |diff| %d, SNR %.1f dB over %zu samples\n", t.mode->name,
                    direction, t.noise ? "noise" : "tone", d.maxAbs, d.snrDb, d.compared);
        if (t.maxAbs >= 0) {
            EXPECT_LE(d.maxAbs, t.maxAbs);
        }
        EXPECT_GE(d.snrDb, t.minSnr);
    }

    testsupport::TempDir dir_{"voiceengine"};
};

// ffmpeg encodes the signal; its raw output is cut into frames (320 samples,
// or one IMA block each) with a header in front of each payload, and decoded
// by us; ffmpeg decodes the same bytes for the reference.
TEST_P(VoiceEngineInterop, DecodesFramesOfFfmpegsEncoderAsFfmpegDoes) {
    const ToolCase& t = GetParam();
    const ModeCase& m = *t.mode;
    const std::string inputPath = dir_.file("input.s16");
    const std::string codedPath = dir_.file("coded." + std::string(t.format));
    const std::string refPath = dir_.file("ref.s16");
    const std::string log = dir_.file("log.txt");
    audiotools::WriteS16(inputPath, Signal());
    ASSERT_TRUE(audiotools::Run(kFfmpeg + " -f s16le -ar 8000 -ac 1 -i " + inputPath + EncodeArgs(t) + " " + codedPath, log))
        << audiotools::ReadBytes(log);
    ASSERT_TRUE(audiotools::Run(kFfmpeg + DemuxArgs(t) + " -i " + codedPath + " -f s16le " + refPath, log))
        << audiotools::ReadBytes(log);
    std::vector<int16_t> reference = audiotools::ReadS16(refPath);

    std::string raw = audiotools::ReadBytes(codedPath);
    std::vector<std::vector<uint8_t>> frames;
    if (IsIma(m)) {
        raw = audiotools::WavData(raw);
        for (size_t at = 0; at + kImaBlock <= raw.size(); at += kImaBlock) {
            const std::string block = raw.substr(at, kImaBlock);
            frames.push_back(Frame(m.layout == Layout::Dvi4 ? SwapImaLayout(block) : block, uint8_t(frames.size())));
        }
        reference = WithoutBlockPredictors(reference);
    } else {
        for (size_t at = 0; at + size_t(m.payloadFor320) <= raw.size(); at += size_t(m.payloadFor320)) {
            frames.push_back(Frame(raw.substr(at, size_t(m.payloadFor320)), uint8_t(frames.size())));
        }
    }
    ASSERT_GE(frames.size() * (IsIma(m) ? kImaFrameSamples : kFrameSamples), size_t(kFrames - 1) * kFrameSamples);
    const std::vector<int16_t> ours = DecodeAll(m.mode, frames);
    ASSERT_GE(reference.size(), ours.size());
    reference.resize(ours.size());
    Check("ffmpeg's frames, ours vs ffmpeg's decoding", reference, ours);
}

// Our frames, payloads joined (or as the blocks of an IMA ADPCM WAV file),
// decoded by ffmpeg: the samples our own decoder gives, within the same bounds.
TEST_P(VoiceEngineInterop, FfmpegDecodesOurFramesAsWeDo) {
    const ToolCase& t = GetParam();
    const ModeCase& m = *t.mode;
    const std::vector<int16_t> input = Signal();
    const auto frames = EncodeAll(m.mode, input, IsIma(m) ? kImaFrameSamples : kFrameSamples);
    const std::vector<int16_t> ours = DecodeAll(m.mode, frames);

    std::string raw;
    for (const auto& f : frames) {
        std::string payload(f.begin() + 4, f.end());
        raw += m.layout == Layout::Dvi4 ? SwapImaLayout(payload) : payload;
    }
    const std::string codedPath = dir_.file("ours." + std::string(t.format));
    const std::string decodedPath = dir_.file("decoded.s16");
    const std::string log = dir_.file("log.txt");
    const std::string file = IsIma(m) ? audiotools::ImaWav(raw, kImaBlock) : raw;
    audiotools::WriteBytes(codedPath, file.data(), file.size());
    ASSERT_TRUE(audiotools::Run(kFfmpeg + DemuxArgs(t) + " -i " + codedPath + " -f s16le " + decodedPath, log))
        << audiotools::ReadBytes(log);
    std::vector<int16_t> theirs = audiotools::ReadS16(decodedPath);
    if (IsIma(m)) {
        theirs = WithoutBlockPredictors(theirs);
    }
    ASSERT_EQ(theirs.size(), ours.size());
    Check("our frames, ffmpeg's decoding vs ours", ours, theirs);
    EXPECT_GE(Compare(input, theirs).snrDb, t.noise ? 0.0 : m.minToneSnr) << "ffmpeg's decoding against the input";
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, VoiceEngineInterop, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return std::string(info.param.mode->name); });

}  // namespace
