/*
 * Implements the two-pass bilinear scaler. MakeTaps turns each destination column and row into a
 * first source index and a pair of weights in 1/256, and Configure rebuilds those tables only when
 * a size changes. Scale clips the part to the destination and copies rows when the sizes match.
 * Otherwise a cost estimate picks the order: either scale source rows across through a two-entry
 * row cache and then blend them down, or blend two source rows into blended_ and scale that
 * across. BlendRows and Across do the SSE2 work, with scalar tails for leftover pixels.
 */
#include "BilinearScaler.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platform {
namespace {

// a * (256 - w) + b * w, per 8-bit channel, rounded; w in 0..256. Every
// product fits 16 bits unsigned (255 * 256 + 128 < 65536), so nothing wraps.
inline __m128i Blend16(__m128i a16, __m128i b16, __m128i wa, __m128i wb) {
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a16, wa), _mm_mullo_epi16(b16, wb));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
}

// Scalar tail for one pixel: its four bytes are widened to 16-bit lanes, blended and packed back.
// The result is at most (255 * 256 + 128) >> 8 = 255, so the saturating pack never clips.
inline Pixel BlendOne(Pixel a, Pixel b, uint32_t w) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = Blend16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(a)), zero),
                              _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(b)), zero),
                              _mm_set1_epi16(int16_t(256 - w)), _mm_set1_epi16(int16_t(w)));
    return Pixel(_mm_cvtsi128_si32(_mm_packus_epi16(r, r)));
}

// out[i] = blend of a[i] and b[i] with weight w (0..256) for b.
void BlendRows(const Pixel* a, const Pixel* b, int n, uint32_t w, Pixel* out, Pixel mask) {
    int i = 0;
    // Weights 0 and 256 select one row whole, which skips the arithmetic; MakeTaps produces 256
    // past the last source centre.
    if (w == 0 || w == 256) {
        const Pixel* s = w == 0 ? a : b;
        for (; i < n; ++i) out[i] = s[i] & mask;
        return;
    }
    const __m128i wb = _mm_set1_epi16(int16_t(w));
    const __m128i wa = _mm_set1_epi16(int16_t(256 - w));
    const __m128i zero = _mm_setzero_si128();
    const __m128i m = _mm_set1_epi32(int32_t(mask));
    // Four pixels per step: the 16 bytes are split into low and high halves of eight 16-bit lanes,
    // blended and packed again.
    for (; i + 4 <= n; i += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i lo = Blend16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero), wa, wb);
        const __m128i hi = Blend16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero), wa, wb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(_mm_packus_epi16(lo, hi), m));
    }
    for (; i < n; ++i) out[i] = BlendOne(a[i], b[i], w) & mask;
}

// out[x] = in[first - base] and the pixel after it, blended by the tap of
// column x (in starts at source column base). A source one pixel wide has no
// second sample: that pixel is repeated.
void Across(const Pixel* in, int base, int sourceWidth, const BilinearScaler::Tap* taps, int n, Pixel* out,
            Pixel mask) {
    int x = 0;
    // With fewer than two source columns, MakeTaps sets every first to 0, and in[1] would not
    // exist.
    if (sourceWidth < 2) {
        for (; x < n; ++x) out[x] = in[0] & mask;
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i m = _mm_set1_epi32(int32_t(mask));
    for (; x + 2 <= n; x += 2) {
        const BilinearScaler::Tap& t0 = taps[x];
        const BilinearScaler::Tap& t1 = taps[x + 1];
        // Two neighbouring pixels for each output pixel: (a0 b0) low, (a1 b1) high.
        __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + (t0.first - base)));
        // The second pair goes into the high 64 bits through a double load, which only moves the
        // eight bytes.
        p = _mm_castpd_si128(
            _mm_loadh_pd(_mm_castsi128_pd(p), reinterpret_cast<const double*>(in + (t1.first - base))));
        const __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(t0.weight)));
        const __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(p, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(t1.weight)));
        // lo holds a0 * (256 - w0) and b0 * w0 in its halves, and hi holds the same for pixel 1.
        // Adding the low 64-bit halves to the high ones sums each pair, so pixel 0 lands low and
        // pixel 1 high.
        __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
        sum = _mm_srli_epi16(_mm_add_epi16(sum, half), 8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(_mm_packus_epi16(sum, sum), m));
    }
    for (; x < n; ++x) {
        const BilinearScaler::Tap& t = taps[x];
        out[x] = BlendOne(in[t.first - base], in[t.first - base + 1], t.weight[4]) & mask;
    }
}

}  // namespace

void BilinearScaler::MakeTaps(int from, int to, std::vector<Tap>* taps) {
    taps->resize(size_t(to));
    for (int i = 0; i < to; ++i) {
        // Centre of destination pixel i in source pixels, less half a pixel, in 16.16.
        const int64_t pos = ((2 * int64_t(i) + 1) * int64_t(from) * 65536) / (2 * int64_t(to)) - 32768;
        int32_t first = 0;
        uint32_t w = 0;
        // A position before the first centre keeps first 0 and w 0, so the first source pixel is
        // used whole.
        if (pos > 0) {
            first = int32_t(pos >> 16);
            w = uint32_t(pos & 0xFFFF) >> 8;
        }
        if (from < 2) {
            first = 0;
            w = 0;
        } else if (first >= from - 1) {
            first = from - 2;  // past the last centre: all of the last pixel
            w = 256;
        }
        Tap& t = (*taps)[size_t(i)];
        t.first = first;
        for (int k = 0; k < 4; ++k) {
            t.weight[k] = uint16_t(256 - w);
            t.weight[k + 4] = uint16_t(w);
        }
    }
}

void BilinearScaler::Configure(int sw, int sh, int dw, int dh) {
    // Unchanged sizes keep the tables, so calling this before every blit costs little.
    if (sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_) return;
    sw_ = sw;
    sh_ = sh;
    dw_ = dw;
    dh_ = dh;
    MakeTaps(sw, dw, &columns_);
    MakeTaps(sh, dh, &rows_);
}

const Pixel* BilinearScaler::AcrossRow(const Pixel* src, int srcStride, int row, const Rect& part) {
    const Pixel* in = src + size_t(row) * size_t(srcStride);
    // Same width: the source row already is the across-scaled row, offset to the part's first
    // column.
    if (sw_ == dw_) return in + part.left;  // nothing to do across
    for (Cached& c : cache_) {
        if (c.row == row) {
            c.used = ++uses_;
            return c.pixels.data();
        }
    }
    // The least recently used of the two entries is replaced, cache_[0] on a tie. Entries are
    // keyed by source row alone, so Scale clears them each call.
    Cached& c = cache_[0].used <= cache_[1].used ? cache_[0] : cache_[1];
    c.row = row;
    c.used = ++uses_;
    c.pixels.resize(size_t(part.width()));
    // in starts at source column 0, so base is 0. No mask is applied here, because the mask is
    // applied after the vertical blend.
    Across(in, 0, sw_, columns_.data() + part.left, part.width(), c.pixels.data(), 0xFFFFFFFF);
    return c.pixels.data();
}

void BilinearScaler::Scale(const Pixel* src, int srcStride, const Rect& part, Pixel* out, int outStride,
                           Pixel mask) {
    // The part is clipped to the destination, and origin is the pixel of out that corresponds to
    // the clipped top-left corner.
    const Rect r = part.intersect(Rect{0, 0, dw_, dh_});
    if (r.empty() || src == nullptr) return;
    Pixel* const origin = out + (r.top - part.top) * std::ptrdiff_t(outStride) + (r.left - part.left);
    const int w = r.width();
    if (sw_ == dw_ && sh_ == dh_) {
        // Same size: every tap lands on a source pixel, so the rows are copies.
        for (int y = r.top; y < r.bottom; ++y) {
            const Pixel* in = src + size_t(y) * size_t(srcStride) + r.left;
            Pixel* row = origin + size_t(y - r.top) * size_t(outStride);
            if (mask == 0xFFFFFFFF) {
                std::memcpy(row, in, size_t(w) * sizeof(Pixel));
            } else {
                for (int x = 0; x < w; ++x) row[x] = in[x] & mask;
            }
        }
        return;
    }
    // The source columns the part reads.
    const int c0 = columns_[size_t(r.left)].first;
    const int c1 = std::min(sw_, columns_[size_t(r.right - 1)].first + 2);
    // Source rows read: at most two per destination row, or about sh/dh of them plus two for the
    // edges.
    const int64_t sourceRows = std::min<int64_t>(2 * int64_t(r.height()), int64_t(sh_) * r.height() / dh_ + 2);
    // Scaling across costs about four times a blend; count both orders.
    const int64_t acrossFirst = (sw_ == dw_ ? 0 : 4 * sourceRows * w) + int64_t(r.height()) * w;
    const int64_t blendFirst = int64_t(r.height()) * (c1 - c0) + 4 * int64_t(r.height()) * w;

    if (sw_ == dw_ || acrossFirst <= blendFirst) {
        for (Cached& c : cache_) c.row = -1;  // rows kept from an earlier call belong to another picture
        for (int y = r.top; y < r.bottom; ++y) {
            const Tap& t = rows_[size_t(y)];
            const uint32_t wy = t.weight[4];
            // A weight of 256 needs only the second row and 0 only the first, so the unused row is
            // never scaled. When a stays null, b stands in for it.
            const Pixel* a = wy == 256 ? nullptr : AcrossRow(src, srcStride, t.first, r);
            const Pixel* b = wy == 0 ? a : AcrossRow(src, srcStride, t.first + 1, r);
            BlendRows(a != nullptr ? a : b, b, w, wy, origin + size_t(y - r.top) * size_t(outStride), mask);
        }
        return;
    }
    // blended_ covers source columns c0 up to c1, so Across gets base c0 to index it with the same
    // column taps.
    blended_.resize(size_t(c1 - c0));
    for (int y = r.top; y < r.bottom; ++y) {
        const Tap& t = rows_[size_t(y)];
        const uint32_t wy = t.weight[4];
        const Pixel* a = src + size_t(t.first) * size_t(srcStride) + c0;
        // A source one row high has no second row; the weight is forced to 0 so that only a is
        // read.
        const Pixel* b = sh_ < 2 ? a : a + srcStride;
        BlendRows(a, b, c1 - c0, sh_ < 2 ? 0 : wy, blended_.data(), 0xFFFFFFFF);
        Across(blended_.data(), c0, sw_, columns_.data() + r.left, w,
               origin + size_t(y - r.top) * size_t(outStride), mask);
    }
}

}  // namespace platform
