// The jitter buffer's rules on the class itself, where every read is one call:
// prebuffering, the live drop rules, storing limits, frames longer than a
// device buffer, the ring's wrap, timestamp synchronisation for file
// playback, and the frame-dropping modes.
#include "JitterBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AudioTools.h"
#include "voiceengine.h"

namespace {

constexpr int kFrameBytes = 640;
constexpr uint32_t kFull = 0x80050001u;
constexpr uint32_t kTooLong = 0x80040001u;
constexpr uint32_t kBadSubMode = 0x80F0000Eu;
constexpr uint32_t kBadMode = 0x80F00002u;

// A frame whose every sample is its id, so a read shows which frame played.
std::vector<uint8_t> Frame(int id, int bytes = kFrameBytes) {
    std::vector<int16_t> samples(size_t(bytes / 2), int16_t(id));
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

void Store(CJitterBuffer& b, int id, uint64_t timestamp, int bytes = kFrameBytes) {
    const std::vector<uint8_t> f = Frame(id, bytes);
    ASSERT_EQ(b.StorePcm(f.data(), bytes, timestamp), 0u) << "frame " << id;
}

// What one read gave: the result, the id played (-1: silence) and the length.
struct Read {
    int result = -1;
    int id = -1;
    int length = 0;
};

Read ReadOne(CJitterBuffer& b, int size = kFrameBytes) {
    std::vector<uint8_t> out(size_t(size), 0xAB);
    Read r;
    r.result = b.ReadFrame(out.data(), size, &r.length);
    std::vector<int16_t> s(out.size() / 2);
    std::memcpy(s.data(), out.data(), s.size() * 2);
    const size_t played = size_t(r.length) / 2;
    for (size_t i = played; i < s.size(); ++i) {
        EXPECT_EQ(s[i], 0) << "after the frame the buffer is silent";
    }
    if (played > 0 && s[0] != 0) {
        r.id = s[0];
        for (size_t i = 0; i < played; ++i) {
            EXPECT_EQ(s[i], s[0]) << "one frame per read";
        }
    }
    return r;
}

// --- live play ----------------------------------------------------------

TEST(JitterBufferLive, SilentUntilTheDepthThenOneFramePerRead) {
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep mode" : "normal mode");
        CJitterBuffer b(deep, true);
        ASSERT_TRUE(b.Init());
        const int depth = deep ? 20 : 8;
        EXPECT_EQ(b.Depth(), depth);
        for (int i = 1; i < depth; ++i) {
            Store(b, i, uint64_t(i) * 40);
            const Read r = ReadOne(b);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.length, 0);
            EXPECT_EQ(b.Count(), i) << "nothing is taken while prebuffering";
        }
        Store(b, depth, uint64_t(depth) * 40);
        for (int i = 1; i <= depth; ++i) {
            const Read r = ReadOne(b);
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.id, i);
            EXPECT_EQ(r.length, kFrameBytes);
        }
        // Run dry: silence, and no new prebuffering in normal play.
        const Read dry = ReadOne(b);
        EXPECT_EQ(dry.result, 1);
        EXPECT_EQ(dry.id, -1);
        EXPECT_FALSE(b.State().prebuffering);
        EXPECT_EQ(b.State().lastPlayed, 0u);
    }
}

// Frames waiting when a read comes, and which frame that read plays.
struct BacklogCase {
    const char* name;
    bool deep;
    int waiting;
    int playedId;   // ids are 1..waiting
    int remaining;  // after the read
};

TEST(JitterBufferLive, LongBacklogDropsTheSixtyOldest) {
    const BacklogCase cases[] = {
        {"depth 8, 68 waiting: kept", false, 68, 1, 67},
        {"depth 8, 69 waiting: 60 dropped", false, 69, 61, 8},
        {"depth 20, 80 waiting: kept", true, 80, 1, 79},
        {"depth 20, 81 waiting: 60 dropped", true, 81, 61, 20},
    };
    for (const BacklogCase& c : cases) {
        SCOPED_TRACE(c.name);
        CJitterBuffer b(c.deep, true);
        ASSERT_TRUE(b.Init());
        for (int i = 1; i <= c.waiting; ++i) {
            Store(b, i, uint64_t(i));
        }
        const Read r = ReadOne(b);
        EXPECT_EQ(r.id, c.playedId);
        EXPECT_EQ(b.Count(), c.remaining);
    }
}

// Kept above depth + 20 for 1000 reads, nothing happens; the 1001st read
// drops down to the depth and plays the frame after.
TEST(JitterBufferLive, LastingOverRunDropsDownToTheDepth) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    int next = 1;
    for (; next <= 29; ++next) {
        Store(b, next, 0);
    }
    int expected = 1;
    for (int read = 1; read <= 1000; ++read) {
        const Read r = ReadOne(b);
        ASSERT_EQ(r.id, expected) << "read " << read;
        ++expected;
        ASSERT_EQ(b.State().overRuns, read);
        Store(b, next++ % 30000, 0);  // back to 29 waiting
    }
    ASSERT_EQ(b.Count(), 29);
    const Read r = ReadOne(b);
    EXPECT_EQ(r.id, expected + 21) << "29 - 8 = 21 oldest dropped";
    EXPECT_EQ(b.Count(), 7);
    EXPECT_EQ(b.State().overRuns, 0);
}

// Deep mode: 501 reads with at most 9 waiting start prebuffering again.
TEST(JitterBufferLive, DeepModeUnderRunStartsPrebufferingAgain) {
    CJitterBuffer b(true, true);
    ASSERT_TRUE(b.Init());
    for (int i = 1; i <= 20; ++i) {
        Store(b, i, 0);
    }
    for (int i = 0; i < 11; ++i) {
        ReadOne(b);  // 20 .. 10 waiting: counter stays 0
    }
    ASSERT_EQ(b.Count(), 9);
    ASSERT_EQ(b.State().underRuns, 0);
    for (int read = 1; read <= 500; ++read) {
        ASSERT_EQ(ReadOne(b).result, 1);
        ASSERT_FALSE(b.State().prebuffering) << "read " << read;
        ASSERT_EQ(b.State().underRuns, read);
        Store(b, 100, 0);  // back to 9 waiting
    }
    EXPECT_EQ(ReadOne(b).id, 100) << "the 501st read still plays";
    EXPECT_TRUE(b.State().prebuffering);
    EXPECT_EQ(b.State().underRuns, 0);
    EXPECT_EQ(ReadOne(b).result, 0) << "then waits for 20 frames";
}

// A normal-mode buffer never prebuffers again, however long it runs dry.
TEST(JitterBufferLive, NormalModeHasNoUnderRunRule) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    for (int i = 1; i <= 8; ++i) {
        Store(b, i, 0);
    }
    for (int read = 0; read < 600; ++read) {
        ASSERT_EQ(ReadOne(b).result, 1);
    }
    Store(b, 5, 0);
    EXPECT_EQ(ReadOne(b).id, 5);
}

TEST(JitterBufferLive, MuteAndRateConsumeFramesAsSilence) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    for (int i = 1; i <= 12; ++i) {
        Store(b, i, uint64_t(i));
    }
    b.SetMute(true);
    Read r = ReadOne(b);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.length, kFrameBytes) << "the frame was taken";
    EXPECT_EQ(b.Count(), 11);
    b.SetMute(false);
    EXPECT_EQ(ReadOne(b).id, 2);
    b.SetRate(2);
    EXPECT_EQ(ReadOne(b).id, -1);
    EXPECT_EQ(b.Count(), 9);
    b.SetRate(0);
    EXPECT_EQ(ReadOne(b).id, 4);
}

// --- storing --------------------------------------------------------------

TEST(JitterBufferStore, FourHundredNinetyNineFramesAtMost) {
    CJitterBuffer b(false, false);
    ASSERT_TRUE(b.Init());
    for (int i = 1; i <= 499; ++i) {
        Store(b, i, uint64_t(i));
    }
    const std::vector<uint8_t> f = Frame(500);
    EXPECT_EQ(b.StorePcm(f.data(), kFrameBytes, 500), kFull);
    EXPECT_EQ(b.Count(), 499);
    EXPECT_EQ(b.State().freeBytes, CJitterBuffer::kRingBytes - 499 * kFrameBytes);
}

TEST(JitterBufferStore, PcmOverTenTwentyFourBytesIsRefused) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    const std::vector<uint8_t> f = Frame(1, 1026);
    EXPECT_EQ(b.StorePcm(f.data(), 1026, 1), kTooLong);
    EXPECT_EQ(b.StorePcm(f.data(), 1024, 1), 0u);
    EXPECT_EQ(b.Count(), 1);
}

// Through the converter: G.726 at 16 kbit/s (device type 8) gives 8 samples
// per payload word, so 64 words make exactly 1024 bytes of PCM and 65 make
// 1040.
TEST(JitterBufferStore, ConvertedFramesOfTenTwentyFourBytesAndMore) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_G726_16_MSB), 0);
    const std::vector<int16_t> tone = audiotools::SteadyTone(2000);
    for (const int samples : {512, 520}) {
        std::vector<uint8_t> frame(HI_VOICE_MAX_FRAME_BYTES);
        ASSERT_EQ(HI_VOICE_EncodeFrame(&state, tone.data(), frame.data(), short(samples)), 0);
        const int length = HI_VOICE_FrameBytes(frame.data());
        EXPECT_EQ(b.InputFrame(frame.data(), length, 8, 77, 0), samples == 512 ? 0u : kTooLong) << samples;
    }
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(b.State().latestInput, 77u);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(b.InputFrame(junk, sizeof junk, 6, 1, 0), 0x80FF0000u) << "not a voice-engine frame";
    EXPECT_EQ(b.InputFrame(junk, sizeof junk, 99, 1, 0), 0x80FF0000u) << "no such codec";
}

// A 1024-byte frame does not fit a 640-byte device buffer: 640 bytes now, the
// other 384 at the next read, never written past the buffer.
TEST(JitterBufferStore, FrameLongerThanTheDeviceBufferPlaysOverTwoReads) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    Store(b, 7, 1000, 1024);
    for (int i = 0; i < 7; ++i) {
        Store(b, 8 + i, 1064 + uint64_t(i) * 40);
    }
    Read r = ReadOne(b);
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.length, 640);
    EXPECT_EQ(b.Count(), 8);
    EXPECT_EQ(b.State().lastPlayed, 1000u);
    EXPECT_EQ(b.State().next, 1040u) << "the rest starts 40 ms later";
    r = ReadOne(b);
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.length, 384);
    EXPECT_EQ(b.Count(), 7);
    EXPECT_EQ(b.State().lastPlayed, 1040u);
    EXPECT_EQ(ReadOne(b).id, 8);
    EXPECT_EQ(b.State().freeBytes, CJitterBuffer::kRingBytes - 6 * kFrameBytes);
}

// Frames of odd sizes cross the end of the 1 MiB ring many times and come out
// whole.
TEST(JitterBufferStore, FramesCrossingTheRingEndComeOutWhole) {
    CJitterBuffer b(false, true);
    ASSERT_TRUE(b.Init());
    const int sizes[] = {1024, 640, 322, 1000, 2};
    int stored = 0;
    int read = 0;
    for (; stored < 8; ++stored) {
        Store(b, stored + 1, 0, sizes[stored % 5]);
    }
    while (read < 5000) {
        Store(b, (stored % 30000) + 1, 0, sizes[stored % 5]);
        ++stored;
        std::vector<uint8_t> out(1024);
        int length = 0;
        ASSERT_EQ(b.ReadFrame(out.data(), 1024, &length), 1);
        ASSERT_EQ(length, sizes[read % 5]);
        for (int k = 0; k < length; k += 2) {
            int16_t s;
            std::memcpy(&s, out.data() + k, 2);
            ASSERT_EQ(s, int16_t((read % 30000) + 1)) << "frame " << read << " byte " << k;
        }
        ++read;
    }
    EXPECT_EQ(b.Count(), 8);
}

TEST(JitterBufferStore, ClearEmptiesEverything) {
    CJitterBuffer b(false, false);
    ASSERT_TRUE(b.Init());
    b.SetPts(1000, 900);
    Store(b, 1, 1000);
    Store(b, 2, 1040);
    ASSERT_EQ(ReadOne(b).id, 1);
    b.Clear();
    const CJitterBuffer::Snapshot s = b.State();
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.freeBytes, CJitterBuffer::kRingBytes);
    EXPECT_EQ(s.reference, 0u);
    EXPECT_EQ(s.secondReference, 0u);
    EXPECT_EQ(s.lastPlayed, 0u);
    EXPECT_FALSE(s.playback);
    Store(b, 3, 0);
    EXPECT_EQ(ReadOne(b).id, 3);
}

// --- file playback: timestamp synchronisation ---------------------------

// Frames 1..n with timestamps first, first + step, ...; optionally one read
// with the reference at the first frame (which then counts as played); then
// the references and stop mode of the case, and one read.
struct SyncCase {
    const char* name;
    int frames;
    uint64_t first;
    uint64_t step;
    bool playedBefore;
    uint64_t reference;
    uint64_t secondReference;
    int stopMode;
    int result;
    int playedId;  // -1: silence
    int remaining;
    uint64_t lastPlayed;
};

TEST(JitterBufferFile, ReadsFollowTheReferenceTimes) {
    const SyncCase cases[] = {
        // More than 400 ms behind: dropped to less than 100 ms behind, then
        // (nothing played yet) up to the reference; plays 1520.
        {"far behind, first read", 20, 1000, 40, false, 1500, 0, 0, 1, 14, 6, 1520},
        // 260 ms behind while playing: no catch-up drop.
        {"behind while playing", 10, 1000, 40, true, 1300, 0, 0, 1, 2, 8, 1040},
        // Nothing played yet: frames up to the reference go.
        {"start at the reference", 10, 1000, 40, false, 1080, 0, 0, 1, 4, 6, 1120},
        // Far ahead of both references: waits in silence.
        {"ahead of both references", 5, 2000, 40, false, 1000, 1000, 0, 1, -1, 5, 0},
        // The second reference lets it go (2000 is not beyond 1970 + 40).
        {"second reference close", 5, 2000, 40, false, 1000, 1970, 0, 1, 1, 4, 2000},
        // 80 ms ahead exactly is not ahead.
        {"80 ms ahead", 5, 2080, 40, false, 2000, 0, 0, 1, 1, 4, 2080},
        // Stop mode 2 drains silently up to 6 ms past the reference.
        {"stop mode 2", 20, 1000, 40, true, 1200, 0, 2, 1, -1, 14, 1200},
        // Stop mode 1 with no more than 20 waiting: nothing to do.
        {"stop mode 1, 19 waiting", 20, 1000, 40, true, 1200, 0, 1, 0, -1, 19, 1200},
        // Stop mode 1 with 30 waiting: drains like mode 2.
        {"stop mode 1, 30 waiting", 31, 1000, 40, true, 1200, 0, 1, 1, -1, 25, 1200},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        CJitterBuffer b(false, false);
        ASSERT_TRUE(b.Init());
        for (int i = 1; i <= c.frames; ++i) {
            Store(b, i, c.first + uint64_t(i - 1) * c.step);
        }
        if (c.playedBefore) {
            b.SetPts(c.first, 0);
            ASSERT_EQ(ReadOne(b).id, 1);
            ASSERT_TRUE(b.State().playback);
        }
        b.SetPts(c.reference, c.secondReference);
        b.SetStopFileMode(c.stopMode);
        const Read r = ReadOne(b);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.id, c.playedId);
        EXPECT_EQ(b.Count(), c.remaining);
        uint64_t last = 1, next = 1;
        b.GetPts(&last, &next);
        EXPECT_EQ(last, c.lastPlayed);
    }
}

// Stop mode 2 with frames that never reach the reference: after the last
// frame the buffer is emptied and the read gives 0.
TEST(JitterBufferFile, StopModeRunningOutEmptiesTheBuffer) {
    CJitterBuffer b(false, false);
    ASSERT_TRUE(b.Init());
    for (int i = 1; i <= 5; ++i) {
        Store(b, i, 0);  // no timestamps: the catch-up rule does not apply
    }
    b.SetPts(0, 0);
    ASSERT_EQ(ReadOne(b).id, 1);
    b.SetPts(100, 50);
    b.SetStopFileMode(2);
    const Read r = ReadOne(b);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.id, -1);
    const CJitterBuffer::Snapshot s = b.State();
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.reference, 0u) << "emptied as by a clear";
    EXPECT_FALSE(s.playback);
}

// --- RMAD_ClearAudioFrames --------------------------------------------------

struct ClearCase {
    const char* name;
    int mode;
    int subMode;
    uint64_t count;
    std::vector<uint64_t> timestamps;  // frame i + 1 has timestamps[i]
    uint64_t reference;
    uint32_t result;
    int firstLeft;  // id of the oldest frame left (0: none)
    int remaining;
};

TEST(JitterBufferFile, ClearAudioFramesModes) {
    const std::vector<uint64_t> five = {1000, 1040, 1080, 1120, 1160};
    const ClearCase cases[] = {
        {"count 0, sub-mode 1: everything", 0, 1, 0, five, 1500, 0, 0, 0},
        {"mode 2 count 0 sub-mode 1: everything", 2, 1, 0, five, 1500, 0, 0, 0},
        {"mode 0/0: up to 3", 0, 0, 3, five, 0, 0, 4, 2},
        {"mode 0/0: up to 10 keeps one", 0, 0, 10, five, 0, 0, 5, 1},
        {"mode 0/1: at most 2 left", 0, 1, 2, five, 0, 0, 4, 2},
        {"mode 0/1: at most 9 left", 0, 1, 9, five, 0, 0, 1, 5},
        {"mode 0/2", 0, 2, 1, five, 0, kBadSubMode, 1, 5},
        {"mode 1", 1, 0, 1, five, 0, kBadSubMode, 1, 5},
        {"mode 2/0: 100 ms or more behind", 2, 0, 0, five, 1200, 0, 4, 2},
        {"mode 2/0: keeps one", 2, 0, 0, five, 9000, 0, 5, 1},
        // Latest input 1000 (the last frame stored): 1300 lies 300 ms after it.
        {"mode 2/1: 300 ms after, limit 50", 2, 1, 50, {1300, 1340, 1000}, 0, 0, 1, 3},
        {"mode 2/1: 300 ms after, limit 400", 2, 1, 400, {1300, 1340, 1000}, 0, 0, 3, 1},
        {"mode 2/1: high word set, no time test", 2, 1, 50ull | (1ull << 32), {1300, 1340, 1000}, 0, 0, 3, 1},
        {"mode 2/3", 2, 3, 1, five, 0, kBadSubMode, 1, 5},
        {"mode 3: up to the fall", 3, 0, 0, {100, 140, 180, 60, 100}, 0, 0, 4, 2},
        {"mode 3 ignores count 0 sub-mode 1", 3, 1, 0, {100, 140, 180, 60, 100}, 0, 0, 4, 2},
        {"mode 3: no fall drops all", 3, 0, 0, five, 0, 0, 0, 0},
        {"mode 3: a single frame", 3, 0, 0, {500}, 0, 0, 0, 0},
        {"mode 7", 7, 0, 0, five, 0, kBadMode, 1, 5},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        CJitterBuffer b(false, false);
        ASSERT_TRUE(b.Init());
        for (size_t i = 0; i < c.timestamps.size(); ++i) {
            Store(b, int(i) + 1, c.timestamps[i]);
        }
        b.SetPts(c.reference, 0);
        uint64_t last = 12345, next = 12345;
        EXPECT_EQ(b.ClearFrames(c.mode, c.subMode, c.count, &last, &next), c.result);
        EXPECT_EQ(b.Count(), c.remaining);
        if (c.result == 0) {
            EXPECT_EQ(last, 0u) << "nothing was played";
            EXPECT_EQ(next, c.firstLeft > 0 ? c.timestamps[size_t(c.firstLeft - 1)] : 0u);
        } else {
            EXPECT_EQ(last, 12345u) << "refusals leave the out values alone";
        }
        if (c.firstLeft > 0) {
            b.SetPts(0, 0);
            b.SetStopFileMode(0);
            b.SetPts(c.timestamps[size_t(c.firstLeft - 1)], 0);
            EXPECT_EQ(ReadOne(b).id, c.firstLeft);
        }
    }
}

}  // namespace
