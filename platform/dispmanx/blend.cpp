#include "dispmanx/blend.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VT_BLEND_X86 1
#endif

namespace vt::dispmanx::blend {
namespace {

// Rounded x / 255 for x <= 255 * 255.
inline uint32_t div255(uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

inline uint32_t channel(uint32_t p, int shift) { return (p >> shift) & 255; }

inline uint32_t scale(uint32_t p, uint32_t m) {
  return (div255(channel(p, 24) * m) << 24) | (div255(channel(p, 16) * m) << 16) | (div255(channel(p, 8) * m) << 8) |
         div255(channel(p, 0) * m);
}

// d * k / 255 + add, per channel (add is premultiplied, so no channel overflows).
inline uint32_t scale_add(uint32_t d, uint32_t k, uint32_t add) { return scale(d, k) + add; }

void over_solid_scalar(uint32_t* d, uint32_t c, int n) {
  const uint32_t k = 255 - (c >> 24);
  for (int i = 0; i < n; ++i) d[i] = scale_add(d[i], k, c);
}

void lerp_scalar(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const uint32_t k = 255u - m;
  for (int i = 0; i < n; ++i) {
    uint32_t out = 0xff000000u;
    for (int sh = 0; sh < 24; sh += 8) out |= div255(channel(s[i], sh) * m + channel(d[i], sh) * k) << sh;
    d[i] = out;
  }
}

void over_scalar(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t src = m == 255 ? s[i] : scale(s[i], m);
    d[i] = scale_add(d[i], 255 - (src >> 24), src);
  }
}

// Tail of a fused row: the same ops, one layer at a time. `offset` is where the tail starts.
void fused_row_scalar(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n, int offset) {
  for (int i = 0; i < n; ++i) d[i] = ground;
  for (int k = 0; k < nops; ++k) {
    const RowOp& op = ops[k];
    const uint32_t* s = op.src ? op.src + offset : nullptr;
    switch (op.kind) {
      case RowOp::OverSolid:
        over_solid_scalar(d, op.colour, n);
        break;
      case RowOp::Copy:
        std::memcpy(d, s, size_t(n) * 4);
        break;
      case RowOp::Lerp:
        lerp_scalar(d, s, op.opacity, n);
        break;
      case RowOp::Over:
        over_scalar(d, s, op.opacity, n);
        break;
    }
  }
  for (int i = 0; i < n; ++i) d[i] &= 0xffffff;
}

#ifdef VT_BLEND_X86

#define VT_AVX2 __attribute__((target("avx2")))

VT_AVX2 inline __m256i div255_16(__m256i x) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)), _mm256_set1_epi16(257));
}

// Alpha word of each pixel copied to its four words.
VT_AVX2 inline __m256i alpha_16(__m256i x) {
  const __m256i pick = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6,
                                        7, 14, 15, 14, 15, 14, 15, 14, 15);
  return _mm256_shuffle_epi8(x, pick);
}

VT_AVX2 void over_solid_avx2(uint32_t* d, uint32_t c, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vc = _mm256_set1_epi32(int(c));
  const __m256i k = _mm256_set1_epi16(short(255 - (c >> 24)));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i lo = div255_16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(dv, zero), k));
    __m256i hi = div255_16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(dv, zero), k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_add_epi8(_mm256_packus_epi16(lo, hi), vc));
  }
  over_solid_scalar(d + i, c, n - i);
}

VT_AVX2 void lerp_avx2(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vm = _mm256_set1_epi16(m);
  const __m256i vk = _mm256_set1_epi16(short(255 - m));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(sv, zero), vm),
                                  _mm256_mullo_epi16(_mm256_unpacklo_epi8(dv, zero), vk));
    __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(sv, zero), vm),
                                  _mm256_mullo_epi16(_mm256_unpackhi_epi8(dv, zero), vk));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(div255_16(lo), div255_16(hi)));
  }
  lerp_scalar(d + i, s + i, m, n - i);
}

VT_AVX2 void over_avx2(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vm = _mm256_set1_epi16(m);
  const __m256i v255 = _mm256_set1_epi16(255);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i slo = _mm256_unpacklo_epi8(sv, zero), shi = _mm256_unpackhi_epi8(sv, zero);
    if (m != 255) {
      slo = div255_16(_mm256_mullo_epi16(slo, vm));
      shi = div255_16(_mm256_mullo_epi16(shi, vm));
    }
    __m256i klo = _mm256_sub_epi16(v255, alpha_16(slo)), khi = _mm256_sub_epi16(v255, alpha_16(shi));
    __m256i lo = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(dv, zero), klo)), slo);
    __m256i hi = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(dv, zero), khi)), shi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(lo, hi));
  }
  over_scalar(d + i, s + i, m, n - i);
}

VT_AVX2 void fused_row_avx2(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i v255 = _mm256_set1_epi16(255);
  const __m256i g = _mm256_set1_epi32(int(ground));
  const __m256i glo = _mm256_unpacklo_epi8(g, zero), ghi = _mm256_unpackhi_epi8(g, zero);
  const __m256i colour_only = _mm256_set1_epi32(0xffffff);
  // Up to the first 32-byte boundary one pixel at a time, so the rest can stream.
  int i = std::min(n, int(((32 - (reinterpret_cast<uintptr_t>(d) & 31)) & 31) / 4));
  const bool aligned = (reinterpret_cast<uintptr_t>(d + i) & 31) == 0;
  if (i > 0) fused_row_scalar(d, ground, ops, nops, i, 0);
  for (; i + 8 <= n; i += 8) {
    __m256i lo = glo, hi = ghi;
    for (int k = 0; k < nops; ++k) {
      const RowOp& op = ops[k];
      switch (op.kind) {
        case RowOp::OverSolid: {
          const __m256i c = _mm256_set1_epi32(int(op.colour));
          const __m256i ka = _mm256_set1_epi16(short(255 - (op.colour >> 24)));
          lo = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(lo, ka)), _mm256_unpacklo_epi8(c, zero));
          hi = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(hi, ka)), _mm256_unpackhi_epi8(c, zero));
          break;
        }
        case RowOp::Copy: {
          const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.src + i));
          lo = _mm256_unpacklo_epi8(sv, zero);
          hi = _mm256_unpackhi_epi8(sv, zero);
          break;
        }
        case RowOp::Lerp: {
          const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.src + i));
          const __m256i vm = _mm256_set1_epi16(op.opacity), vk = _mm256_set1_epi16(short(255 - op.opacity));
          lo = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(sv, zero), vm),
                                          _mm256_mullo_epi16(lo, vk)));
          hi = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(sv, zero), vm),
                                          _mm256_mullo_epi16(hi, vk)));
          break;
        }
        case RowOp::Over: {
          const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.src + i));
          __m256i slo = _mm256_unpacklo_epi8(sv, zero), shi = _mm256_unpackhi_epi8(sv, zero);
          if (op.opacity != 255) {
            const __m256i vm = _mm256_set1_epi16(op.opacity);
            slo = div255_16(_mm256_mullo_epi16(slo, vm));
            shi = div255_16(_mm256_mullo_epi16(shi, vm));
          }
          lo = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(lo, _mm256_sub_epi16(v255, alpha_16(slo)))), slo);
          hi = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(hi, _mm256_sub_epi16(v255, alpha_16(shi)))), shi);
          break;
        }
      }
    }
    const __m256i out = _mm256_and_si256(_mm256_packus_epi16(lo, hi), colour_only);
    if (aligned)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), out);
    else
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), out);
  }
  if (i < n) fused_row_scalar(d + i, ground, ops, nops, n - i, i);
}

#endif

}  // namespace

bool available() {
#ifdef VT_BLEND_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

void fill(uint32_t* d, uint32_t c, int n) {
  for (int i = 0; i < n; ++i) d[i] = c;
}

void over_solid(uint32_t* d, uint32_t c, int n) {
#ifdef VT_BLEND_X86
  if (available()) return over_solid_avx2(d, c, n);
#endif
  over_solid_scalar(d, c, n);
}

void lerp(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
#ifdef VT_BLEND_X86
  if (available()) return lerp_avx2(d, s, m, n);
#endif
  lerp_scalar(d, s, m, n);
}

void over(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
#ifdef VT_BLEND_X86
  if (available()) return over_avx2(d, s, m, n);
#endif
  over_scalar(d, s, m, n);
}

}  // namespace vt::dispmanx::blend

namespace vt::dispmanx::blend {

void fused_row(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n) {
#ifdef VT_BLEND_X86
  if (available()) return fused_row_avx2(d, ground, ops, nops, n);
#endif
  fused_row_scalar(d, ground, ops, nops, n, 0);
}

void finish() {
#ifdef VT_BLEND_X86
  if (available()) _mm_sfence();
#endif
}

}  // namespace vt::dispmanx::blend
