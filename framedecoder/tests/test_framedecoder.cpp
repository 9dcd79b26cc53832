// The picture decoder against FFmpeg's own decoding of streams made by the
// ffmpeg tool at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "framedecoder.h"
#include "platform/DebugSink.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"

namespace {

using testsupport::readFile;
using testsupport::SplitAccessUnits;

constexpr uint8_t kSentinel = 0xA5;

struct Stream {
    int width = 0;
    int height = 0;
    std::vector<std::string> units;  // access units in stream order
    std::string reference;           // ffmpeg's planar 4:2:0 pictures, display order

    size_t PictureBytes() const { return size_t(width) * height * 3 / 2; }
    std::string Picture(size_t i) const { return reference.substr(i * PictureBytes(), PictureBytes()); }
    size_t Pictures() const { return reference.size() / PictureBytes(); }
};

// Encodes a test pattern with libx264 and decodes it back with ffmpeg.
Stream MakeStream(const testsupport::TempDir& dir, const std::string& name, int width, int height, int frames,
                  const std::string& x264Options) {
    const std::string h264 = dir.file(name + ".h264");
    const std::string yuv = dir.file(name + ".yuv");
    const std::string ffmpeg = std::string(QLIX_FFMPEG) + " -nostdin -v error -y ";
    const std::string encode = ffmpeg + "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                               std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                               " -pix_fmt yuv420p -c:v libx264 " + x264Options +
                               " -bsf:v h264_mp4toannexb -f h264 " + h264;
    const std::string decode = ffmpeg + "-i " + h264 + " -f rawvideo -pix_fmt yuv420p " + yuv;
    Stream s;
    if (!testsupport::RunCommand(encode) || !testsupport::RunCommand(decode)) {
        return s;
    }
    s.width = width;
    s.height = height;
    s.units = SplitAccessUnits(readFile(h264));
    s.reference = readFile(yuv);
    return s;
}

class FrameDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("framedecoder");
        // Baseline without B-frames, as the devices send: one picture per unit.
        cif_ = new Stream(MakeStream(*dir_, "cif", 352, 288, 30, "-profile:v baseline -g 10"));
        d1_ = new Stream(MakeStream(*dir_, "d1", 704, 576, 4, "-profile:v baseline -g 10"));
        // High profile with B-frames: pictures come out in display order, later.
        bframes_ = new Stream(MakeStream(*dir_, "bf", 352, 288, 30, "-profile:v high -bf 2 -g 12"));
    }
    static void TearDownTestSuite() {
        delete cif_;
        delete d1_;
        delete bframes_;
        delete dir_;
    }

    void SetUp() override {
        for (const Stream* s : {cif_, d1_, bframes_}) {
            ASSERT_GT(s->units.size(), 0u) << "ffmpeg could not make the test streams";
            ASSERT_GT(s->Pictures(), 0u);
        }
        RDER_Uninit();
        ASSERT_EQ(RDER_Init(), RDER_OK);
        out_.assign(RDER_DEFAULT_OUT_SIZE, kSentinel);
    }
    void TearDown() override { RDER_Uninit(); }

    int32_t Decode(int32_t id, const std::string& unit, int32_t format = RDER_FMT_YUV420P) {
        return RDER_DecodAPic(id, reinterpret_cast<const uint8_t*>(unit.data()), int32_t(unit.size()), out_.data(),
                              &width_, &height_, format);
    }
    std::string Out(size_t bytes) const { return std::string(reinterpret_cast<const char*>(out_.data()), bytes); }
    // Where the output first differs from the expected picture ("same" when it does not),
    // so a failure does not print two whole pictures.
    std::string Diff(const std::string& expected) const {
        for (size_t i = 0; i < expected.size(); ++i) {
            if (out_[i] != uint8_t(expected[i])) {
                return "differs at byte " + std::to_string(i) + " of " + std::to_string(expected.size());
            }
        }
        return "same";
    }
    bool OutUntouched() const {
        for (uint8_t b : out_) {
            if (b != kSentinel) return false;
        }
        return true;
    }

    static testsupport::TempDir* dir_;
    static Stream* cif_;
    static Stream* d1_;
    static Stream* bframes_;
    std::vector<uint8_t> out_;
    int32_t width_ = -7;
    int32_t height_ = -7;
};

testsupport::TempDir* FrameDecoderTest::dir_ = nullptr;
Stream* FrameDecoderTest::cif_ = nullptr;
Stream* FrameDecoderTest::d1_ = nullptr;
Stream* FrameDecoderTest::bframes_ = nullptr;

TEST_F(FrameDecoderTest, LifecycleAndTableCodes) {
    ASSERT_EQ(RDER_Uninit(), RDER_OK);
    {
        platform::DebugCapture debug;
        EXPECT_EQ(RDER_CreateDecoder(), -1);
        EXPECT_TRUE(debug.contains("decoder module has not initialized.\n"));
    }
    EXPECT_EQ(Decode(5, cif_->units[0]), RDER_E_NOT_INIT);
    EXPECT_EQ(RDER_CloseDecoder(5), RDER_E_NOT_INIT);
    EXPECT_EQ(RDER_Uninit(), RDER_E_NOT_INIT);

    ASSERT_EQ(RDER_Init(), RDER_OK);
    EXPECT_EQ(RDER_Init(), RDER_OK);  // harmless again
    const int32_t a = RDER_CreateDecoder();
    const int32_t b = RDER_CreateDecoder();
    EXPECT_GE(a, 3);
    EXPECT_LE(a, 102);
    EXPECT_EQ(b, a + 1);

    // An unsupported format leaves the instance usable.
    EXPECT_EQ(Decode(a, cif_->units[0], 2), RDER_E_FORMAT);
    EXPECT_TRUE(OutUntouched());
    EXPECT_EQ(Decode(a, cif_->units[0]), RDER_OK);
    EXPECT_EQ(Diff(cif_->Picture(0)), "same");

    EXPECT_EQ(RDER_CloseDecoder(a), RDER_OK);
    EXPECT_EQ(RDER_CloseDecoder(a), RDER_E_PARAM);
    EXPECT_EQ(Decode(a, cif_->units[0]), RDER_E_PARAM);
    // b is still registered: RDER_Uninit frees it (the leak checker would see it otherwise).
    EXPECT_EQ(RDER_Uninit(), RDER_OK);
    EXPECT_EQ(Decode(b, cif_->units[0]), RDER_E_NOT_INIT);
}

TEST_F(FrameDecoderTest, BadArgumentsTouchNothing) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    const std::string& unit = cif_->units[0];
    const auto* data = reinterpret_cast<const uint8_t*>(unit.data());
    const int32_t len = int32_t(unit.size());
    int32_t w = -7;
    int32_t h = -7;
    struct Case {
        const char* what;
        int32_t id;
        const uint8_t* data;
        int32_t len;
        uint8_t* out;
        int32_t outSize;
        int32_t* w;
        int32_t* h;
        int32_t expected;
    };
    uint8_t* out = out_.data();
    const Case cases[] = {
        {"null data", id, nullptr, len, out, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        {"zero length", id, data, 0, out, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        {"negative length", id, data, -1, out, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        {"null out", id, data, len, nullptr, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        {"zero out size", id, data, len, out, 0, &w, &h, RDER_E_PARAM},
        {"null width", id, data, len, out, RDER_DEFAULT_OUT_SIZE, nullptr, &h, RDER_E_PARAM},
        {"null height", id, data, len, out, RDER_DEFAULT_OUT_SIZE, &w, nullptr, RDER_E_PARAM},
        {"unknown id", id + 1000, data, len, out, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        {"id -1", -1, data, len, out, RDER_DEFAULT_OUT_SIZE, &w, &h, RDER_E_PARAM},
        // One byte short of the picture: refused before anything is written.
        {"out too small", id, data, len, out, int32_t(cif_->PictureBytes()) - 1, &w, &h, RDER_E_DECODE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RDER_DecodAPicEx(c.id, c.data, c.len, c.out, c.outSize, c.w, c.h, RDER_FMT_YUV420P), c.expected)
            << c.what;
        EXPECT_TRUE(OutUntouched()) << c.what;
        EXPECT_EQ(w, -7) << c.what;
        EXPECT_EQ(h, -7) << c.what;
    }
    // The exact size is enough.
    EXPECT_EQ(RDER_DecodAPicEx(id, data, len, out, int32_t(cif_->PictureBytes()), &w, &h, RDER_FMT_YUV420P),
              RDER_OK);
    EXPECT_EQ(Diff(cif_->Picture(0)), "same");
    EXPECT_EQ(out_[cif_->PictureBytes()], kSentinel);
}

// Every picture equals FFmpeg's own decoding, byte for byte, one unit per call.
TEST_F(FrameDecoderTest, MatchesFfmpegByteForByte) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    ASSERT_EQ(cif_->units.size(), cif_->Pictures());
    for (size_t i = 0; i < cif_->units.size(); ++i) {
        std::fill(out_.begin(), out_.end(), kSentinel);
        ASSERT_EQ(Decode(id, cif_->units[i]), RDER_OK) << "unit " << i;
        EXPECT_EQ(width_, 352);
        EXPECT_EQ(height_, 288);
        ASSERT_EQ(Diff(cif_->Picture(i)), "same") << "picture " << i;
        EXPECT_EQ(out_[cif_->PictureBytes()], kSentinel) << "written past the picture";
    }
}

// 704 x 576 fills 608256 bytes: 405504 of Y, then 101376 of U, then 101376 of V.
TEST_F(FrameDecoderTest, D1PictureLayout) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    ASSERT_EQ(Decode(id, d1_->units[0]), RDER_OK);
    EXPECT_EQ(width_, 704);
    EXPECT_EQ(height_, 576);
    ASSERT_EQ(d1_->PictureBytes(), 608256u);
    const std::string ref = d1_->Picture(0);
    const std::string got = Out(608256);
    EXPECT_EQ(got.compare(0, 405504, ref, 0, 405504), 0) << "Y";
    EXPECT_EQ(got.compare(405504, 101376, ref, 405504, 101376), 0) << "U";
    EXPECT_EQ(got.compare(507904, 101376, ref, 507904, 101376), 0) << "V";
    // U and V differ in this pattern, so swapped planes could not pass.
    EXPECT_NE(ref.compare(405504, 101376, ref, 507904, 101376), 0);
    EXPECT_EQ(out_[608256], kSentinel);
}

// B-frames delay the pictures; each comes out once, in display order, and
// the calls without one say so instead of repeating the last picture.
TEST_F(FrameDecoderTest, ReorderDelayGivesNoPictureNotAStaleOne) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    size_t shown = 0;
    size_t empty = 0;
    for (size_t i = 0; i < bframes_->units.size(); ++i) {
        std::fill(out_.begin(), out_.end(), kSentinel);
        const int32_t rc = Decode(id, bframes_->units[i]);
        if (rc == RDER_E_DECODE) {
            EXPECT_TRUE(OutUntouched()) << "unit " << i;
            ++empty;
            continue;
        }
        ASSERT_EQ(rc, RDER_OK);
        ASSERT_LT(shown, bframes_->Pictures());
        ASSERT_EQ(Diff(bframes_->Picture(shown)), "same") << "picture " << shown;
        ++shown;
    }
    EXPECT_GE(empty, 1u) << "the stream was meant to have a reorder delay";
    EXPECT_LE(empty, 2u);
    EXPECT_EQ(shown + empty, bframes_->units.size());
}

// RGB565 equals libswscale's conversion of FFmpeg's pictures; the scaler is
// built once per picture size, not per call.
TEST_F(FrameDecoderTest, Rgb565ScalerRebuiltOncePerSize) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    const auto expectedRgb = [](const Stream& s, size_t picture) {
        const std::string yuv = s.Picture(picture);
        const auto* y = reinterpret_cast<const uint8_t*>(yuv.data());
        const uint8_t* src[3] = {y, y + s.width * s.height, y + s.width * s.height * 5 / 4};
        const int srcStride[3] = {s.width, s.width / 2, s.width / 2};
        std::string rgb(size_t(s.width) * s.height * 2, '\0');
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
        const int dstStride[1] = {s.width * 2};
        SwsContext* sws = sws_getContext(s.width, s.height, AV_PIX_FMT_YUV420P, s.width, s.height,
                                         AV_PIX_FMT_RGB565LE, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        sws_scale(sws, src, srcStride, 0, s.height, dst, dstStride);
        sws_freeContext(sws);
        return rgb;
    };
    platform::DebugCapture debug;
    const auto builds = [&] {
        int n = 0;
        for (const std::string& line : debug.entries()) {
            n += line.find("built the rgb565le scaler") != std::string::npos;
        }
        return n;
    };
    for (size_t i = 0; i < 3; ++i) {
        std::fill(out_.begin(), out_.end(), kSentinel);
        ASSERT_EQ(Decode(id, cif_->units[i], RDER_FMT_RGB565), RDER_OK);
        EXPECT_EQ(width_, 352);
        EXPECT_EQ(Diff(expectedRgb(*cif_, i)), "same") << "picture " << i;
        EXPECT_EQ(out_[352 * 288 * 2], kSentinel);
    }
    EXPECT_EQ(builds(), 1);
    for (size_t i = 0; i < d1_->units.size(); ++i) {
        std::fill(out_.begin(), out_.end(), kSentinel);
        ASSERT_EQ(Decode(id, d1_->units[i], RDER_FMT_RGB565), RDER_OK);
        EXPECT_EQ(width_, 704);
        EXPECT_EQ(height_, 576);
        EXPECT_EQ(Diff(expectedRgb(*d1_, i)), "same") << "picture " << i;
        EXPECT_EQ(out_[811008], kSentinel);
    }
    EXPECT_EQ(builds(), 2);
    // Format 1 in between needs no scaler and does not disturb the RGB one.
    ASSERT_EQ(Decode(id, cif_->units[0]), RDER_OK);
    ASSERT_EQ(Decode(id, cif_->units[1], RDER_FMT_RGB565), RDER_OK);
    EXPECT_EQ(builds(), 3);
    ASSERT_EQ(Decode(id, cif_->units[2], RDER_FMT_RGB565), RDER_OK);
    EXPECT_EQ(builds(), 3);
}

// Garbage and damaged units give the error and leave the last good picture
// where it was, without reporting it again; the next key frame decodes.
TEST_F(FrameDecoderTest, BadUnitsGiveNoPicture) {
    std::mt19937 random(7);
    std::string garbage(5000, '\0');
    for (char& c : garbage) c = char(random());
    const std::string& key = cif_->units[0];
    const std::string& p1 = cif_->units[1];
    // Parameter sets alone: the unit up to its first slice.
    size_t sliceAt = 0;
    for (size_t i = 0; i + 4 < key.size(); ++i) {
        if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 && (key[i + 3] & 0x1F) == 5) {
            sliceAt = i;
            break;
        }
    }
    ASSERT_GT(sliceAt, 0u);
    struct Case {
        const char* what;
        std::string unit;
        bool afterGoodKey;  // decoded right after a good key frame
    };
    const Case cases[] = {
        {"random bytes", garbage, true},
        {"random bytes on a fresh decoder", garbage, false},
        {"key frame cut in half", key.substr(0, key.size() / 2), false},
        {"P frame cut in half", p1.substr(0, p1.size() / 2), true},
        {"P frame without its key frame", p1, false},
        {"parameter sets only", key.substr(0, sliceAt), false},
        {"start code only", std::string("\0\0\0\1", 4), true},
    };
    for (const Case& c : cases) {
        const int32_t id = RDER_CreateDecoder();
        ASSERT_NE(id, -1);
        if (c.afterGoodKey) {
            ASSERT_EQ(Decode(id, key), RDER_OK);
        }
        std::fill(out_.begin(), out_.end(), kSentinel);
        width_ = -7;
        height_ = -7;
        EXPECT_EQ(Decode(id, c.unit), RDER_E_DECODE) << c.what;
        EXPECT_TRUE(OutUntouched()) << c.what;
        EXPECT_EQ(width_, -7) << c.what;
        EXPECT_EQ(height_, -7) << c.what;
        // The next key frame (unit 10) brings the stream back.
        ASSERT_EQ(Decode(id, cif_->units[10]), RDER_OK) << c.what;
        EXPECT_EQ(Diff(cif_->Picture(10)), "same") << c.what;
        EXPECT_EQ(RDER_CloseDecoder(id), RDER_OK);
    }
}

// A damaged picture is not shown, and neither are the pictures predicted from
// it; the decoder starts again and the next key frame and its followers are
// exact. The parameter sets are kept across the restart, so a key frame that
// does not repeat them still decodes.
TEST_F(FrameDecoderTest, DamageHoldsPicturesUntilTheNextKeyFrame) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    ASSERT_EQ(Decode(id, cif_->units[0]), RDER_OK);
    const std::string& p1 = cif_->units[1];
    platform::DebugCapture debug;
    EXPECT_EQ(Decode(id, p1.substr(0, p1.size() / 2)), RDER_E_DECODE);
    EXPECT_TRUE(debug.contains("damaged picture"));
    for (size_t i = 2; i < 10; ++i) {
        std::fill(out_.begin(), out_.end(), kSentinel);
        EXPECT_EQ(Decode(id, cif_->units[i]), RDER_E_DECODE) << "unit " << i;
        EXPECT_TRUE(OutUntouched()) << "unit " << i;
    }
    // Unit 10 without its SPS and PPS: the slice alone.
    const std::string& key = cif_->units[10];
    size_t sliceAt = std::string::npos;
    for (size_t i = 0; i + 4 < key.size() && sliceAt == std::string::npos; ++i) {
        if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 && (key[i + 3] & 0x1F) == 5) {
            sliceAt = i;
        }
    }
    ASSERT_NE(sliceAt, std::string::npos);
    ASSERT_EQ(Decode(id, key.substr(sliceAt)), RDER_OK);
    EXPECT_EQ(Diff(cif_->Picture(10)), "same");
    for (size_t i = 11; i < 14; ++i) {
        ASSERT_EQ(Decode(id, cif_->units[i]), RDER_OK);
        EXPECT_EQ(Diff(cif_->Picture(i)), "same") << "picture " << i;
    }
}

// Nothing of FFmpeg's reaches the process's error output, not even the lines a
// damaged frame makes it write.
TEST_F(FrameDecoderTest, FfmpegLogIsSwallowed) {
    const int32_t id = RDER_CreateDecoder();
    ASSERT_NE(id, -1);
    testsupport::TempDir dir("fdlog");
    const std::string path = dir.file("stderr.txt");
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* capture = std::fopen(path.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 2);
    ASSERT_EQ(Decode(id, cif_->units[0]), RDER_OK);
    const std::string& p1 = cif_->units[1];
    Decode(id, p1.substr(0, p1.size() / 2));  // "concealing ... errors" by default
    av_log(nullptr, AV_LOG_ERROR, "should not appear\n");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    EXPECT_EQ(readFile(path), "");
}

// Instances are independent: two threads decode the same stream at once.
TEST_F(FrameDecoderTest, InstancesOnSeparateThreads) {
    std::vector<std::thread> threads;
    int failures[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const int32_t id = RDER_CreateDecoder();
            std::vector<uint8_t> out(RDER_DEFAULT_OUT_SIZE);
            int32_t w = 0;
            int32_t h = 0;
            for (size_t i = 0; i < cif_->units.size(); ++i) {
                const std::string& u = cif_->units[i];
                if (RDER_DecodAPic(id, reinterpret_cast<const uint8_t*>(u.data()), int32_t(u.size()), out.data(), &w,
                                   &h, RDER_FMT_YUV420P) != RDER_OK ||
                    std::memcmp(out.data(), cif_->Picture(i).data(), cif_->PictureBytes()) != 0) {
                    ++failures[t];
                }
            }
            if (RDER_CloseDecoder(id) != RDER_OK) ++failures[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

}  // namespace
