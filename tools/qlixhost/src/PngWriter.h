// PNG files of 32-bit desktop pixels (0x00RRGGBB): 8-bit RGB, no interlace,
// one zlib stream, written with zlib's deflate and CRC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CPngWriter {
public:
    // The whole file in memory; empty for sizes outside 1..65535 or too few pixels.
    static std::vector<uint8_t> Encode(const uint32_t* pixels, int width, int height, int stride);
    // false (with the reason in *error) when the file cannot be written.
    static bool Write(const std::string& path, const uint32_t* pixels, int width, int height, int stride,
                      std::string* error);
};
