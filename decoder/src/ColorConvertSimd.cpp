// SSE2 and AVX2 row kernels. pmulhw gives exactly the high half of the signed
// 16 x 16 product the formula names, so both equal the scalar code bit for
// bit. The AVX2 functions carry a target attribute and are only called when
// the CPU reports AVX2.
#include "ColorConvertKernels.h"

#ifdef QLIX_COLOR_X86

#include <immintrin.h>

#include <cstring>

namespace colorconv::detail {

namespace {

// Marks single functions for AVX2 code generation, so the rest of the file can build for a
// baseline x86 target.
#define QLIX_AVX2 __attribute__((target("avx2")))

// ---- SSE2: 16 pixels per step ----

// B, G, R of 16 pixels as bytes. The chroma terms are worked out once per
// sample and then given to both pixels of the pair.
inline void Bgr16(const uint8_t* y, const uint8_t* u, const uint8_t* v, __m128i* b, __m128i* g, __m128i* r) {
    const __m128i zero = _mm_setzero_si128();
    // 1024 is 128 * 8, so subtracting it after the shift by 3 gives (c - 128) * 8 as in the scalar
    // formula.
    const __m128i k1024 = _mm_set1_epi16(1024);
    // The saturating subtract gives max(y - 16, 0), as the scalar code does.
    const __m128i ys = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), _mm_set1_epi8(16));
    // Eight chroma bytes serve the 16 pixels; they are widened to words before the shift, so no
    // bits are lost.
    const __m128i u8 =
        _mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), 3),
                      k1024);
    const __m128i v8 =
        _mm_sub_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), 3),
                      k1024);
    const __m128i cr = _mm_mulhi_epi16(v8, _mm_set1_epi16(13123));
    // Saturating adds give the same result as plain ones here. The largest luma term, (1912 *
    // 9576) >> 16 = 279, plus the largest chroma terms stays far from the 16-bit limits. So does
    // the most negative chroma term, (-1024 * 16591) >> 16 = -260.
    const __m128i cg =
        _mm_adds_epi16(_mm_mulhi_epi16(u8, _mm_set1_epi16(-3218)), _mm_mulhi_epi16(v8, _mm_set1_epi16(-6686)));
    const __m128i cb = _mm_mulhi_epi16(u8, _mm_set1_epi16(16591));
    __m128i bw[2];
    __m128i gw[2];
    __m128i rw[2];
    for (int h = 0; h < 2; ++h) {
        // h = 0 takes pixels 0-7 and h = 1 pixels 8-15.
        const __m128i y8 = _mm_slli_epi16(h == 0 ? _mm_unpacklo_epi8(ys, zero) : _mm_unpackhi_epi8(ys, zero), 3);
        const __m128i yt = _mm_mulhi_epi16(y8, _mm_set1_epi16(9576));
        // Unpacking a chroma vector with itself repeats each word twice, so chroma sample n lines
        // up with pixels 2n and 2n + 1. packus then clamps to 0..255 as Clamp does.
        rw[h] = _mm_adds_epi16(yt, h == 0 ? _mm_unpacklo_epi16(cr, cr) : _mm_unpackhi_epi16(cr, cr));
        gw[h] = _mm_adds_epi16(yt, h == 0 ? _mm_unpacklo_epi16(cg, cg) : _mm_unpackhi_epi16(cg, cg));
        bw[h] = _mm_adds_epi16(yt, h == 0 ? _mm_unpacklo_epi16(cb, cb) : _mm_unpackhi_epi16(cb, cb));
    }
    *b = _mm_packus_epi16(bw[0], bw[1]);
    *g = _mm_packus_epi16(gw[0], gw[1]);
    *r = _mm_packus_epi16(rw[0], rw[1]);
}

// Four B, G, R, 0 vectors of 4 pixels each, in pixel order.
inline void Bgrx16(const uint8_t* y, const uint8_t* u, const uint8_t* v, __m128i out[4]) {
    __m128i b;
    __m128i g;
    __m128i r;
    Bgr16(y, u, v, &b, &g, &r);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bgLo = _mm_unpacklo_epi8(b, g);
    const __m128i bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i r0Lo = _mm_unpacklo_epi8(r, zero);
    const __m128i r0Hi = _mm_unpackhi_epi8(r, zero);
    // bgLo holds B, G byte pairs and r0Lo holds R, 0 pairs. Interleaving them as words yields B,
    // G, R, 0 per pixel, from out[0] with pixels 0-3 up to out[3] with pixels 12-15.
    out[0] = _mm_unpacklo_epi16(bgLo, r0Lo);
    out[1] = _mm_unpackhi_epi16(bgLo, r0Lo);
    out[2] = _mm_unpacklo_epi16(bgHi, r0Hi);
    out[3] = _mm_unpackhi_epi16(bgHi, r0Hi);
}

// Drops the fourth byte of each of the 4 pixels: 12 bytes at the start of the result.
inline __m128i Compact12(__m128i x) {
    // Within each 8-byte half, keeps the first pixel's three bytes and shifts the second pixel's
    // three down beside them, leaving 6 bytes and two zero bytes.
    const __m128i lo = _mm_and_si128(x, _mm_set1_epi64x(0x0000000000FFFFFFll));
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 8), _mm_set1_epi64x(0x0000FFFFFF000000ll));
    const __m128i c = _mm_or_si128(lo, hi);              // 6 bytes in each half
    const __m128i upper = _mm_srli_si128(c, 8);          // second half moved down
    // The low half plus the upper half's first two bytes fill bytes 0-7. The upper half's
    // remaining 4 bytes go to bytes 8-11, and bytes 12-15 end up zero.
    const __m128i first8 = _mm_or_si128(_mm_move_epi64(c), _mm_slli_epi64(upper, 48));
    return _mm_or_si128(first8, _mm_slli_si128(_mm_srli_epi64(upper, 16), 8));
}

inline void Store12(uint8_t* dst, __m128i x) {
    // Writes exactly 12 bytes, in two stores, so the last group of a row never touches bytes past
    // 3 * width.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), x);
    const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(x, 8));
    std::memcpy(dst + 8, &last, 4);
}

int Rgb32Sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    // Only whole groups of 16; each reads 16 luma bytes and 8 of each chroma and writes 64 bytes.
    // The returned x is where the scalar code resumes.
    for (; x + 16 <= width; x += 16) {
        __m128i px[4];
        Bgrx16(y + x, u + x / 2, v + x / 2, px);
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16 * k), px[k]);
        }
    }
    return x;
}

int Rgb24Sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i px[4];
        Bgrx16(y + x, u + x / 2, v + x / 2, px);
        for (int k = 0; k < 4; ++k) {
            // Each quarter of 4 pixels takes 12 bytes, 48 per group.
            Store12(dst + 3 * x + 12 * k, Compact12(px[k]));
        }
    }
    return x;
}

int Yuy2Sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        // Interleaves U and V into U0 V0 U1 V1 and so on. Interleaving luma with that gives Y0 U0
        // Y1 V0 per pair, 8 pixels per 16-byte store.
        const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), _mm_unpacklo_epi8(yy, uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), _mm_unpackhi_epi8(yy, uv));
    }
    return x;
}

// ---- AVX2: 32 pixels per step ----

// Four B, G, R, 0 vectors of 8 pixels each, in pixel order.
QLIX_AVX2 inline void Bgrx32(const uint8_t* y, const uint8_t* u, const uint8_t* v, __m256i out[4]) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i k1024 = _mm256_set1_epi16(1024);
    // Chroma: 16 samples, lane 0 samples 0-7, lane 1 samples 8-15.
    const __m256i u8 = _mm256_sub_epi16(
        _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), 3), k1024);
    const __m256i v8 = _mm256_sub_epi16(
        _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), 3), k1024);
    // The same fixed-point chroma terms as in Bgr16, for 16 samples at once.
    const __m256i cr = _mm256_mulhi_epi16(v8, _mm256_set1_epi16(13123));
    const __m256i cg = _mm256_adds_epi16(_mm256_mulhi_epi16(u8, _mm256_set1_epi16(-3218)),
                                         _mm256_mulhi_epi16(v8, _mm256_set1_epi16(-6686)));
    const __m256i cb = _mm256_mulhi_epi16(u8, _mm256_set1_epi16(16591));
    // Luma words in the same lane order as the doubled chroma:
    // lo = pixels 0-7 | 16-23, hi = pixels 8-15 | 24-31.
    const __m256i ys = _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), _mm256_set1_epi8(16));
    const __m256i ytLo = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(ys, zero), 3), _mm256_set1_epi16(9576));
    const __m256i ytHi = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(ys, zero), 3), _mm256_set1_epi16(9576));
    // Per-lane unpacks put chroma words 0-3 and 8-11, doubled, into the lo sums and words 4-7 and
    // 12-15 into the hi sums, matching the luma lanes. packus, also per lane, leaves lane 0 with
    // pixels 0-15 and lane 1 with 16-31.
    const __m256i b = _mm256_packus_epi16(_mm256_adds_epi16(ytLo, _mm256_unpacklo_epi16(cb, cb)),
                                          _mm256_adds_epi16(ytHi, _mm256_unpackhi_epi16(cb, cb)));
    const __m256i g = _mm256_packus_epi16(_mm256_adds_epi16(ytLo, _mm256_unpacklo_epi16(cg, cg)),
                                          _mm256_adds_epi16(ytHi, _mm256_unpackhi_epi16(cg, cg)));
    const __m256i r = _mm256_packus_epi16(_mm256_adds_epi16(ytLo, _mm256_unpacklo_epi16(cr, cr)),
                                          _mm256_adds_epi16(ytHi, _mm256_unpackhi_epi16(cr, cr)));
    // b, g, r: bytes of pixels 0-15 | 16-31.
    const __m256i bgLo = _mm256_unpacklo_epi8(b, g);  // pixels 0-7 | 16-23
    const __m256i bgHi = _mm256_unpackhi_epi8(b, g);  // pixels 8-15 | 24-31
    const __m256i r0Lo = _mm256_unpacklo_epi8(r, zero);
    const __m256i r0Hi = _mm256_unpackhi_epi8(r, zero);
    const __m256i q0 = _mm256_unpacklo_epi16(bgLo, r0Lo);  // 0-3 | 16-19
    const __m256i q1 = _mm256_unpackhi_epi16(bgLo, r0Lo);  // 4-7 | 20-23
    const __m256i q2 = _mm256_unpacklo_epi16(bgHi, r0Hi);  // 8-11 | 24-27
    const __m256i q3 = _mm256_unpackhi_epi16(bgHi, r0Hi);  // 12-15 | 28-31
    // Selector 0x20 joins both low lanes and 0x31 both high lanes, which restores pixel order:
    // out[0] pixels 0-7, out[1] 8-15, out[2] 16-23, out[3] 24-31.
    out[0] = _mm256_permute2x128_si256(q0, q1, 0x20);
    out[1] = _mm256_permute2x128_si256(q2, q3, 0x20);
    out[2] = _mm256_permute2x128_si256(q0, q1, 0x31);
    out[3] = _mm256_permute2x128_si256(q2, q3, 0x31);
}

// Per lane: the 4 pixels' first three bytes in the lane's first 12 bytes.
QLIX_AVX2 inline __m256i Compact12x2(__m256i x) {
    const __m256i lo = _mm256_and_si256(x, _mm256_set1_epi64x(0x0000000000FFFFFFll));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 8), _mm256_set1_epi64x(0x0000FFFFFF000000ll));
    const __m256i c = _mm256_or_si256(lo, hi);
    const __m256i upper = _mm256_srli_si256(c, 8);
    // AVX2 byte shifts act within each 128-bit lane, so this is Compact12 on both lanes. The mask
    // keeps each lane's low 8 bytes, doing per lane what _mm_move_epi64 does.
    const __m256i lowHalf = _mm256_and_si256(c, _mm256_set_epi64x(0, -1, 0, -1));
    const __m256i first8 = _mm256_or_si256(lowHalf, _mm256_slli_epi64(upper, 48));
    return _mm256_or_si256(first8, _mm256_slli_si256(_mm256_srli_epi64(upper, 16), 8));
}

QLIX_AVX2 int Rgb32Avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    // Each group of 32 pixels reads 32 luma bytes and 16 of each chroma and writes 128 bytes.
    for (; x + 32 <= width; x += 32) {
        __m256i px[4];
        Bgrx32(y + x, u + x / 2, v + x / 2, px);
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x + 32 * k), px[k]);
        }
    }
    return x;
}

QLIX_AVX2 int Rgb24Avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i px[4];
        Bgrx32(y + x, u + x / 2, v + x / 2, px);
        for (int k = 0; k < 4; ++k) {
            const __m256i c = Compact12x2(px[k]);
            // Each lane of the compacted vector carries 4 pixels in 12 bytes, so a vector of 8
            // pixels fills 24 bytes.
            Store12(dst + 3 * x + 24 * k, _mm256_castsi256_si128(c));
            Store12(dst + 3 * x + 24 * k + 12, _mm256_extracti128_si256(c, 1));
        }
    }
    return x;
}

QLIX_AVX2 int Yuy2Avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        const __m128i ub = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
        // Lane 0: pairs 0-7, lane 1: pairs 8-15, matching the lanes of the luma.
        const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi8(ub, vb), _mm_unpacklo_epi8(ub, vb));
        const __m256i lo = _mm256_unpacklo_epi8(yy, uv);  // pixels 0-7 | 16-23
        const __m256i hi = _mm256_unpackhi_epi8(yy, uv);  // pixels 8-15 | 24-31
        // lo and hi are split across lanes like the RGB vectors; the two permutes restore pixel
        // order, 64 bytes per group.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * x + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}

}  // namespace

// Entries follow the field order rgb32, rgb24, yuy2, from which ConvertRows picks one by member
// pointer.
const Kernels kSse2Kernels = {Rgb32Sse2, Rgb24Sse2, Yuy2Sse2};
const Kernels kAvx2Kernels = {Rgb32Avx2, Rgb24Avx2, Yuy2Avx2};

}  // namespace colorconv::detail

#endif
