// Pictures saved as 24-bit BMP files: size, stretch, caption band, failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blockpool.h"
#include "common/BmpFile.h"
#include "platform/Drives.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Matches the origin string BmpFile.cpp passes to the block pool, so the outstanding-block count
// covers exactly its buffers.
constexpr const char* kOrigin = "..\\common\\tools\\pict\\tools.io";

// Same padding rule as the writer. For example, width 101 gives 304 and width 704 gives 2112.
size_t StrideOf(int width) { return size_t((width * 24 + 31) / 32) * 4; }

// A picture whose bytes differ from row to row and along each row, padding included.
std::vector<uint8_t> MakePicture(int width, int height) {
    const size_t stride = StrideOf(width);
    std::vector<uint8_t> pixels(stride * size_t(height));
    for (int k = 0; k < height; ++k) {
        for (size_t j = 0; j < stride; ++j) {
            // Values wrap modulo 256, so neighbouring rows differ and the averaging test has
            // non-trivial inputs.
            pixels[size_t(k) * stride + j] = uint8_t(k * 37 + int(j) * 11);
        }
    }
    return pixels;
}

struct Bmp {
    std::vector<uint8_t> bytes;
    // Header fields are little-endian.
    uint32_t U32(size_t at) const {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    uint16_t U16(size_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
    // Offsets 18 and 22 are the width and height fields of the info header, which starts after the
    // 14-byte file header.
    int Width() const { return int(U32(18)); }
    int Height() const { return int(U32(22)); }
    size_t Stride() const { return StrideOf(Width()); }
    // Rows in file order: row 0 is the bottom of the image.
    const uint8_t* Row(int i) const { return bytes.data() + U32(10) + size_t(i) * Stride(); }
};

Bmp ReadBmp(const fs::path& path) {
    const std::string bytes = testsupport::readFile(path.string());
    Bmp bmp;
    bmp.bytes.assign(bytes.begin(), bytes.end());
    return bmp;
}

std::string Run(const std::string& command) {
    std::string out;
    // Standard error is merged into the output, so a failing tool shows its message in the
    // comparison.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return "popen failed";
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// What ImageMagick makes of the file: "W H".
std::string IdentifySize(const fs::path& path) {
    return Run("identify -format '%w %h' '" + path.string() + "'");
}

// Red value (0..255) of the pixel at x, y counted from the top, as ImageMagick reads it.
std::string IdentifyRed(const fs::path& path, int x, int y) {
    return Run("identify -format '%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) +
               "}.r)]' '" + path.string() + "'");
}

class BmpFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool count before the test is compared in TearDown, so any buffer the writer fails
        // to return makes the test fail.
        start_ = BKP_OutstandingBlocksOf(kOrigin, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(BKP_OutstandingBlocksOf(kOrigin, nullptr), start_) << "buffers back to the pool";
    }
    std::string File(const char* name) const { return dir_.file(name); }

    testsupport::TempDir dir_{"qlix_bmp"};
    int64_t start_ = 0;
};

TEST_F(BmpFileTest, WidePictureIsStretchedWithAveragedRows) {
    const int w = 704;
    const int h = 288;
    const auto pixels = MakePicture(w, h);
    const std::string path = File("wide.bmp");
    // 704 > 2 * 288, so the file has 576 rows.
    ASSERT_EQ(Save2BMPFile(pixels.data(), nullptr, path.c_str(), w, h), 0u);
    EXPECT_EQ(IdentifySize(path), "704 576");

    const Bmp bmp = ReadBmp(path);
    const size_t stride = StrideOf(w);
    ASSERT_EQ(bmp.bytes.size(), 576 * stride + 54);
    EXPECT_EQ(bmp.bytes[0], 'B');
    EXPECT_EQ(bmp.bytes[1], 'M');
    EXPECT_EQ(bmp.U32(2), bmp.bytes.size());
    EXPECT_EQ(bmp.U32(10), 54u);
    EXPECT_EQ(bmp.U32(14), 40u);
    EXPECT_EQ(bmp.Width(), w);
    EXPECT_EQ(bmp.Height(), 576);
    EXPECT_EQ(bmp.U16(26), 1);
    EXPECT_EQ(bmp.U16(28), 24);
    // Offset 30 is the compression field, and 0 means uncompressed.
    EXPECT_EQ(bmp.U32(30), 0u);

    for (int k = 0; k < h; ++k) {
        const uint8_t* in = pixels.data() + size_t(k) * stride;
        ASSERT_EQ(std::memcmp(bmp.Row(2 * k), in, stride), 0) << "even row " << 2 * k;
        const uint8_t* odd = bmp.Row(2 * k + 1);
        for (size_t j = 0; j < stride; ++j) {
            // The last odd row repeats its input row, so the average there equals the row itself.
            const unsigned next = (k + 1 < h) ? in[stride + j] : in[j];
            ASSERT_EQ(odd[j], (in[j] + next) / 2) << "odd row " << 2 * k + 1 << " byte " << j;
        }
    }
}

TEST_F(BmpFileTest, CaptionBandIsWhiteWithTextBelowThePicture) {
    const int w = 704;
    const int h = 288;
    const auto pixels = MakePicture(w, h);
    const std::string path = File("caption.bmp");
    ASSERT_EQ(Save2BMPFile(pixels.data(), "line1\nline2", path.c_str(), w, h), 0u);
    // 576 stretched rows plus 2 caption lines of 20 rows each gives 616.
    EXPECT_EQ(IdentifySize(path), "704 616");

    const Bmp bmp = ReadBmp(path);
    ASSERT_EQ(bmp.Height(), 616);
    const size_t stride = StrideOf(w);
    ASSERT_EQ(bmp.bytes.size(), 616 * stride + 54);

    // File rows 0..39 are the band; 20..39 hold the first line, 0..19 the second.
    int white = 0;
    int darkFirst = 0;
    int darkSecond = 0;
    for (int r = 0; r < 40; ++r) {
        const uint8_t* row = bmp.Row(r);
        for (int x = 0; x < w; ++x) {
            const uint8_t b = row[3 * x];
            const uint8_t g = row[3 * x + 1];
            const uint8_t red = row[3 * x + 2];
            // The text is black on white, so any anti-aliased pixel must still be grey, with equal
            // blue, green and red.
            ASSERT_TRUE(b == g && g == red) << "grey only, row " << r << " x " << x;
            if (b == 255) {
                ++white;
            } else if (b < 128) {
                EXPECT_GE(x, 10) << "text starts at x = 10";
                (r >= 20 ? darkFirst : darkSecond)++;
            }
        }
    }
    // Text covers little of the band, so more than 80% of its pixels should be pure white.
    EXPECT_GT(white, 40 * w * 8 / 10);
    EXPECT_GT(darkFirst, 20);
    EXPECT_GT(darkSecond, 20);

    // The picture follows the band, stretched as without a caption.
    for (int k = 0; k < h; ++k) {
        // The band fills file rows 0 to 39, so stretched picture row 2k sits at file row 40 + 2k.
        ASSERT_EQ(std::memcmp(bmp.Row(40 + 2 * k), pixels.data() + size_t(k) * stride, stride), 0);
    }

    // ImageMagick sees the band at the bottom and the picture's last row on top.
    EXPECT_EQ(IdentifyRed(path, 0, 615), "255");
    // y = 0 is the last file row, the odd copy of input row h-1. Byte offset 2 is the red of its
    // first pixel.
    EXPECT_EQ(IdentifyRed(path, 0, 0), std::to_string(pixels[size_t(h - 1) * stride + 2]));

    // And converts it to another format with the same size and pixels.
    const std::string png = File("caption.png");
    // convert prints nothing when it succeeds.
    EXPECT_EQ(::Run("convert '" + path + "' '" + png + "'"), "");
    EXPECT_EQ(IdentifySize(png), "704 616");
    EXPECT_EQ(IdentifyRed(png, 0, 0), IdentifyRed(path, 0, 0));
}

TEST_F(BmpFileTest, OddWidthKeepsRowStrideAndPadding) {
    const int w = 101;  // 303 bytes of pixels in a 304-byte row
    const int h = 60;   // not wide enough to stretch
    const auto pixels = MakePicture(w, h);
    const std::string path = File("odd.bmp");
    ASSERT_EQ(Save2BMPFile(pixels.data(), "x", path.c_str(), w, h), 0u);
    // 2 * 60 = 120 is not below 101, so there is no stretch: 60 rows plus one 20-row line gives
    // 80.
    EXPECT_EQ(IdentifySize(path), "101 80");

    const Bmp bmp = ReadBmp(path);
    const size_t stride = StrideOf(w);
    ASSERT_EQ(stride, 304u);
    ASSERT_EQ(bmp.bytes.size(), 80 * stride + 54);
    for (int r = 0; r < 20; ++r) {
        // Byte 303 is row padding, zeroed by the writer even though the band is white.
        EXPECT_EQ(bmp.Row(r)[303], 0) << "caption padding, row " << r;
        // Byte 0 is the blue of pixel 0, inside the 10-pixel left margin, so it is white.
        EXPECT_EQ(bmp.Row(r)[0], 255) << "left margin is white";
    }
    for (int k = 0; k < h; ++k) {
        ASSERT_EQ(std::memcmp(bmp.Row(20 + k), pixels.data() + size_t(k) * stride, stride), 0);
    }
}

// Dark (text) pixels in file rows [from, to) of a picture of width w.
int DarkPixels(const Bmp& bmp, int w, int from, int to) {
    int dark = 0;
    for (int r = from; r < to; ++r) {
        for (int x = 0; x < w; ++x) {
            dark += bmp.Row(r)[3 * x] < 128 ? 1 : 0;
        }
    }
    return dark;
}

TEST_F(BmpFileTest, EveryCaptionLineIsDrawnInsideTheBand) {
    const int w = 200;
    const int h = 100;
    const auto pixels = MakePicture(w, h);
    const struct {
        const char* caption;
        int lines;
    } cases[] = {{"ab", 1}, {"\nab", 1}, {"ab\ncd", 2}, {"\nab\ncd", 2}};
    for (const auto& c : cases) {
        const std::string path = File("lines.bmp");
        ASSERT_EQ(Save2BMPFile(pixels.data(), c.caption, path.c_str(), w, h), 0u);
        const Bmp bmp = ReadBmp(path);
        ASSERT_EQ(bmp.Height(), h + 20 * c.lines);
        // File rows run bottom-up: the band's top line is its highest 20 rows.
        for (int k = 0; k < c.lines; ++k) {
            const int top = 20 * (c.lines - 1 - k);
            EXPECT_GT(DarkPixels(bmp, w, top, top + 20), 10) << "line " << k << " of " << c.caption;
        }
    }
}

struct CaptionCase {
    const char* caption;
    int rows;
};

void PrintTo(const CaptionCase& c, std::ostream* os) {
    std::string shown = c.caption ? std::string("\"") + c.caption + "\"" : "null";
    // Line feeds are shown as \n so each parameter prints on one line in test output.
    for (size_t at; (at = shown.find('\n')) != std::string::npos;) {
        shown.replace(at, 1, "\\n");
    }
    *os << shown << " -> " << c.rows << " rows";
}

// Deriving from BmpFileTest gives each parameter the same temporary directory and pool-balance
// check.
class BmpCaptionRows : public BmpFileTest, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(BmpCaptionRows, CaptionLinesAddTwentyRowsEach) {
    const CaptionCase c = GetParam();
    const auto pixels = MakePicture(40, 30);
    const std::string path = File("rows.bmp");
    ASSERT_EQ(Save2BMPFile(pixels.data(), c.caption, path.c_str(), 40, 30), 0u);
    const Bmp bmp = ReadBmp(path);
    EXPECT_EQ(bmp.Height(), 30 + c.rows);
    EXPECT_EQ(bmp.bytes.size(), size_t(30 + c.rows) * StrideOf(40) + 54);
}

// "a\n" counts two lines, because only a line feed in the first position is ignored.
INSTANTIATE_TEST_SUITE_P(Captions, BmpCaptionRows,
                         ::testing::Values(CaptionCase{nullptr, 0}, CaptionCase{"", 0},
                                           CaptionCase{"a", 20}, CaptionCase{"a\nb", 40},
                                           CaptionCase{"\nab", 20},  // a leading break opens no line
                                           CaptionCase{"a\n", 40},
                                           CaptionCase{"a\nb\nc\nd", 80}));

struct SizeCase {
    int width;
    int height;
    int rows;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " -> " << c.rows << " rows";
}

class BmpStretch : public BmpFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BmpStretch, StretchOnlyWhenWiderThanTwiceTheHeight) {
    const SizeCase c = GetParam();
    const auto pixels = MakePicture(c.width, c.height);
    const std::string path = File("s.bmp");
    ASSERT_EQ(Save2BMPFile(pixels.data(), nullptr, path.c_str(), c.width, c.height), 0u);
    EXPECT_EQ(IdentifySize(path), std::to_string(c.width) + " " + std::to_string(c.rows));
}

// Each case checks the strict inequality. 80x40 has 80 not below 80, so it keeps 40 rows. 81x40
// doubles to 80, 3x1 doubles to 2, and 1x1 stays 1.
INSTANTIATE_TEST_SUITE_P(Sizes, BmpStretch,
                         ::testing::Values(SizeCase{80, 40, 40}, SizeCase{81, 40, 80},
                                           SizeCase{1, 1, 1}, SizeCase{3, 1, 2},
                                           SizeCase{352, 288, 288}));

TEST_F(BmpFileTest, BadArgumentsWriteNothing) {
    const auto pixels = MakePicture(8, 8);
    const std::string path = File("bad.bmp");
    struct Case {
        const uint8_t* pixels;
        const char* path;
        int width;
        int height;
    } cases[] = {
        {nullptr, path.c_str(), 8, 8},
        {pixels.data(), nullptr, 8, 8},
        {pixels.data(), path.c_str(), 0, 8},
        {pixels.data(), path.c_str(), 8, 0},
        {pixels.data(), path.c_str(), -8, 8},
        {pixels.data(), path.c_str(), 8, -1},
        {pixels.data(), path.c_str(), 100000, 100000},  // beyond what a BMP file can hold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Save2BMPFile(c.pixels, "cap", c.path, c.width, c.height), 0x80060000u)
            << c.width << "x" << c.height;
        // Every rejection happens before fopen, so no file appears.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(BmpFileTest, UncreatableFileReturnsBuffers) {
    const auto pixels = MakePicture(704, 288);
    // The directory "missing" does not exist, so fopen fails after both buffers have been taken,
    // and TearDown checks they were returned.
    const std::string path = dir_.file("missing/p.bmp");
    EXPECT_EQ(Save2BMPFile(pixels.data(), "a\nb", path.c_str(), 704, 288), 0x8002001Fu);
    EXPECT_FALSE(fs::exists(path));
    // A drive letter with no directory behind it cannot be created either.
    platform::DriveMap::instance().set('Q', "");
    EXPECT_EQ(Save2BMPFile(pixels.data(), nullptr, "q:\\p.bmp", 704, 288), 0x8002001Fu);
}

TEST_F(BmpFileTest, DriveLetterPathsResolve) {
    // The C drive letter is pointed at the temporary directory, then reset to empty after the
    // save.
    platform::DriveMap::instance().set('C', dir_.path());
    const auto pixels = MakePicture(16, 16);
    EXPECT_EQ(Save2BMPFile(pixels.data(), "c", "c:\\pictures.bmp", 16, 16), 0u);
    platform::DriveMap::instance().set('C', "");
    // 16x16 is not stretched, and one caption line adds 20 rows, giving 36.
    EXPECT_EQ(IdentifySize(dir_.file("pictures.bmp")), "16 36");
}

}  // namespace
