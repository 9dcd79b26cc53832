// Row kernels of the colour conversions. Each SIMD kernel converts the
// leading pixels of one row in whole groups (16 for SSE2, 32 for AVX2), never
// reading or writing past the row, and returns how many it did; the scalar
// code finishes the row.
#pragma once

#include <cstdint>

namespace colorconv::detail {

// y, u, v: the row's luma and its chroma row; pixel x uses u[x / 2] and v[x / 2].
using RowKernel = int (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);

struct Kernels {
    RowKernel rgb32;
    RowKernel rgb24;
    RowKernel yuy2;
};

#if defined(__x86_64__) || defined(__i386__)
#define QLIX_COLOR_X86 1
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
#endif

}  // namespace colorconv::detail
