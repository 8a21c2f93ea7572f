/*
 * Blends rows of premultiplied 32-bit pixels, with a scalar version of each operation and, on x86,
 * AVX2 versions that take eight pixels at a time. The public functions at the end ask available()
 * and pick one of the two; the AVX2 loops hand the pixels left over at the end of a row to the
 * scalar code. fused_row runs a whole list of layers over one row, keeping intermediate results in
 * wide registers, with shortcuts for three common layer stacks. Apart from under_top, both
 * versions round alike, so body and tail of a row match.
 */
#include "dispmanx/blend.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards the intrinsics, the AVX2 kernels and the run-time check together; on other processors
// only the scalar code is built and available() returns false.
#define VT_BLEND_X86 1
#endif

namespace vt::dispmanx::blend {
namespace {

// Rounded x / 255 for x <= 255 * 255.
inline uint32_t div255(uint32_t x) {
  // Adding 128 rounds to nearest, and adding x >> 8 turns the division by 256 into one by 255. For
  // 200 * 127 = 25400: 25528 + 99 = 25627, and 25627 >> 8 = 100 (99.6 rounded).
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// Shift 24 picks alpha, 16 red, 8 green and 0 blue.
inline uint32_t channel(uint32_t p, int shift) { return (p >> shift) & 255; }

// Alpha is scaled with the colours, so a premultiplied pixel stays premultiplied: no colour can
// round to more than its alpha.
inline uint32_t scale(uint32_t p, uint32_t m) {
  return (div255(channel(p, 24) * m) << 24) | (div255(channel(p, 16) * m) << 16) | (div255(channel(p, 8) * m) << 8) |
         div255(channel(p, 0) * m);
}

// d * k / 255 + add, per channel (add is premultiplied, so no channel overflows).
inline uint32_t scale_add(uint32_t d, uint32_t k, uint32_t add) { return scale(d, k) + add; }

// A colour of alpha 128 and red 64 over opaque white gives k = 127, so red becomes 127 + 64 = 191
// and alpha 127 + 128 = 255. The plain 32-bit add carries nothing between channels as long as no
// channel of c exceeds its alpha.
void over_solid_scalar(uint32_t* d, uint32_t c, int n) {
  const uint32_t k = 255 - (c >> 24);
  for (int i = 0; i < n; ++i) d[i] = scale_add(d[i], k, c);
}

// Opaque sources are read with alpha 255, whatever their padding byte holds.
void copy_opaque_scalar(uint32_t* d, const uint32_t* s, int n) {
  for (int i = 0; i < n; ++i) d[i] = s[i] | 0xff000000u;
}

// The weights m and 255 - m sum to 255, so the sum of both products stays within div255's range
// and is rounded just once. With m = 64, 200 over 100 gives 12800 + 19100 = 31900, which is 125.
void lerp_scalar(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const uint32_t k = 255u - m;
  for (int i = 0; i < n; ++i) {
    const uint32_t src = s[i] | 0xff000000u;
    uint32_t out = 0;
    for (int sh = 0; sh < 32; sh += 8) out |= div255(channel(src, sh) * m + channel(d[i], sh) * k) << sh;
    d[i] = out;
  }
}

void over_scalar(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  for (int i = 0; i < n; ++i) {
    // The opacity is applied first, so that the weight of d below follows from the scaled alpha:
    // an opaque pixel at m = 128 gets alpha 128 and leaves d a weight of 127.
    const uint32_t src = m == 255 ? s[i] : scale(s[i], m);
    d[i] = scale_add(d[i], 255 - (src >> 24), src);
  }
}

// Head or tail of a fused row: the same ops, one layer at a time. `offset` is where it starts.
void fused_row_scalar(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n, int offset, uint32_t keep) {
  for (int i = 0; i < n; ++i) d[i] = ground;
  for (int k = 0; k < nops; ++k) {
    const RowOp& op = ops[k];
    // d already points at the first pixel to write, while op.src points at the start of the
    // layer's row, hence the offset here only. OverSolid needs no source, so a null one stays
    // null.
    const uint32_t* s = op.src ? op.src + offset : nullptr;
    switch (op.kind) {
      case RowOp::OverSolid: over_solid_scalar(d, op.colour, n); break;
      case RowOp::Copy: copy_opaque_scalar(d, s, n); break;
      case RowOp::Lerp: lerp_scalar(d, s, op.opacity, n); break;
      case RowOp::Over: over_scalar(d, s, op.opacity, n); break;
    }
  }
  // The mask comes after the last op, because the ops write the alpha byte too; Copy, for one,
  // sets it to 255.
  for (int i = 0; i < n; ++i) d[i] &= keep;
}

#ifdef VT_BLEND_X86

// Lets a single function use AVX2 whatever instruction set the rest of the file is built for. Such
// a function may run only after available() has returned true.
#define VT_AVX2 __attribute__((target("avx2")))

// The same rounding as div255 on sixteen words: multiplying by 257 and keeping the high half
// equals (x + (x >> 8)) >> 8. The largest input, 65025 + 128 = 65153, still fits an unsigned word.
VT_AVX2 inline __m256i div255_16(__m256i x) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)), _mm256_set1_epi16(257));
}

// Alpha word of each pixel copied to its four words.
VT_AVX2 inline __m256i alpha_16(__m256i x) {
  // An unpacked pixel is four words with alpha last, at bytes 6 and 7 or 14 and 15. The shuffle
  // works within each 128-bit half, so the pattern is given twice.
  const __m256i pick = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6, 7,
                                        14, 15, 14, 15, 14, 15, 14, 15);
  return _mm256_shuffle_epi8(x, pick);
}

VT_AVX2 void over_solid_avx2(uint32_t* d, uint32_t c, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vc = _mm256_set1_epi32(int(c));
  const __m256i k = _mm256_set1_epi16(short(255 - (c >> 24)));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    // Unpacking works within 128-bit halves: lo gets pixels 0, 1, 4 and 5, hi gets 2, 3, 6 and 7.
    // The pack below works the same way and so restores the order.
    __m256i lo = div255_16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(dv, zero), k));
    __m256i hi = div255_16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(dv, zero), k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_add_epi8(_mm256_packus_epi16(lo, hi), vc));
  }
  // Fewer than eight pixels are left here; a row shorter than eight is done entirely by this call.
  over_solid_scalar(d + i, c, n - i);
}

VT_AVX2 void lerp_avx2(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vm = _mm256_set1_epi16(m);
  const __m256i vk = _mm256_set1_epi16(short(255 - m));
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i sv = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), opaque);
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    // Each product is at most 65025 and the weights sum to 255, so the sum fits an unsigned 16-bit
    // word before the one division.
    __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(sv, zero), vm),
                                  _mm256_mullo_epi16(_mm256_unpacklo_epi8(dv, zero), vk));
    __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(sv, zero), vm),
                                  _mm256_mullo_epi16(_mm256_unpackhi_epi8(dv, zero), vk));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(div255_16(lo), div255_16(hi)));
  }
  lerp_scalar(d + i, s + i, m, n - i);
}

// d = s + d * (255 - alpha(s)) on unpacked words.
VT_AVX2 inline __m256i over_16(__m256i d, __m256i s) {
  // With s premultiplied, the scaled d is at most 255 - alpha(s), so each word of the sum stays
  // within 255 and packs back without loss.
  return _mm256_add_epi16(div255_16(_mm256_mullo_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(255), alpha_16(s)))), s);
}

// kScaled is settled at compile time, which keeps the opacity test out of the loop. The false
// version ignores m in its vector part but passes it on to the scalar tail, so it must be called
// with m = 255.
template <bool kScaled>
VT_AVX2 void over_avx2_loop(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i vm = _mm256_set1_epi16(m);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i slo = _mm256_unpacklo_epi8(sv, zero), shi = _mm256_unpackhi_epi8(sv, zero);
    if constexpr (kScaled) {
      slo = div255_16(_mm256_mullo_epi16(slo, vm));
      shi = div255_16(_mm256_mullo_epi16(shi, vm));
    }
    __m256i lo = over_16(_mm256_unpacklo_epi8(dv, zero), slo);
    __m256i hi = over_16(_mm256_unpackhi_epi8(dv, zero), shi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(lo, hi));
  }
  over_scalar(d + i, s + i, m, n - i);
}

// Scaling by 255 gives every channel back unchanged, so leaving the multiply out at full opacity
// does not alter the result.
VT_AVX2 void over_avx2(uint32_t* d, const uint32_t* s, uint8_t m, int n) {
  if (m == 255)
    over_avx2_loop<false>(d, s, m, n);
  else
    over_avx2_loop<true>(d, s, m, n);
}

// A row that is one opaque layer: copied, with the top byte set as the output wants it.
VT_AVX2 void copy_row_avx2(uint32_t* d, const uint32_t* s, int n, uint32_t keep) {
  // With a full mask, 0x12345678 becomes 0xff345678; with 0x00ffffff it becomes 0x00345678. Either
  // way the source's padding byte does not get through.
  const uint32_t set = keep == 0xffffffffu ? 0xff000000u : 0;
  const __m256i keep_bits = _mm256_set1_epi32(int(keep)), set_bits = _mm256_set1_epi32(int(set));
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_or_si256(_mm256_and_si256(v, keep_bits), set_bits));
  }
  for (; i < n; ++i) d[i] = (s[i] & keep) | set;
}

// d = t + p * (255 - alpha(t)) / 255 for a packed group of eight: an opaque picture group under a
// pre-composed group `t`. Channels stay packed: x * k / 255 is taken as the high byte of
// (x << 8) * (k * 257) >> 16, rounded (at most one level low, in 24 of the 65536 products, and
// never above k, so the premultiplied top adds without overflow). One multiply per channel.
VT_AVX2 inline __m256i under_top(__m256i p, __m256i t) {
  // Copies the inverted alpha, byte 3 of each pixel, into all four of its bytes; a word made of
  // two equal bytes k has the value k * 257.
  const __m256i pick = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7, 7, 7, 7,
                                        11, 11, 11, 11, 15, 15, 15, 15);
  const __m256i high = _mm256_set1_epi16(short(0xff00)), half = _mm256_set1_epi16(128);
  // (255 - a) * 257 in both words of each pixel.
  const __m256i k = _mm256_shuffle_epi8(_mm256_xor_si256(t, _mm256_set1_epi32(-1)), pick);
  // Blue and red, moved up into the high byte of their words. For x = 200, k = 127 the high half
  // of 51200 * 32639 is 25499; adding 128 and shifting by 8 gives 100.
  const __m256i even = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(p, 8), k), half);
  // Green and alpha sit in the high bytes already, so they are only masked, and their results stay
  // there for the merge below.
  const __m256i odd = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_and_si256(p, high), k), half);
  return _mm256_add_epi8(_mm256_or_si256(_mm256_srli_epi16(even, 8), _mm256_and_si256(odd, high)), t);
}

// A row that is an opaque picture under one layer at full opacity (a clip under its pre-composed
// overlays), in registers throughout.
// Where the top's chunk is clear (see RowOp::clear) the picture is copied and the top not read.
VT_AVX2 void copy_over_row_avx2(uint32_t* d, const uint32_t* pic, const uint32_t* top, const uint8_t* clear, int n,
                                uint32_t keep) {
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  const __m256i keep_bits = _mm256_set1_epi32(int(keep));
  // Used only for the tail, which the general scalar code finishes.
  const RowOp ops[2] = {{RowOp::Copy, pic, 0, 255}, {RowOp::Over, top, 0, 255}};
  int i = 0;
  for (; i + kClearChunk <= n; i += kClearChunk) {
    // i counts from the start of the row in steps of kClearChunk, as the flags do. Skipping gives
    // the same pixels as blending: under a zero top, under_top returns p unchanged.
    const bool skip = clear && clear[i / kClearChunk];
    for (int k = i; k < i + kClearChunk; k += 8) {
      const __m256i p = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pic + k)), opaque);
      const __m256i out = skip ? p : under_top(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_and_si256(out, keep_bits));
    }
  }
  // Up to 31 pixels remain, and their flag is not looked at. The ground of 0 does not show, since
  // the Copy op overwrites it first.
  if (i < n) fused_row_scalar(d + i, 0, ops, 2, n - i, i, keep);
}

// The same with a second opaque picture mixed in between at opacity m (a cross-fade under
// pre-composed overlays).
VT_AVX2 void copy_lerp_over_row_avx2(uint32_t* d, const uint32_t* pic, const uint32_t* mix, uint8_t m,
                                     const uint32_t* top, const uint8_t* clear, int n, uint32_t keep) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  const __m256i keep_bits = _mm256_set1_epi32(int(keep));
  const __m256i vm = _mm256_set1_epi16(m), vk = _mm256_set1_epi16(short(255 - m));
  const RowOp ops[3] = {{RowOp::Copy, pic, 0, 255}, {RowOp::Lerp, mix, 0, m}, {RowOp::Over, top, 0, 255}};
  int i = 0;
  for (; i + kClearChunk <= n; i += kClearChunk) {
    const bool skip = clear && clear[i / kClearChunk];
    for (int k = i; k < i + kClearChunk; k += 8) {
      const __m256i p = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pic + k)), opaque);
      const __m256i q = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix + k)), opaque);
      // The picture below takes the part of d in lerp, weighted 255 - m. Both inputs have alpha
      // 255, so the mix does too.
      const __m256i lo = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(q, zero), vm),
                                                    _mm256_mullo_epi16(_mm256_unpacklo_epi8(p, zero), vk)));
      const __m256i hi = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(q, zero), vm),
                                                    _mm256_mullo_epi16(_mm256_unpackhi_epi8(p, zero), vk)));
      // Packed again because under_top works on packed pixels.
      const __m256i mixed = _mm256_packus_epi16(lo, hi);
      const __m256i out =
          skip ? mixed : under_top(mixed, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_and_si256(out, keep_bits));
    }
  }
  if (i < n) fused_row_scalar(d + i, 0, ops, 3, n - i, i, keep);
}

// Each op is applied to a chunk of up to 64 pixels held unpacked in registers (or L1), so the
// choice of op is made once per chunk, not once per group of eight pixels.
VT_AVX2 void fused_row_avx2(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n, uint32_t keep) {
  // The three shortcuts all begin with Copy, which hides the ground, so they do not take it as an
  // argument.
  if (nops == 1 && ops[0].kind == RowOp::Copy) return copy_row_avx2(d, ops[0].src, n, keep);
  // Full opacity is required because under_top has no step that scales the top layer; other
  // opacities go through the general loop below.
  if (nops == 2 && ops[0].kind == RowOp::Copy && ops[1].kind == RowOp::Over && ops[1].opacity == 255)
    return copy_over_row_avx2(d, ops[0].src, ops[1].src, ops[1].clear, n, keep);
  if (nops == 3 && ops[0].kind == RowOp::Copy && ops[1].kind == RowOp::Lerp && ops[2].kind == RowOp::Over &&
      ops[2].opacity == 255)
    return copy_lerp_over_row_avx2(d, ops[0].src, ops[1].src, ops[1].opacity, ops[2].src, ops[2].clear, n, keep);
  constexpr int kGroups = 8;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  const __m256i keep_bits = _mm256_set1_epi32(int(keep));
  const __m256i g = _mm256_set1_epi32(int(ground));
  const __m256i glo = _mm256_unpacklo_epi8(g, zero), ghi = _mm256_unpackhi_epi8(g, zero);
  int i = 0;
  __m256i lo[kGroups], hi[kGroups];
  while (i + 8 <= n) {
    // A row of 100 pixels takes a pass of 8 groups, then one of 4, and leaves 4 pixels to the
    // scalar tail.
    const int groups = std::min(kGroups, (n - i) / 8);
    // Every chunk starts again from the ground; after that lo and hi hold the result so far, and
    // each op reads and replaces them.
    for (int k = 0; k < groups; ++k) lo[k] = glo, hi[k] = ghi;
    for (int o = 0; o < nops; ++o) {
      const RowOp& op = ops[o];
      const uint32_t* s = op.src ? op.src + i : nullptr;
      switch (op.kind) {
        case RowOp::OverSolid: {
          const __m256i c = _mm256_set1_epi32(int(op.colour));
          const __m256i clo = _mm256_unpacklo_epi8(c, zero), chi = _mm256_unpackhi_epi8(c, zero);
          const __m256i ka = _mm256_set1_epi16(short(255 - (op.colour >> 24)));
          for (int k = 0; k < groups; ++k) {
            lo[k] = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(lo[k], ka)), clo);
            hi[k] = _mm256_add_epi16(div255_16(_mm256_mullo_epi16(hi[k], ka)), chi);
          }
          break;
        }
        case RowOp::Copy:
          for (int k = 0; k < groups; ++k) {
            const __m256i sv = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * k)), opaque);
            lo[k] = _mm256_unpacklo_epi8(sv, zero);
            hi[k] = _mm256_unpackhi_epi8(sv, zero);
          }
          break;
        case RowOp::Lerp: {
          const __m256i vm = _mm256_set1_epi16(op.opacity), vk = _mm256_set1_epi16(short(255 - op.opacity));
          for (int k = 0; k < groups; ++k) {
            const __m256i sv = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * k)), opaque);
            lo[k] = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(sv, zero), vm),
                                               _mm256_mullo_epi16(lo[k], vk)));
            hi[k] = div255_16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(sv, zero), vm),
                                               _mm256_mullo_epi16(hi[k], vk)));
          }
          break;
        }
        // The clear flags are not used on this path. A zero source pixel keeps the full weight 255
        // and adds 0, so it leaves the result as it was.
        case RowOp::Over:
          if (op.opacity == 255) {
            for (int k = 0; k < groups; ++k) {
              const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * k));
              lo[k] = over_16(lo[k], _mm256_unpacklo_epi8(sv, zero));
              hi[k] = over_16(hi[k], _mm256_unpackhi_epi8(sv, zero));
            }
          } else {
            const __m256i vm = _mm256_set1_epi16(op.opacity);
            for (int k = 0; k < groups; ++k) {
              const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * k));
              lo[k] = over_16(lo[k], div255_16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(sv, zero), vm)));
              hi[k] = over_16(hi[k], div255_16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(sv, zero), vm)));
            }
          }
          break;
      }
    }
    for (int k = 0; k < groups; ++k) {
      // Packing waits until all ops are done, so the pixels are narrowed to bytes and stored once
      // per chunk, however many layers there are.
      const __m256i out = _mm256_and_si256(_mm256_packus_epi16(lo[k], hi[k]), keep_bits);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 8 * k), out);
    }
    i += 8 * groups;
  }
  // The tail runs the whole op list again from the ground for the last 1 to 7 pixels, with i as
  // the offset into the sources.
  if (i < n) fused_row_scalar(d + i, ground, ops, nops, n - i, i, keep);
}

#endif

}  // namespace

bool available() {
#ifdef VT_BLEND_X86
  // The CPU is asked once, on the first call; the initialisation of a local static is thread-safe,
  // so any thread may be the first.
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
  // Checked on each call, so the function also works without AVX2, through the scalar loop.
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

void fused_row(uint32_t* d, uint32_t ground, const RowOp* ops, int nops, int n, bool keep_alpha) {
  // Either every bit is kept or the top byte is cleared; copy_row_avx2 tells the two cases apart
  // by comparing with the full mask.
  const uint32_t keep = keep_alpha ? 0xffffffffu : 0x00ffffffu;
#ifdef VT_BLEND_X86
  if (available()) return fused_row_avx2(d, ground, ops, nops, n, keep);
#endif
  fused_row_scalar(d, ground, ops, nops, n, 0, keep);
}

// Has no AVX2 version: the scalar loop serves every CPU.
void copy_opaque(uint32_t* d, const uint32_t* s, int n) { copy_opaque_scalar(d, s, n); }

}  // namespace vt::dispmanx::blend
