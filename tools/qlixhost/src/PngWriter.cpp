/*
 * Encodes pixels into an in-memory PNG and can write it out. Encode turns each row into a zero
 * filter byte followed by the red, green and blue taken from bits 16..23, 8..15 and 0..7, so the
 * top byte is ignored. The whole buffer is compressed in one call and framed as signature, IHDR, a
 * single IDAT and IEND. Write turns an empty encoding or any file error into a message in *error.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void PutBig32(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(uint8_t(v >> 24));
    out->push_back(uint8_t(v >> 16));
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}

// Appends length, type, data and CRC; typeAt records where the type starts because the length is
// outside the CRC.
void PutChunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
    PutBig32(out, uint32_t(data.size()));
    const size_t typeAt = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    // The CRC covers the type and the data.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out->data() + typeAt, uInt(4 + data.size()));
    PutBig32(out, uint32_t(crc));
}

}  // namespace

std::vector<uint8_t> CPngWriter::Encode(const uint32_t* pixels, int width, int height, int stride) {
    // stride counts pixels, not bytes, between row starts, and must be at least width.
    if (pixels == nullptr || width < 1 || height < 1 || width > 65535 || height > 65535 || stride < width) return {};
    // Each row: filter type 0, then R G B.
    const size_t rowBytes = size_t(width) * 3 + 1;
    std::vector<uint8_t> raw(rowBytes * size_t(height));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = raw.data() + size_t(y) * rowBytes;
        row[0] = 0;
        const uint32_t* src = pixels + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x) {
            row[1 + x * 3] = uint8_t(src[x] >> 16);
            row[2 + x * 3] = uint8_t(src[x] >> 8);
            row[3 + x * 3] = uint8_t(src[x]);
        }
    }
    // compressBound is the worst case, so compress2 at zlib level 6 fits, and packedSize then
    // shrinks to the bytes produced.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return {};
    packed.resize(packedSize);

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(&header, uint32_t(width));
    PutBig32(&header, uint32_t(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter set 0, no interlace
    PutChunk(&file, "IHDR", header);
    PutChunk(&file, "IDAT", packed);
    PutChunk(&file, "IEND", {});
    return file;
}

bool CPngWriter::Write(const std::string& path, const uint32_t* pixels, int width, int height, int stride,
                       std::string* error) {
    const std::vector<uint8_t> png = Encode(pixels, width, height, stride);
    if (png.empty()) {
        *error = "no picture to write (" + std::to_string(width) + "x" + std::to_string(height) + ")";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose runs even after a short write, and its failure counts too, since buffered bytes can
    // fail only on close.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        *error = path + ": write failed";
        return false;
    }
    return true;
}
