// Decoders through the exported functions, heard through SDL's disk driver:
// what a decoder plays is read back from the driver's output file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ListenTools.h"
#include "audioengine.h"
#include "platform/DebugSink.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using listentools::kFrameBytes;
using listentools::kFrameSamples;
using testsupport::WaitUntil;

constexpr int kAlaw = 6;  // device codec type of G.711 A-law
constexpr uint32_t kHalfVolume = 32767u * 0x10001u;

using Frames = std::vector<std::vector<uint8_t>>;

size_t FileBytes(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size_t(size);
}

void Configure(int8_t playbackGain) {
    OCX_BASECONFIG config{};
    config.nInVoiceScaler = playbackGain;
    config.bAudioOutP8 = 1;
    ASSERT_EQ(RM_AudioInit(&config), 0);
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        listentools::UseDiskAudio(played_, microphone_);
        Configure(0);
    }

    void Feed(void* decoder, const Frames& frames, size_t from, size_t to, uint64_t firstTime = 0) {
        for (size_t i = from; i < to; ++i) {
            ASSERT_EQ(RM_InputAudioBuffer(decoder, frames[i].data(), int(frames[i].size()), kAlaw,
                                          firstTime + uint64_t(i) * 40),
                      1)
                << "frame " << i;
        }
    }

    // Waits until the device has played at least `buffers` more buffers
    // (the file grows behind a 4 KiB write buffer).
    void WaitForBuffers(int buffers) {
        const size_t size = FileBytes(played_);
        ASSERT_TRUE(WaitUntil([&] { return FileBytes(played_) >= size + size_t(buffers) * kFrameBytes + 4096; }));
    }

    // Waits until the decoder has taken every frame and the last one has
    // left the ten device buffers, closes it, and returns what was played.
    std::vector<int16_t> PlayOut(void* decoder) {
        EXPECT_TRUE(WaitUntil([&] { return RM_AudioDecGetFrames(decoder) == 0; }));
        WaitForBuffers(12);
        EXPECT_EQ(RM_CloseAudioDecoder(decoder), 1);
        return listentools::ReadSamples(played_);
    }

    testsupport::TempDir dir_{"audioengine"};
    std::string played_ = dir_.file("played.raw");
    std::string microphone_ = dir_.file("microphone.raw");
};

// A 1 kHz tone fed as G.711 frames: nothing until the eighth frame, then the
// decoded tone sample for sample, without a gap, then silence again.
TEST_F(Playback, ToneComesOutAfterTheEightFramePrebuffer) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(25 * kFrameSamples, 8000.0));
    void* decoder = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(decoder, nullptr);
    Feed(decoder, frames, 0, 7);
    WaitForBuffers(15);
    EXPECT_EQ(RM_AudioDecGetFrames(decoder), 7) << "seven frames are not enough to start";
    const size_t silentBytes = FileBytes(played_);
    Feed(decoder, frames, 7, frames.size());
    const std::vector<int16_t> played = PlayOut(decoder);

    const size_t first = listentools::FirstSound(played);
    ASSERT_LT(first, played.size()) << "nothing was heard";
    EXPECT_GE(first * 2, silentBytes) << "sound before the eighth frame";
    const std::vector<int16_t> reference = listentools::Decode(HI_VOICE_MODE_G711A, frames);
    const std::vector<int16_t> heard = listentools::Slice(played, first, reference.size());
    ASSERT_EQ(heard.size(), reference.size()) << "the tone was cut short";
    EXPECT_EQ(heard, reference) << "the frames come out as decoded, in order, without gaps";
    listentools::ExpectOneKilohertz(heard, "played tone");
    EXPECT_NEAR(listentools::Rms(heard), 8000.0 / std::sqrt(2.0), 8000.0 / std::sqrt(2.0) * 0.02);
    for (size_t i = first + reference.size(); i < played.size(); ++i) {
        ASSERT_EQ(played[i], 0) << "sample " << i << " after the last frame";
    }
}

// Muted frames are taken from the buffer but not heard; after unmuting the
// next frames are.
TEST_F(Playback, MutedFramesAreConsumedAsSilence) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(30 * kFrameSamples, 8000.0));
    void* decoder = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(RM_SetMuteAudio(decoder, 1), 1);
    Feed(decoder, frames, 0, 15);
    ASSERT_TRUE(WaitUntil([&] { return RM_AudioDecGetFrames(decoder) == 0; }));
    WaitForBuffers(12);
    const std::vector<int16_t> whileMuted = listentools::ReadSamples(played_);
    EXPECT_EQ(listentools::FirstSound(whileMuted, 0), whileMuted.size()) << "something was heard while muted";
    ASSERT_EQ(RM_SetMuteAudio(decoder, 0), 1);
    Feed(decoder, frames, 15, 30);
    const std::vector<int16_t> played = PlayOut(decoder);
    std::vector<int16_t> reference = listentools::Decode(HI_VOICE_MODE_G711A, frames);
    reference.erase(reference.begin(), reference.begin() + 15 * kFrameSamples);
    const size_t first = listentools::FirstSound(played);
    ASSERT_GE(played.size() - first, reference.size());
    EXPECT_EQ(listentools::Slice(played, first, reference.size()), reference) << "only the unmuted frames are heard";
}

// Playback gain (the input voice scale) and volume scale the tone; the
// frequency stays.
struct LevelCase {
    int8_t gain;
    uint32_t volume;  // 0: not set
    double peak;
    double factor;
};

TEST_F(Playback, GainAndVolumeScaleTheTone) {
    const LevelCase cases[] = {
        {0, 0, 3000.0, 1.0},   {2, 0, 3000.0, 3.0},           {20, 0, 3000.0, 9.0},
        {0, kHalfVolume, 8000.0, 0.5}, {1, kHalfVolume, 3000.0, 1.0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + ", volume " + std::to_string(c.volume));
        Configure(c.gain);
        const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(12 * kFrameSamples, c.peak));
        std::filesystem::remove(played_);
        void* decoder = RM_OpenAudioDecoder(0, 1);
        ASSERT_NE(decoder, nullptr);
        if (c.volume != 0) {
            ASSERT_EQ(RM_AudioDecSetVolume(decoder, c.volume), 1);
            EXPECT_EQ(RM_AudioDecGetVolume(decoder), int(c.volume & 0xFFFF));
        } else {
            EXPECT_EQ(RM_AudioDecGetVolume(decoder), 65535);
        }
        Feed(decoder, frames, 0, frames.size());
        const std::vector<int16_t> played = PlayOut(decoder);
        const std::vector<int16_t> reference = listentools::Decode(HI_VOICE_MODE_G711A, frames);
        const std::vector<int16_t> heard = listentools::Slice(played, listentools::FirstSound(played), reference.size());
        ASSERT_EQ(heard.size(), reference.size());
        listentools::ExpectOneKilohertz(heard, "scaled tone");
        const double ratio = listentools::Rms(heard) / listentools::Rms(reference);
        std::printf("[ measure  ] gain %d volume %08X: level x%.3f (expected x%.1f)\n", int(c.gain), c.volume, ratio,
                    c.factor);
        EXPECT_NEAR(ratio, c.factor, c.factor * 0.01);
    }
    Configure(0);
}

// Store limits through the exported function: a live decoder whose device
// takes nothing empties its buffer and restarts its device at the 201st
// waiting frame; a file decoder keeps up to 499 frames and refuses the 500th.
TEST_F(Playback, WaitingFrameLimits) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(kFrameSamples, 5000.0));
    const std::vector<uint8_t>& f = frames[0];

    void* live = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(live, nullptr);
    ASSERT_EQ(RMAD_PCPause(live, 1), 0u);  // plays silence, takes nothing
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(RM_InputAudioBuffer(live, f.data(), int(f.size()), kAlaw, uint64_t(i)), 1);
    }
    EXPECT_EQ(RM_AudioDecGetFrames(live), 200);
    // The disk driver starts a new file when the device opens again; the old
    // one has grown past what the new one reaches in the next 1.5 s.
    constexpr size_t kGrown = 96 * 1024;
    ASSERT_TRUE(WaitUntil([&] { return FileBytes(played_) > kGrown; }));
    ASSERT_EQ(RM_InputAudioBuffer(live, f.data(), int(f.size()), kAlaw, 201), 1);
    EXPECT_EQ(RM_AudioDecGetFrames(live), 0) << "the 201st frame empties the buffer";
    EXPECT_LT(FileBytes(played_), kGrown) << "the device was opened again";
    // The restarted device plays.
    ASSERT_EQ(RMAD_PCPause(live, 0), 0u);
    const Frames tone = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(10 * kFrameSamples, 5000.0));
    Feed(live, tone, 0, tone.size());
    const std::vector<int16_t> played = PlayOut(live);
    EXPECT_EQ(listentools::Slice(played, listentools::FirstSound(played), 10 * kFrameSamples),
              listentools::Decode(HI_VOICE_MODE_G711A, tone));

    void* file = RM_OpenAudioDecoder(0, 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(RMAD_PCPause(file, 1), 0u);
    for (int i = 1; i <= 499; ++i) {
        ASSERT_EQ(RM_InputAudioBuffer(file, f.data(), int(f.size()), kAlaw, uint64_t(i)), 1) << i;
    }
    EXPECT_EQ(RM_InputAudioBuffer(file, f.data(), int(f.size()), kAlaw, 500), -1);
    EXPECT_EQ(RM_AudioDecGetFrames(file), 499);
    EXPECT_EQ(RM_AudioDecClear(file), 1);
    EXPECT_EQ(RM_AudioDecGetFrames(file), 0);
    EXPECT_EQ(RM_CloseAudioDecoder(file), 1);
}

// G.726 at 16 kbit/s (device type 8): 64 payload words give 1024 bytes of
// PCM and are stored, 65 give 1040 and are refused, with a debug line at most
// once per calendar second and none in the second of the first refusal.
TEST_F(Playback, OversizedPcmIsRefusedWithARateLimitedLine) {
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_G726_16_MSB), 0);
    const std::vector<int16_t> tone = listentools::Tone(1040, 4000.0);
    std::vector<uint8_t> fits(HI_VOICE_MAX_FRAME_BYTES), tooLong(HI_VOICE_MAX_FRAME_BYTES);
    ASSERT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), fits.data(), 512), 0);
    ASSERT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), tooLong.data(), 520), 0);
    void* decoder = RM_OpenAudioDecoder(0, 0);
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(RMAD_PCPause(decoder, 1), 0u);

    platform::DebugCapture capture;
    const std::string line = "The audio is incorrect! the length of decoded is 1040.\n";
    auto lines = [&] {
        int n = 0;
        for (const std::string& e : capture.entries()) {
            n += e == line ? 1 : 0;
        }
        return n;
    };
    const time_t firstSecond = time(nullptr);
    EXPECT_EQ(RM_InputAudioBuffer(decoder, tooLong.data(), HI_VOICE_FrameBytes(tooLong.data()), 8, 1), -1);
    const bool sameSecond = time(nullptr) == firstSecond;
    if (sameSecond) {
        EXPECT_EQ(lines(), 0) << "no line in the second of the first refusal";
    }
    // Refuse every 10 ms for about two and a half seconds.
    const auto start = testsupport::Clock::now();
    int refusals = 1;
    while (testsupport::MsSince(start) < 2500) {
        ASSERT_EQ(RM_InputAudioBuffer(decoder, tooLong.data(), HI_VOICE_FrameBytes(tooLong.data()), 8, 1), -1);
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int seconds = int(time(nullptr) - firstSecond) + 1;
    std::printf("[ measure  ] %d refusals over %d calendar seconds: %d lines\n", refusals, seconds, lines());
    EXPECT_GE(lines(), 1);
    EXPECT_LE(lines(), seconds - (sameSecond ? 1 : 0));
    EXPECT_EQ(RM_AudioDecGetFrames(decoder), 0);
    EXPECT_EQ(RM_InputAudioBuffer(decoder, fits.data(), HI_VOICE_FrameBytes(fits.data()), 8, 2), 1);
    EXPECT_EQ(RM_AudioDecGetFrames(decoder), 1);
    EXPECT_EQ(RM_CloseAudioDecoder(decoder), 1);
}

// Null handles, closed handles and handles of the other kinds give the fixed
// results and change nothing.
TEST_F(Playback, NullClosedAndForeignHandlesGiveTheFixedResults) {
    void* closed = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(RM_CloseAudioDecoder(closed), 1);
    void* encoder = RM_OpenTalkEncode(nullptr, nullptr, nullptr);  // idle
    ASSERT_NE(encoder, nullptr);
    int stack = 0;
    const uint8_t frame[8] = {0, 1, 2, 0, 0x55, 0x55, 0x55, 0x55};
    for (void* h : {static_cast<void*>(nullptr), closed, encoder, static_cast<void*>(&stack)}) {
        SCOPED_TRACE(h == nullptr ? "null" : h == closed ? "closed" : h == encoder ? "talk encoder" : "stray pointer");
        EXPECT_EQ(RM_InputAudioBuffer(h, frame, sizeof frame, kAlaw, 0), -1);
        EXPECT_EQ(RM_CloseAudioDecoder(h), 0);
        EXPECT_EQ(RM_AudioDecClear(h), 0);
        EXPECT_EQ(RM_AudioCapClear(h), 0);
        EXPECT_EQ(RM_SetMuteAudio(h, 1), 0);
        EXPECT_EQ(RM_AudioDecSetVolume(h, 5), 0);
        EXPECT_EQ(RM_AudioDecGetVolume(h), 0);
        EXPECT_EQ(RM_AudioDecGetFrames(h), -1);
        EXPECT_EQ(RM_StopFileAudio(h, 1), 0);
        RMAD_SetPts(h, 1, 2);
        uint64_t last = 7, next = 7;
        RMAD_GetPts(h, &last, &next);
        EXPECT_EQ(last, 7u);
        EXPECT_EQ(next, 7u);
        EXPECT_EQ(RMAD_ClearAudioFrames(h, 0, 1, 0, &last, &next), 0x80060001u);
        EXPECT_EQ(RMAD_PCSetRate(h, 0), 0x80060000u);
        EXPECT_EQ(RMAD_PCPause(h, 1), 0x80060000u);
        EXPECT_EQ(RM_CloseAudioCapture(h), 0);
        unsigned char out[640];
        int length = int(sizeof out);
        EXPECT_EQ(RM_ReadAudioBuffer(h, out, &length), 0);
        EXPECT_EQ(length, int(sizeof out));
    }
    EXPECT_EQ(RM_CloseTalkEncode(nullptr), 0);
    EXPECT_EQ(RM_CloseTalkEncode(encoder), 0);
    EXPECT_EQ(RM_CloseTalkEncode(encoder), 0) << "closing twice";
    EXPECT_EQ(RMAD_SetNetProtocolVersion(0x0102), 0x0102);
    EXPECT_EQ(RM_AudioInit(nullptr), int(0x80060000u));
}

// Frames keep arriving from another thread while the decoder is closed and
// while the device restarts: no crash, refused once closed, and Close comes
// back within the device's bound.
TEST_F(Playback, FramesArrivingDuringAndAfterCloseAreRefused) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(20 * kFrameSamples, 5000.0));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        void* decoder = RM_OpenAudioDecoder(round % 2, 1);
        ASSERT_NE(decoder, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> accepted{0}, refused{0};
        std::atomic<bool> refusedAfterClose{false};
        std::atomic<bool> closedFlag{false};
        std::thread feeder([&] {
            for (int i = 0; !stop && i < 100000; ++i) {
                const auto& f = frames[size_t(i) % frames.size()];
                const bool closedBefore = closedFlag.load();
                const int r = RM_InputAudioBuffer(decoder, f.data(), int(f.size()), kAlaw, uint64_t(i) * 40);
                (r == 1 ? accepted : refused)++;
                if (closedBefore && r == -1) {
                    refusedAfterClose = true;
                }
                if (closedBefore && r == 1) {
                    ADD_FAILURE() << "a frame was taken after close";
                    break;
                }
                if (i % 16 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        // Let frames flow (and pile up past 200, restarting the device).
        ASSERT_TRUE(WaitUntil([&] { return accepted.load() > 400; }));
        const auto start = testsupport::Clock::now();
        EXPECT_EQ(RM_CloseAudioDecoder(decoder), 1);
        EXPECT_LT(testsupport::MsSince(start), 2000) << "close took too long";
        closedFlag = true;
        ASSERT_TRUE(WaitUntil([&] { return refusedAfterClose.load(); }));
        stop = true;
        feeder.join();
    }
}

// A device that cannot be opened: the decoder is not created, with the
// reason in the debug output.
TEST_F(Playback, DecoderWithoutADeviceIsNotCreated) {
    setenv("SDL_DISKAUDIOFILE", dir_.file("no/such/folder/played.raw").c_str(), 1);
    platform::DebugCapture capture;
    const auto start = testsupport::Clock::now();
    EXPECT_EQ(RM_OpenAudioDecoder(0, 1), nullptr);
    EXPECT_LT(testsupport::MsSince(start), 2000);
    EXPECT_TRUE(capture.contains("audio error 2, error code=2\n")) << capture.text();
    EXPECT_TRUE(capture.contains("open the wave failed! error code=0x2\n")) << capture.text();
}

// File playback through the exported functions: with the reference at 1500,
// the first read drops what lies before it and plays from 1520 on; the
// timestamps and the drop modes come back through RMAD_.
TEST_F(Playback, FilePlaybackStartsAtTheReference) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(20 * kFrameSamples, 6000.0));
    void* decoder = RM_OpenAudioDecoder(0, 0);
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(RMAD_PCPause(decoder, 1), 0u);
    Feed(decoder, frames, 0, frames.size(), 1000);  // 1000 .. 1760
    uint64_t last = 1, next = 1;
    EXPECT_EQ(RMAD_ClearAudioFrames(decoder, 1, 0, 5, &last, &next), 0x80F0000Eu);
    EXPECT_EQ(RMAD_ClearAudioFrames(decoder, 9, 0, 5, &last, &next), 0x80F00002u);
    EXPECT_EQ(RMAD_ClearAudioFrames(decoder, 0, 0, 2, &last, &next), 0u);
    EXPECT_EQ(next, 1080u);
    EXPECT_EQ(RM_AudioDecGetFrames(decoder), 18);
    // The second reference, far ahead, keeps later frames from waiting for
    // the first one to move on.
    RMAD_SetPts(decoder, 1500, 1800);
    ASSERT_EQ(RMAD_PCPause(decoder, 0), 0u);
    const std::vector<int16_t> played = PlayOut(decoder);
    std::vector<int16_t> reference = listentools::Decode(HI_VOICE_MODE_G711A, frames);
    reference.erase(reference.begin(), reference.begin() + 13 * kFrameSamples);  // 1520 is frame 13
    const size_t first = listentools::FirstSound(played);
    ASSERT_GE(played.size() - first, reference.size());
    EXPECT_EQ(listentools::Slice(played, first, reference.size()), reference);
    for (size_t i = first + reference.size(); i < played.size(); ++i) {
        ASSERT_EQ(played[i], 0) << "only 1520 .. 1760 are heard";
    }
}

// The device asks for sound from the moment it opens: reads of an empty
// buffer are not playback, so the first frames still start at the reference.
TEST_F(Playback, ReadsBeforeTheFirstFrameDoNotSkipTheStartAtTheReference) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(20 * kFrameSamples, 6000.0));
    void* decoder = RM_OpenAudioDecoder(0, 0);
    ASSERT_NE(decoder, nullptr);
    WaitForBuffers(4);  // the device has read the empty buffer
    ASSERT_EQ(RMAD_PCPause(decoder, 1), 0u);
    Feed(decoder, frames, 0, frames.size(), 1000);  // 1000 .. 1760
    RMAD_SetPts(decoder, 1500, 1800);
    ASSERT_EQ(RMAD_PCPause(decoder, 0), 0u);
    const std::vector<int16_t> played = PlayOut(decoder);
    const size_t first = listentools::FirstSound(played);
    ASSERT_LT(first, played.size()) << "nothing was heard";
    size_t heard = 0;
    for (size_t i = first; i < played.size(); ++i) {
        heard = played[i] != 0 ? i - first + 1 : heard;
    }
    // Frames 1520 .. 1760: seven (a tone frame ends on a zero crossing at most).
    EXPECT_NEAR(static_cast<double>(heard), 7.0 * kFrameSamples, 2.0) << "frames before 1520 were played";
}

// A rate other than 0 plays silence while frames are consumed.
TEST_F(Playback, NonZeroRatePlaysSilence) {
    const Frames frames = listentools::Encode(HI_VOICE_MODE_G711A, listentools::Tone(15 * kFrameSamples, 6000.0));
    void* decoder = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(RMAD_PCSetRate(decoder, 2), 0u);
    Feed(decoder, frames, 0, frames.size());
    const std::vector<int16_t> played = PlayOut(decoder);
    EXPECT_EQ(listentools::FirstSound(played, 0), played.size());
}

}  // namespace
