// The talk encoder and the shared capture object through the exported
// functions, with the microphone played from a file by SDL's disk driver. The
// talk frames are taken apart, decoded by our voice engine and by ffmpeg, and
// compared with the tone that went in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioTools.h"
#include "ListenTools.h"
#include "audioengine.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using listentools::kFrameSamples;
using testsupport::WaitUntil;

constexpr int kToneFrames = 50;  // two seconds in the microphone file
constexpr double kPeak = 6000.0;

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y";

void Configure(int32_t talkCodec, uint8_t padding, int8_t talkGain = 0) {
    OCX_BASECONFIG config{};
    config.nAudioEncFormat = talkCodec;
    config.bAudioOutP8 = padding;
    config.nOutVoiceScaler = talkGain;
    ASSERT_EQ(RM_AudioInit(&config), 0);
}

struct TalkFrame {
    std::vector<uint8_t> bytes;
    uint64_t timestamp = 0;
};

// What the talk callback received.
struct Received {
    std::mutex mutex;
    std::vector<TalkFrame> frames;
    std::atomic<int> count{0};

    std::vector<TalkFrame> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

void OnTalkFrame(void* user, unsigned char* frame, int length, uint64_t timestamp) {
    Received* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->frames.push_back(TalkFrame{std::vector<uint8_t>(frame, frame + length), timestamp});
    ++r->count;
}

int Le16(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8);
}

// Checks the talk frame header and padding and returns the voice-engine frame.
std::vector<uint8_t> VoiceFrameOf(const TalkFrame& f, bool padded) {
    const std::vector<uint8_t>& b = f.bytes;
    EXPECT_GE(b.size(), 12u);
    if (b.size() < 12) {
        return {};
    }
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "03wb");
    const int length = Le16(b, 4);
    EXPECT_EQ(Le16(b, 6), length) << "the length twice";
    EXPECT_EQ(b[8], 0x00);
    EXPECT_EQ(b[9], 0x01);
    EXPECT_EQ(length, 4 + 2 * b[10]) << "L = 4 + 2n";
    const int padding = padded ? (8 - length % 8) % 8 : 0;
    EXPECT_EQ(int(b.size()), 8 + length + padding);
    for (size_t i = 8 + size_t(length); i < b.size(); ++i) {
        EXPECT_EQ(b[i], 0) << "padding byte " << i;
    }
    return std::vector<uint8_t>(b.begin() + 8, b.begin() + 8 + std::min<long>(length, long(b.size()) - 8));
}

class Talk : public ::testing::Test {
protected:
    void SetUp() override {
        listentools::UseDiskAudio(dir_.file("played.raw"), microphone_);
        input_ = listentools::Tone(kToneFrames * kFrameSamples, kPeak);
        audiotools::WriteS16(microphone_, input_);
    }
    void TearDown() override { Configure(0, 1); }

    // Opens an encoder, collects at least `frames` frames, closes it.
    std::vector<TalkFrame> Record(int frames) {
        Received received;
        void* encoder = RM_OpenTalkEncode(nullptr, &OnTalkFrame, &received);
        EXPECT_NE(encoder, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return received.count.load() >= frames; }));
        EXPECT_EQ(RM_CloseTalkEncode(encoder), 0);
        return received.Take();
    }

    testsupport::TempDir dir_{"audiotalk"};
    std::string microphone_ = dir_.file("microphone.raw");
    std::vector<int16_t> input_;
};

// How a talk codec type is encoded and how ffmpeg reads its payloads.
struct CodecCase {
    const char* name;
    int32_t type;
    short mode;
    uint8_t padding;
    int payloadBytes;       // per 40 ms frame
    const char* demux;      // ffmpeg input options; null: IMA blocks in a WAV file
    bool swapIma;           // DVI4 payloads become WAV blocks with bytes swapped
    double minSnr;          // decoded against the tone, ours and ffmpeg's, dB
};

void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

class TalkCodecs : public Talk, public ::testing::WithParamInterface<CodecCase> {};

// DVI4 and the WAV layout of IMA ADPCM differ in the predictor's byte order
// and in the nibble order.
std::vector<uint8_t> ImaWavBlock(const std::vector<uint8_t>& payload, bool swap) {
    std::vector<uint8_t> out = payload;
    if (swap) {
        std::swap(out[0], out[1]);
        for (size_t i = 4; i < out.size(); ++i) {
            out[i] = uint8_t((out[i] << 4) | (out[i] >> 4));
        }
    }
    return out;
}

TEST_P(TalkCodecs, ToneComesBackFromBothDecoders) {
    const CodecCase& c = GetParam();
    ASSERT_TRUE(audiotools::HaveTool("ffmpeg")) << "ffmpeg is installed by scripts/setup";
    Configure(c.type, c.padding);
    const std::vector<TalkFrame> frames = Record(kToneFrames + 5);
    ASSERT_GE(frames.size(), size_t(kToneFrames + 5));

    std::vector<std::vector<uint8_t>> voice;
    std::string payloads;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].timestamp, 20u * i) << "talk clock";
        voice.push_back(VoiceFrameOf(frames[i], c.padding == 1));
        ASSERT_EQ(int(voice.back().size()), 4 + c.payloadBytes) << "frame " << i;
        const std::vector<uint8_t> payload(voice.back().begin() + 4, voice.back().end());
        const std::vector<uint8_t> block = c.demux == nullptr ? ImaWavBlock(payload, c.swapIma) : payload;
        payloads.append(block.begin(), block.end());
    }

    // Our decoder.
    const std::vector<int16_t> ours = listentools::Decode(c.mode, voice);
    ASSERT_GE(ours.size(), input_.size());
    const std::vector<int16_t> oursTone(ours.begin(), ours.begin() + long(input_.size()));
    const audiotools::Difference d = audiotools::Compare(input_, oursTone);
    std::printf("[ measure  ] %s ours: SNR %.1f dB against the tone\n", c.name, d.snrDb);
    EXPECT_GE(d.snrDb, c.minSnr);
    listentools::ExpectOneKilohertz(oursTone, "talk tone, our decoder");
    EXPECT_LT(listentools::Rms(listentools::Slice(ours, input_.size() + 2 * kFrameSamples, 3 * kFrameSamples)), 100.0)
        << "after the file ends the microphone is silent";

    // ffmpeg.
    const std::string coded = dir_.file("talk.coded");
    const std::string decoded = dir_.file("talk.s16");
    const std::string log = dir_.file("ffmpeg.log");
    std::string demux;
    if (c.demux == nullptr) {
        const std::string wav = audiotools::ImaWav(payloads, c.payloadBytes);
        audiotools::WriteBytes(coded, wav.data(), wav.size());
        demux = " -f wav";
    } else {
        audiotools::WriteBytes(coded, payloads.data(), payloads.size());
        demux = c.demux;
    }
    ASSERT_TRUE(audiotools::Run(kFfmpeg + demux + " -i " + coded + " -f s16le " + decoded, log))
        << audiotools::ReadBytes(log);
    std::vector<int16_t> theirs = audiotools::ReadS16(decoded);
    if (c.demux == nullptr) {
        // ffmpeg gives each block's predictor as an extra first sample.
        std::vector<int16_t> without;
        const size_t block = size_t(2 * (c.payloadBytes - 4) + 1);
        for (size_t b = 0; (b + 1) * block <= theirs.size(); ++b) {
            without.insert(without.end(), theirs.begin() + long(b * block + 1), theirs.begin() + long((b + 1) * block));
        }
        theirs = without;
    }
    ASSERT_GE(theirs.size(), input_.size());
    const std::vector<int16_t> theirsTone(theirs.begin(), theirs.begin() + long(input_.size()));
    const audiotools::Difference t = audiotools::Compare(input_, theirsTone);
    std::printf("[ measure  ] %s ffmpeg: SNR %.1f dB against the tone\n", c.name, t.snrDb);
    EXPECT_GE(t.snrDb, c.minSnr);
    listentools::ExpectOneKilohertz(theirsTone, "talk tone, ffmpeg");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, TalkCodecs,
    ::testing::Values(
        CodecCase{"alaw", 6, HI_VOICE_MODE_G711A, 1, 320, " -f alaw -ar 8000 -ac 1", false, 35.0},
        CodecCase{"alaw_unpadded", 6, HI_VOICE_MODE_G711A, 0, 320, " -f alaw -ar 8000 -ac 1", false, 35.0},
        CodecCase{"ulaw", 7, HI_VOICE_MODE_G711U, 1, 320, " -f mulaw -ar 8000 -ac 1", false, 30.0},
        CodecCase{"g726_16", 308, HI_VOICE_MODE_G726_16, 1, 80, " -f g726le -code_size 2 -sample_rate 8000", false,
                  15.0},
        CodecCase{"g726_16_msb", 0, HI_VOICE_MODE_G726_16_MSB, 1, 80, " -f g726 -code_size 2 -sample_rate 8000",
                  false, 15.0},
        CodecCase{"g726_16_msb_unpadded", 0, HI_VOICE_MODE_G726_16_MSB, 0, 80,
                  " -f g726 -code_size 2 -sample_rate 8000", false, 15.0},
        CodecCase{"ima_wav", 26, HI_VOICE_MODE_IMA_WAV, 1, 164, nullptr, false, 15.0},
        CodecCase{"dvi4", 326, HI_VOICE_MODE_DVI4, 1, 164, nullptr, true, 15.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The talk gain (output voice scale) 1 doubles what is encoded.
TEST_F(Talk, TalkGainDoublesTheLevel) {
    Configure(6, 1, 1);
    const std::vector<TalkFrame> frames = Record(kToneFrames);
    std::vector<std::vector<uint8_t>> voice;
    for (const TalkFrame& f : frames) {
        voice.push_back(VoiceFrameOf(f, true));
    }
    const std::vector<int16_t> decoded = listentools::Decode(HI_VOICE_MODE_G711A, voice);
    ASSERT_GE(decoded.size(), input_.size());
    std::vector<int16_t> doubled = input_;
    for (int16_t& s : doubled) {
        s = int16_t(s * 2);
    }
    const std::vector<int16_t> tone(decoded.begin(), decoded.begin() + long(input_.size()));
    const double ratio = listentools::Rms(tone) / listentools::Rms(input_);
    std::printf("[ measure  ] talk gain 1: level x%.3f\n", ratio);
    EXPECT_NEAR(ratio, 2.0, 0.04);
    EXPECT_GE(audiotools::Compare(doubled, tone).snrDb, 35.0);
}

// The talk clock gives 0, 20, 40, ... and starts at 0 for every encoder;
// after close returns no frame comes.
TEST_F(Talk, ClockRestartsAndNothingComesAfterClose) {
    Configure(7, 1);
    for (int round = 0; round < 2; ++round) {
        Received received;
        void* encoder = RM_OpenTalkEncode(nullptr, &OnTalkFrame, &received);
        ASSERT_NE(encoder, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return received.count.load() >= 5; }));
        EXPECT_EQ(RM_TalkEncodeRunning(encoder), 1);
        const auto start = testsupport::Clock::now();
        EXPECT_EQ(RM_CloseTalkEncode(encoder), 0);
        EXPECT_EQ(RM_TalkEncodeRunning(encoder), 0) << "closed";
        EXPECT_LT(testsupport::MsSince(start), 1500) << "stop waits at most for one buffer";
        const int count = received.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(received.count.load(), count) << "a frame after close";
        const std::vector<TalkFrame> frames = received.Take();
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(frames[i].timestamp, 20u * i);
        }
    }
}

// An encoder without a microphone, or without a callback, stays idle: it is
// returned, never calls back, and closes at once.
TEST_F(Talk, IdleEncodersNeverCallBack) {
    Configure(6, 1);
    Received received;
    void* noCallback = RM_OpenTalkEncode(nullptr, nullptr, &received);
    ASSERT_NE(noCallback, nullptr);
    setenv("SDL_DISKAUDIOFILEIN", dir_.file("no-microphone.raw").c_str(), 1);
    const auto start = testsupport::Clock::now();
    void* noDevice = RM_OpenTalkEncode(nullptr, &OnTalkFrame, &received);
    ASSERT_NE(noDevice, nullptr);
    EXPECT_LT(testsupport::MsSince(start), 2000);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return received.count.load() > 0; }, std::chrono::milliseconds(300)));
    // The media library tells such an encoder from a working one.
    EXPECT_EQ(RM_TalkEncodeRunning(noCallback), 0);
    EXPECT_EQ(RM_TalkEncodeRunning(noDevice), 0);
    EXPECT_EQ(RM_TalkEncodeRunning(nullptr), 0);
    const auto closing = testsupport::Clock::now();
    EXPECT_EQ(RM_CloseTalkEncode(noCallback), 0);
    EXPECT_EQ(RM_CloseTalkEncode(noDevice), 0);
    EXPECT_LT(testsupport::MsSince(closing), 500) << "nothing to wait for";
}

// The shared capture object: one object for every opener, counted; what it
// records is read back as 320-byte frames equal to the microphone's samples.
TEST_F(Talk, SharedCaptureReadsTheMicrophone) {
    void* first = RM_OpenAudioCapture();
    ASSERT_NE(first, nullptr);
    void* second = RM_OpenAudioCapture();
    EXPECT_EQ(second, first);
    std::vector<int16_t> read;
    std::vector<uint8_t> buffer(640);
    ASSERT_TRUE(WaitUntil([&] {
        int length = int(buffer.size());
        while (RM_ReadAudioBuffer(first, buffer.data(), &length) == 1) {
            EXPECT_EQ(length, 320);
            const size_t at = read.size();
            read.resize(at + size_t(length) / 2);
            std::memcpy(read.data() + at, buffer.data(), size_t(length));
            length = int(buffer.size());
        }
        return read.size() >= input_.size();
    }));
    EXPECT_EQ(std::vector<int16_t>(read.begin(), read.begin() + long(input_.size())), input_);
    int length = 0;
    EXPECT_EQ(RM_ReadAudioBuffer(first, buffer.data(), &length), 0) << "no room";
    EXPECT_EQ(RM_ReadAudioBuffer(first, nullptr, &length), 0);
    EXPECT_EQ(RM_AudioCapClear(first), 1);

    EXPECT_EQ(RM_CloseAudioCapture(first), 1);
    EXPECT_EQ(RM_AudioCapClear(first), 1) << "one opener left";
    EXPECT_EQ(RM_CloseAudioCapture(first), 1);
    EXPECT_EQ(RM_AudioCapClear(first), 0) << "closed with the last opener";
    EXPECT_EQ(RM_CloseAudioCapture(first), 0);
}

// A capture device that cannot open gives null, quickly, and is not counted:
// once the microphone is there, one close ends the capture.
TEST_F(Talk, CaptureWithoutAMicrophone) {
    const std::string missing = dir_.file("later.raw");
    setenv("SDL_DISKAUDIOFILEIN", missing.c_str(), 1);
    const auto start = testsupport::Clock::now();
    EXPECT_EQ(RM_OpenAudioCapture(), nullptr);
    EXPECT_EQ(RM_OpenAudioCapture(), nullptr);
    EXPECT_LT(testsupport::MsSince(start), 2000);
    audiotools::WriteS16(missing, input_);
    void* capture = RM_OpenAudioCapture();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(RM_CloseAudioCapture(capture), 1);
    EXPECT_EQ(RM_AudioCapClear(capture), 0) << "the failed opens were not counted";
    void* again = RM_OpenAudioCapture();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, capture) << "a new object, a new handle";
    EXPECT_EQ(RM_CloseAudioCapture(again), 1);
}

}  // namespace
