/*
 * Writes a picture as an uncompressed 24-bit BMP: a 14-byte file header, a 40-byte info header,
 * then the caption band rows, then the picture rows. Because BMP rows run bottom-up, the band
 * written first ends up below the picture. A wide picture is first doubled in height into a
 * block-pool buffer, and the caption is drawn into a second one. Both buffers go back to the pool
 * on every path after they are taken.
 */
#include "common/BmpFile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "blockpool.h"
#include "platform/Drives.h"
#include "platform/Surface.h"

namespace {

constexpr const char* kOrigin = "..\\common\\tools\\pict\\tools.io";
constexpr const char* kFunction = "Save2BMPFile";

constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kCannotCreate = 0x8002001Fu;

constexpr int kCaptionLineRows = 20;
constexpr int kHeaderBytes = 14 + 40;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// Counts line feeds after the first character. For example, "a\nb" gives 2 lines (40 rows), "a\n"
// also gives 2, and "\nab" gives 1.
int CaptionLines(const char* caption) {
    if (caption == nullptr || caption[0] == '\0') {
        return 0;
    }
    // A line feed in the very first position does not open a line of its own.
    int lines = 1;
    for (const char* p = caption + 1; *p != '\0'; ++p) {
        if (*p == '\n') {
            ++lines;
        }
    }
    return lines;
}

// Draws the caption black on white and stores it as 24-bit rows, bottom row first.
void RenderCaption(const char* caption, int width, int rows, size_t stride, uint8_t* out) {
    // The band starts all white. Lines are drawn with a 14-pixel font, 10 pixels from the left
    // edge and 20 rows apart, from y = 0 downward.
    platform::Bitmap bitmap(width, rows, platform::RGB(255, 255, 255));
    platform::SurfaceView view = bitmap.view();
    platform::FontSpec font;
    font.face = "Arial";
    font.pixelHeight = 14;

    int y = 0;
    const char* line = caption;
    // A leading line feed opens no line of the band (CaptionLines), so drawing it
    // as an empty first line would push the last line out of the band.
    if (*line == '\n') {
        ++line;
    }
    for (;;) {
        const char* end = std::strchr(line, '\n');
        std::string text = end ? std::string(line, size_t(end - line)) : std::string(line);
        platform::DrawText(view, 10, y, text, font, platform::RGB(0, 0, 0));
        if (end == nullptr) {
            break;
        }
        line = end + 1;
        y += kCaptionLineRows;
    }

    // The surface is top-down while the output is bottom-up, so output row r takes surface row
    // rows-1-r. Pixels are stored blue, green, red, and the stride padding is zeroed by the
    // memset.
    for (int r = 0; r < rows; ++r) {
        uint8_t* dst = out + size_t(r) * stride;
        std::memset(dst, 0, stride);
        const int srcRow = rows - 1 - r;
        for (int x = 0; x < width; ++x) {
            platform::Pixel p = bitmap.at(x, srcRow);
            dst[3 * x] = platform::BlueOf(p);
            dst[3 * x + 1] = platform::GreenOf(p);
            dst[3 * x + 2] = platform::RedOf(p);
        }
    }
}

bool WriteAll(std::FILE* f, const void* data, size_t size) {
    // A zero size counts as written, so the empty caption buffer, which is null when there is no
    // caption, is never passed to fwrite.
    return size == 0 || std::fwrite(data, 1, size, f) == size;
}

}  // namespace

uint32_t Save2BMPFile(const uint8_t* pixels24, const char* caption, const char* path, int width,
                      int height) {
    if (pixels24 == nullptr || path == nullptr || width <= 0 || height <= 0) {
        return kBadParameter;
    }
    // Each row is padded to a multiple of 4 bytes. For example, width 101 gives (2424 + 31) / 32 =
    // 76 words, which is 304 bytes, with one byte of padding.
    const int64_t stride = ((int64_t(width) * 24 + 31) / 32) * 4;
    const int64_t captionRows = int64_t(CaptionLines(caption)) * kCaptionLineRows;
    // Stretching happens only when the width exceeds twice the height. With 704x288, 576 < 704, so
    // the picture becomes 576 rows. With 352x288 there is no stretch.
    const bool stretch = 2 * int64_t(height) < width;
    const int64_t pictureRows = stretch ? 2 * int64_t(height) : height;
    const int64_t totalRows = pictureRows + captionRows;
    // Every size below, the file size included, must fit the 32-bit fields.
    if (totalRows * stride + kHeaderBytes > INT32_MAX) {
        return kBadParameter;
    }

    const uint8_t* picture = pixels24;
    uint8_t* stretched = nullptr;
    if (stretch) {
        stretched = static_cast<uint8_t*>(
            BKP_CreateMem(int32_t(stride * pictureRows), kOrigin, kFunction, 83, 0));
        if (stretched == nullptr) {
            return kNoMemory;
        }
        // Even rows are the input rows, odd rows the average of their neighbours.
        for (int64_t k = 0; k < height; ++k) {
            const uint8_t* a = pixels24 + k * stride;
            uint8_t* even = stretched + 2 * k * stride;
            uint8_t* odd = even + stride;
            std::memcpy(even, a, size_t(stride));
            if (k + 1 < height) {
                const uint8_t* b = a + stride;
                for (int64_t j = 0; j < stride; ++j) {
                    odd[j] = uint8_t((unsigned(a[j]) + unsigned(b[j])) / 2);
                }
            } else {
                std::memcpy(odd, a, size_t(stride));
            }
        }
        picture = stretched;
    }

    uint8_t info[40] = {};
    Put32(info, 40);
    Put32(info + 4, uint32_t(width));
    // The height is positive, which marks the rows as bottom-up. Compression and image size are
    // left at zero, meaning uncompressed RGB.
    Put32(info + 8, uint32_t(totalRows));
    Put16(info + 12, 1);
    Put16(info + 14, 24);

    uint8_t* captionBuf = nullptr;
    if (captionRows > 0) {
        captionBuf = static_cast<uint8_t*>(
            BKP_CreateMem(int32_t(stride * captionRows), kOrigin, kFunction, 127, 0));
        if (captionBuf == nullptr) {
            if (stretched != nullptr) {
                BKP_DeleteMem(stretched, kOrigin, kFunction, 132);
            }
            return kNoMemory;
        }
        RenderCaption(caption, width, int(captionRows), size_t(stride), captionBuf);
    }

    uint8_t fileHeader[14] = {'B', 'M'};
    // The file size is the header bytes plus every row. For example, 704x288 with no caption gives
    // 576 * 2112 + 54.
    Put32(fileHeader + 2, uint32_t(totalRows * stride + kHeaderBytes));
    Put32(fileHeader + 10, kHeaderBytes);

    uint32_t result = kCannotCreate;
    const std::string resolved = platform::ResolvePath(path);
    // An empty resolved path opens nothing, so the result stays kCannotCreate. The buffers are
    // still freed below.
    std::FILE* f = resolved.empty() ? nullptr : std::fopen(resolved.c_str(), "wb");
    if (f != nullptr) {
        bool ok = WriteAll(f, fileHeader, sizeof fileHeader) && WriteAll(f, info, sizeof info) &&
                  WriteAll(f, captionBuf, size_t(stride * captionRows)) &&
                  WriteAll(f, picture, size_t(stride * pictureRows));
        // A failing fclose can mean buffered data never reached the file, so it fails the result
        // too.
        if (std::fclose(f) != 0) {
            ok = false;
        }
        // A short write leaves a broken picture; say so rather than report success.
        result = ok ? 0 : kCannotCreate;
    }

    if (captionBuf != nullptr) {
        BKP_DeleteMem(captionBuf, kOrigin, kFunction, 212);
    }
    if (stretched != nullptr) {
        BKP_DeleteMem(stretched, kOrigin, kFunction, 216);
    }
    return result;
}
