// The picture size read from H.264 parameter sets, against streams the ffmpeg
// tool encodes in the layouts that change the computation (cropping, chroma
// formats, fields, scaling matrices) and against ffprobe's reading of them.
#include "H264Sps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"

namespace {

// Checks ReadH264PictureSize in two ways. First, libx264 encodes short streams; the size read from
// each stream's first access unit must match the case's expected size and the first line ffprobe
// prints for the same file. Second, truncated, empty, null, malformed and random parameter-set
// bytes must either be refused with the outputs untouched or give a size within bounds. FirstLine
// runs a shell command and returns its first output line, and Read passes a std::string's bytes to
// the reader.
std::string FirstLine(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text = buffer;
        }
        pclose(pipe);
    }
    // Trailing CR and LF are removed so the ffprobe line compares equal to "w,h". If popen fails
    // or the command prints nothing, the result is empty and the comparison fails.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool Read(const std::string& unit, int32_t* w, int32_t* h) {
    return ReadH264PictureSize(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), w, h);
}

TEST(H264Sps, PictureSizeOfEncodedStreams) {
    struct Case {
        const char* name;
        const char* source;   // frame size of the test pattern
        const char* filters;  // cut to the coded size
        const char* options;
        int width;
        int height;
    };
    const Case cases[] = {
        {"baseline, whole macroblocks", "352x288", "null", "-pix_fmt yuv420p -profile:v baseline", 352, 288},
        {"high, 8 rows cropped", "1920x1080", "null", "-pix_fmt yuv420p -profile:v high", 1920, 1080},
        {"main with B-frames", "176x144", "null", "-pix_fmt yuv420p -profile:v main -bf 3", 176, 144},
        {"4:2:2, rows cropped one by one", "704x576", "crop=704:570:0:0", "-pix_fmt yuv422p -profile:v high422", 704,
         570},
        {"4:4:4, columns and rows cropped", "352x290", "crop=350:290:0:0", "-pix_fmt yuv444p -profile:v high444", 350,
         290},
        {"interlaced fields, cropped in field pairs", "704x576", "crop=704:572:0:0",
         "-pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1", 704, 572},
        {"scaling matrices in the parameter set", "640x360", "null",
         "-pix_fmt yuv420p -profile:v high -x264-params cqm=jvt", 640, 360},
    };
    testsupport::TempDir dir("h264sps");
    // Every case writes the same file name in the one directory, and ffmpeg's -y overwrites the
    // previous case's stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("s.h264");
        // The h264_mp4toannexb filter keeps start codes in the raw output, so SplitAccessUnits can
        // cut the stream into units.
        ASSERT_TRUE(testsupport::RunCommand(std::string(QLIX_FFMPEG) +
                                            " -nostdin -v error -y -f lavfi -i testsrc2=size=" + c.source +
                                            ":rate=25 -vf " + c.filters + " -frames:v 2 -c:v libx264 " + c.options +
                                            " -bsf:v h264_mp4toannexb -f h264 " + file));
        const std::vector<std::string> units = testsupport::SplitAccessUnits(testsupport::readFile(file));
        ASSERT_FALSE(units.empty());
        int32_t w = 0, h = 0;
        // The first unit is expected to carry the parameter set, since the encoder puts it before
        // the first frame.
        ASSERT_TRUE(Read(units[0], &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(FirstLine(std::string(QLIX_FFPROBE) + " -v error -show_entries stream=width,height -of csv=p=0 " +
                            file),
                  std::to_string(w) + "," + std::to_string(h));

        // Every cut of the parameter set is refused or read within bounds
        // (the sanitizer build watches the reads).
        const size_t sps = units[0].find(std::string("\0\0\1\x67", 4));
        // Bytes 00 00 01 followed by 0x67 are a start code and a NAL header of type 7, the
        // sequence parameter set.
        ASSERT_NE(sps, std::string::npos);
        // The first cut ends just before the start code, and each later cut ends up to eleven
        // bytes into the parameter set. A refused cut must leave pw and ph at their -1 sentinels.
        for (size_t cut = sps; cut < sps + 12 && cut < units[0].size(); ++cut) {
            const std::string part = units[0].substr(0, cut);
            int32_t pw = -1, ph = -1;
            if (!Read(part, &pw, &ph)) {
                EXPECT_EQ(pw, -1);
                EXPECT_EQ(ph, -1);
            }
        }
        // A unit without a parameter set tells nothing.
        if (units.size() > 1) {
            // With two frames encoded, the second unit holds only the next frame's slice, so no
            // size may be read from it.
            EXPECT_FALSE(Read(units[1], &w, &h));
        }
    }
}

TEST(H264Sps, RefusesWhatIsNoParameterSet) {
    int32_t w = 0, h = 0;
    // A null pointer is refused even with a nonzero length.
    EXPECT_FALSE(ReadH264PictureSize(nullptr, 10, &w, &h));
    EXPECT_FALSE(Read("", &w, &h));
    // A NAL header with no payload after it must be refused.
    EXPECT_FALSE(Read(std::string("\0\0\1\x67", 4), &w, &h));
    // Exp-Golomb codes longer than 32 bits (all zero bits) and a width of
    // millions of macroblocks.
    EXPECT_FALSE(Read(std::string("\0\0\1\x67\x42\0\x1e", 7) + std::string(8, '\0') + "\x80", &w, &h));
    EXPECT_FALSE(Read(std::string("\0\0\1\x67\x42\0\x1e\xf8\0\0\x03\0\x80\x10\x01", 15), &w, &h));
    // The fixed seed 5 makes the 2000 random inputs the same on every run.
    std::mt19937 random(5);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 4 to 63 bytes. The first four bytes are then replaced with the
        // parameter-set prefix, so the header check never refuses an input before the parser reads
        // it.
        std::string bytes(4 + random() % 60, '\0');
        for (char& b : bytes) {
            b = char(random());
        }
        bytes.replace(0, 4, std::string("\0\0\1\x67", 4));
        if (Read(bytes, &w, &h)) {
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
            // Any size accepted from random bytes must lie between 1 and 16384 on each side.
            EXPECT_LE(w, 16384);
            EXPECT_LE(h, 16384);
        }
    }
}

}  // namespace
