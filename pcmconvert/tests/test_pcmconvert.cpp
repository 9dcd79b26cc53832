// The PCM converter: codec type mapping, decoder state per converter, refused
// frames and null objects. References are made with the voice engine and the
// AMR decoder directly.
#include "pcmconvert.h"

#include <gtest/gtest.h>
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "AudioTools.h"
#include "amr.h"
#include "voiceengine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Used in TypeCase.mode and checked by Reference to take the AMR path instead of a voice-engine
// mode.
constexpr int kAmr = -100;  // stands for the AMR decoder in the tables

// Goes through au2p_Init as a caller would, so the variant reaches converters through the shared
// atomic; every other field of the config is zero.
void SetVariant(int32_t audioInFormat) {
    OCX_BASECONFIG config{};
    config.nAudioInFormat = audioInFormat;
    ASSERT_EQ(au2p_Init(&config), 0);
}

// Frames of a tone in a voice-engine mode, 320 samples each.
std::vector<Bytes> VoiceFrames(short mode, int count, int firstFrame = 0) {
    // The skipped leading frames are encoded too, so the frames from firstFrame on carry the
    // encoder state those frames built up.
    const Samples tone = audiotools::Tone((firstFrame + count) * 320);
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, mode), 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < firstFrame + count; ++i) {
        Bytes f(HI_VOICE_MAX_FRAME_BYTES);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, tone.data() + i * 320, f.data(), 320), 0);
        // Trimmed to the byte count the frame's own header claims, which is exactly what the
        // converter's length check accepts; for G.711 that is 324 bytes.
        f.resize(size_t(HI_VOICE_FrameBytes(f.data())));
        if (i >= firstFrame) {
            frames.push_back(f);
        }
    }
    return frames;
}

// AMR frames (12.2 kbit/s, 32 bytes each) of a tone.
std::vector<Bytes> AmrFrames(int count) {
    const Samples tone = audiotools::SteadyTone(count * 160);
    void* encoder = Encoder_Interface_init(0);
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i) {
        short speech[160];
        std::copy_n(tone.data() + i * 160, 160, speech);
        uint8_t out[64];
        const int n = Encoder_Interface_Encode(encoder, MR122, speech, out, 0);
        frames.emplace_back(out, out + n);
    }
    Encoder_Interface_exit(encoder);
    return frames;
}

// What one fresh decoder of the mode (or AMR) makes of the frames in order.
Samples Reference(int mode, const std::vector<Bytes>& frames) {
    // Each call makes a fresh decoder, so its output is what one converter yields when it keeps
    // its decoder across all the frames in order.
    Samples out;
    if (mode == kAmr) {
        void* decoder = AMR_Decode_Init();
        for (const Bytes& f : frames) {
            short pcm[160];
            EXPECT_EQ(AMR_Decode_Frame(decoder, f.data(), pcm, 0), 0);
            out.insert(out.end(), pcm, pcm + 160);
        }
        AMR_Decode_Exit(decoder);
        return out;
    }
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_DecReset(&state, short(mode)), 0);
    for (const Bytes& f : frames) {
        Samples pcm(HI_VOICE_MAX_FRAME_SAMPLES);
        short count = 0;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, f.data(), pcm.data(), &count), 0);
        out.insert(out.end(), pcm.begin(), pcm.begin() + count);
    }
    return out;
}

// Feeds each frame (from an allocation of exactly its size) to the converter.
Samples Convert(void* converter, const std::vector<Bytes>& frames, int type) {
    Samples out;
    for (const Bytes& frame : frames) {
        // A copy sized exactly to the frame, so any read past its end falls outside the
        // allocation.
        const Bytes exact(frame);
        int length = int(exact.size());
        const unsigned char* pcm = au2p_InputStream(converter, exact.data(), &length, type);
        EXPECT_NE(pcm, nullptr) << "type " << type;
        // Stops at the first refusal so that the returned samples match only the frames that were
        // converted.
        if (pcm == nullptr) {
            return out;
        }
        const size_t at = out.size();
        // length is in bytes and half of it is the sample count: 640 bytes add 320 samples.
        out.resize(at + size_t(length) / 2);
        std::memcpy(out.data() + at, pcm, size_t(length));
    }
    return out;
}

struct TypeCase {
    int type;           // as given to au2p_InputStream
    int32_t variant;    // AudioInFormat
    int mode;           // decoder the converter must use (kAmr for AMR)
    int otherMode;      // a plausible wrong choice, which must decode differently (0: none)
    int pcmBytes;       // per frame
};

// Names the case by type and variant in gtest messages.
void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << "type " << c.type << " variant " << c.variant;
}

class PcmConvertTypes : public ::testing::TestWithParam<TypeCase> {};

// The variant is set before the converter exists because it counts only when a decoder is made;
// three frames also check that state carries from frame to frame.
TEST_P(PcmConvertTypes, DecodesWithTheDecoderTheTypeAndVariantName) {
    const TypeCase& c = GetParam();
    SetVariant(c.variant);
    const std::vector<Bytes> frames = c.mode == kAmr ? AmrFrames(3) : VoiceFrames(short(c.mode), 3);
    void* converter = au2p_Create();
    ASSERT_NE(converter, nullptr);
    const Samples converted = Convert(converter, frames, c.type);
    EXPECT_EQ(au2p_End(converter), 0);

    // Three frames of pcmBytes / 2 samples each: 960 samples for the voice rows and 480 for the
    // AMR rows.
    ASSERT_EQ(converted.size(), size_t(3 * c.pcmBytes / 2));
    EXPECT_EQ(converted, Reference(c.mode, frames));
    // If both modes decoded the frames alike, the equality above could not show which mode the
    // converter chose.
    if (c.otherMode != 0) {
        EXPECT_NE(converted, Reference(c.otherMode, frames)) << "the table row does not tell the modes apart";
    }
}

// The rows with variant 326 for type 8 and 308 for type 26 check that each variant affects only
// its own type.
INSTANTIATE_TEST_SUITE_P(
    Table, PcmConvertTypes,
    ::testing::Values(TypeCase{6, 0, HI_VOICE_MODE_G711A, HI_VOICE_MODE_G711U, 640},
                      TypeCase{7, 0, HI_VOICE_MODE_G711U, HI_VOICE_MODE_G711A, 640},
                      TypeCase{8, 0, HI_VOICE_MODE_G726_16_MSB, HI_VOICE_MODE_G726_16, 640},
                      TypeCase{8, 308, HI_VOICE_MODE_G726_16, HI_VOICE_MODE_G726_16_MSB, 640},
                      TypeCase{8, 326, HI_VOICE_MODE_G726_16_MSB, HI_VOICE_MODE_G726_16, 640},
                      TypeCase{26, 0, HI_VOICE_MODE_DVI4, HI_VOICE_MODE_IMA_WAV, 640},
                      TypeCase{26, 326, HI_VOICE_MODE_IMA_WAV, HI_VOICE_MODE_DVI4, 640},
                      TypeCase{26, 308, HI_VOICE_MODE_DVI4, HI_VOICE_MODE_IMA_WAV, 640},
                      TypeCase{28, 0, kAmr, 0, 320},
                      // Internal types given directly.
                      TypeCase{5, 0, HI_VOICE_MODE_G711A, HI_VOICE_MODE_G711U, 640},
                      TypeCase{2, 308, HI_VOICE_MODE_G726_16, HI_VOICE_MODE_G726_16_MSB, 640},
                      TypeCase{3, 0, HI_VOICE_MODE_DVI4, HI_VOICE_MODE_IMA_WAV, 640},
                      TypeCase{1, 0, kAmr, 0, 320}),
    [](const auto& info) {
        // Each row has a distinct type and variant pair, so the generated names are unique.
        return "type" + std::to_string(info.param.type) + "_variant" + std::to_string(info.param.variant);
    });

class PcmConvertState : public ::testing::Test {
protected:
    // Variant 0 makes type 8 use the MSB mode the fixture's frames were encoded in.
    void SetUp() override { SetVariant(0); }
    // au2p_End returns 0 only for a non-null converter, so this also checks that au2p_Create
    // succeeded.
    void TearDown() override { EXPECT_EQ(au2p_End(converter_), 0); }

    // One G.726 frame through the converter.
    Samples Feed(const Bytes& frame, int type = 8) { return Convert(converter_, {frame}, type); }

    void* converter_ = au2p_Create();
    const std::vector<Bytes> g726_ = VoiceFrames(HI_VOICE_MODE_G726_16_MSB, 2);
    // carried_ is both frames through one decoder (640 samples); fresh_ is the second frame
    // through a new decoder.
    const Samples carried_ = Reference(HI_VOICE_MODE_G726_16_MSB, g726_);
    const Samples fresh_ = Reference(HI_VOICE_MODE_G726_16_MSB, {g726_[1]});
};

TEST_F(PcmConvertState, DecoderStateCarriesOverWhileTheTypeStays) {
    // If the second frame decoded the same from either state, the other tests could not tell a
    // kept decoder from a fresh one.
    ASSERT_NE(Samples(carried_.begin() + 320, carried_.end()), fresh_) << "frames must depend on the state";
    Samples both = Feed(g726_[0]);
    const Samples second = Feed(g726_[1]);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(both, carried_);
}

// Types 8, 6, 7 and 8 in turn: each switch drops the decoder, so the last G.726 frame must match a
// fresh decoder. The A-law frame decoded as mu-law under type 7 shows that type 7 made its own
// decoder.
TEST_F(PcmConvertState, AnotherTypeStartsAFreshDecoder) {
    Feed(g726_[0]);
    const Bytes alaw = VoiceFrames(HI_VOICE_MODE_G711A, 1)[0];
    // A G.711 frame of type 6 and then one of type 7: each with its own decoder.
    EXPECT_EQ(Feed(alaw, 6), Reference(HI_VOICE_MODE_G711A, {alaw}));
    EXPECT_EQ(Feed(alaw, 7), Reference(HI_VOICE_MODE_G711U, {alaw}));
    EXPECT_EQ(Feed(g726_[1]), fresh_);
}

// Type 99 is refused but is first recorded as the current type, so the next type-8 frame counts as
// a change and gets a new decoder.
TEST_F(PcmConvertState, RefusedUnknownTypeStillDiscardsTheDecoder) {
    Feed(g726_[0]);
    int length = int(g726_[1].size());
    EXPECT_EQ(au2p_InputStream(converter_, g726_[1].data(), &length, 99), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Feed(g726_[1]), fresh_);
}

// The truncated frame fails the header check inside Decode before the engine runs, so the type
// stays 8, the decoder is kept, and the full frame continues from the first frame's state.
TEST_F(PcmConvertState, RefusedFrameOfTheSameTypeKeepsTheState) {
    Feed(g726_[0]);
    const Bytes truncated(g726_[1].begin(), g726_[1].end() - 1);
    int length = int(truncated.size());
    EXPECT_EQ(au2p_InputStream(converter_, truncated.data(), &length, 8), nullptr);
    EXPECT_EQ(Feed(g726_[1]), Samples(carried_.begin() + 320, carried_.end()));
}

// Setting variant 308 leaves the running mode-36 decoder alone; only after a type-6 frame drops it
// does a new type-8 decoder take mode 4. Variant 0 is restored because the setting is
// process-wide.
TEST_F(PcmConvertState, VariantIsReadWhenTheDecoderIsMade) {
    Feed(g726_[0]);  // mode 36 decoder made
    SetVariant(308);
    EXPECT_EQ(Feed(g726_[1]), Samples(carried_.begin() + 320, carried_.end())) << "the running decoder stays";
    const Bytes alaw = VoiceFrames(HI_VOICE_MODE_G711A, 1)[0];
    Feed(alaw, 6);
    EXPECT_EQ(Feed(g726_[1]), Reference(HI_VOICE_MODE_G726_16, {g726_[1]})) << "a new decoder takes mode 4";
    SetVariant(0);
}

// Frames whose length or header claims more than they hold are refused, and
// nothing is read past them (each lies in an allocation of exactly its size).
TEST(PcmConvertFrames, FramesClaimingMoreThanTheyHoldAreRefused) {
    SetVariant(0);
    const Bytes amr = AmrFrames(1)[0];
    ASSERT_EQ(amr.size(), 32u);
    // 31 bytes follow the first byte, so 32 bytes is the least this frame needs to pass.
    ASSERT_EQ(AMR_Get_Length(AMR_FORMAT_STORAGE, amr[0]), 31);
    const Bytes g711 = VoiceFrames(HI_VOICE_MODE_G711A, 1)[0];
    // 324 = 4 + 2 * 160: a 4-byte header plus the 160 words it claims, which decode to 640 PCM
    // bytes.
    ASSERT_EQ(g711.size(), 324u);
    Bytes claimsAll = {0, 1, 255, 0, 1, 2, 3, 4, 5, 6};
    Bytes reservedAmr(40, 0x48);  // frame type 9

    struct Case {
        const char* what;
        int type;
        Bytes frame;
        int length;   // given in/out length
        int pcmBytes; // expected, 0 for refused
    };
    // The no-data frame passes with 1 byte because its first byte announces no further bytes; a
    // length of 0 fails before the first byte is read; a negative length fails the header-size
    // check in Decode.
    const Case cases[] = {
        {"AMR 12.2 with its 31 bytes", 28, amr, 32, 320},
        {"AMR 12.2 one byte short", 28, Bytes(amr.begin(), amr.end() - 1), 31, 0},
        {"AMR length 0", 28, Bytes(amr.begin(), amr.begin() + 1), 0, 0},
        {"AMR no-data frame", 28, Bytes{0x7C}, 1, 320},
        {"AMR reserved frame type", 28, reservedAmr, 40, 0},
        {"G.711 whole", 6, g711, 324, 640},
        {"G.711 one byte short of its header's claim", 6, Bytes(g711.begin(), g711.end() - 1), 323, 0},
        {"G.711 header only", 6, Bytes(g711.begin(), g711.begin() + 4), 4, 0},
        {"shorter than a header", 6, Bytes(g711.begin(), g711.begin() + 3), 3, 0},
        {"header claims 255 words, 10 bytes held", 8, claimsAll, 10, 0},
        {"negative length", 8, claimsAll, -5, 0},
        {"longer than the header's claim: the claim is decoded", 6, g711, 324, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new converter for each case, so a refused case leaves no decoder state for the next
        // one.
        void* converter = au2p_Create();
        ASSERT_NE(converter, nullptr);
        const Bytes exact(c.frame);
        int length = c.length;
        const unsigned char* pcm = au2p_InputStream(converter, exact.data(), &length, c.type);
        // Refused cases must return null and clear length; accepted ones report their PCM size
        // through length.
        if (c.pcmBytes == 0) {
            EXPECT_EQ(pcm, nullptr);
        } else {
            EXPECT_NE(pcm, nullptr);
        }
        EXPECT_EQ(length, c.pcmBytes);
        EXPECT_EQ(au2p_End(converter), 0);
    }
}

TEST(PcmConvertApi, NullObjectsAndUnknownTypesGiveFixedResults) {
    EXPECT_EQ(au2p_Init(nullptr), int(0x80060000u));
    EXPECT_EQ(au2p_End(nullptr), int(0x80060000u));
    const Bytes g711 = VoiceFrames(HI_VOICE_MODE_G711A, 1)[0];
    int length = int(g711.size());
    EXPECT_EQ(au2p_InputStream(nullptr, g711.data(), &length, 6), nullptr);
    EXPECT_EQ(length, 0);

    void* converter = au2p_Create();
    ASSERT_NE(converter, nullptr);
    length = int(g711.size());
    // Convert refuses both; with a null length there is nothing to clear.
    EXPECT_EQ(au2p_InputStream(converter, nullptr, &length, 6), nullptr);
    EXPECT_EQ(au2p_InputStream(converter, g711.data(), nullptr, 6), nullptr);
    // None of these is mapped or internal, so VoiceMode gives -1 and each is refused and clears
    // length, while also dropping the decoder.
    for (int type : {0, 4, 9, 27, 29, 99, -1}) {
        length = int(g711.size());
        EXPECT_EQ(au2p_InputStream(converter, g711.data(), &length, type), nullptr) << type;
        EXPECT_EQ(length, 0);
    }
    // The converter still works after all that.
    length = int(g711.size());
    // Type 6 after the refusals makes a new A-law decoder, so the converter still answers with 640
    // bytes.
    EXPECT_NE(au2p_InputStream(converter, g711.data(), &length, 6), nullptr);
    EXPECT_EQ(length, 640);
    EXPECT_EQ(au2p_End(converter), 0);
}

}  // namespace
