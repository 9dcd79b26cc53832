// The picture size an H.264 sequence parameter set announces.
#pragma once

#include <cstddef>
#include <cstdint>

// Looks for the first sequence parameter set in an Annex B access unit and
// computes the cropped picture size from it. False when there is none or it
// cannot be read; nothing is read outside data[0, size).
bool ReadH264PictureSize(const uint8_t* data, size_t size, int32_t* width, int32_t* height);
