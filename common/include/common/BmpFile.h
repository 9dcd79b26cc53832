// Saving a picture as a 24-bit BMP file, with an optional caption band.
#pragma once

#include <cstdint>

// pixels24: height rows of 24-bit pixels in BMP order (bottom row first), each
// row ((width * 24 + 31) / 32) * 4 bytes long. caption: lines separated by '\n',
// drawn in a white band below the picture, 20 rows a line (a line feed in the
// first position opens no line); null or empty for none. The path may
// use a drive letter. Pictures wider than twice their height are stretched to
// twice their height. Returns 0, 0x80060000 for bad arguments, 0x80050001 when
// memory is short, 0x8002001F when the file cannot be created or written.
uint32_t Save2BMPFile(const uint8_t* pixels24, const char* caption, const char* path, int width,
                      int height);
