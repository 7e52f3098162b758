/* The random numbers of every seeded draw of the package: counter-based
 * streams, so that a draw is a pure function of where it is used and not of
 * the order in which draws are made.
 *
 * The generator is Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel
 * random numbers: as easy as 1, 2, 3", SC 2011; the generator of Random123,
 * numpy's Philox, cuRAND and TensorFlow): a keyed bijection of 128-bit
 * counters that passes TestU01's BigCrush for any key, written with 32-bit
 * products only, so it gives the same bits on every platform.
 *
 * A stream is a 64-bit key and an imputation number. Its key is Philox of
 * (class hash, tag) under the mixed seed, and the mixed seed is Philox of
 * the seed under a fixed key, so that consecutive seeds give unrelated keys.
 * The class hash is SipHash-2-4 of a canonical encoding of the class's
 * values (rng.cpp). Word w of draw `draw` of item `item` is word w of
 * Philox(key; item, draw, imputation, attempt): the item is usually the
 * position of a recipient among the rows of its class, the draw numbers a
 * recipient's successive needs, and `attempt` the tries of a rejection
 * sampler. Since the imputation sits in the counter, the imputations of one
 * class can never share a block.
 *
 * Everything here is inline and touches no R API: any thread may call it.
 */
#ifndef ZELBRANT_RNG_H
#define ZELBRANT_RNG_H

#include <cstddef>
#include <cstdint>

namespace zrng {

struct Stream {
  uint32_t key[2];
  uint32_t imp;
};

inline void philox(const uint32_t ctr[4], const uint32_t key[2], uint32_t out[4]) {
  uint32_t c0 = ctr[0], c1 = ctr[1], c2 = ctr[2], c3 = ctr[3];
  uint32_t k0 = key[0], k1 = key[1];
  for (int r = 0; r < 10; ++r) {
    if (r) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    const uint64_t p0 = (uint64_t)0xD2511F53u * c0;
    const uint64_t p1 = (uint64_t)0xCD9E8D57u * c2;
    const uint32_t n0 = (uint32_t)(p1 >> 32) ^ c1 ^ k0;
    const uint32_t n2 = (uint32_t)(p0 >> 32) ^ c3 ^ k1;
    c1 = (uint32_t)p1;
    c3 = (uint32_t)p0;
    c0 = n0;
    c2 = n2;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

inline void block(const Stream &s, uint32_t item, uint32_t draw, uint32_t attempt, uint32_t out[4]) {
  const uint32_t ctr[4] = {item, draw, s.imp, attempt};
  philox(ctr, s.key, out);
}

/* Four blocks of one stream at once: out[q] = block(s, item[q], draw[q],
 * 0), the same bits, with the rounds of the four interleaved so that the
 * processor overlaps them (one block is a chain of dependent products). */
inline void block4(const Stream &s, const uint32_t item[4], const uint32_t draw[4], uint32_t out[4][4]) {
  uint32_t c0[4], c1[4], c2[4], c3[4];
  for (int q = 0; q < 4; ++q) {
    c0[q] = item[q];
    c1[q] = draw[q];
    c2[q] = s.imp;
    c3[q] = 0;
  }
  uint32_t k0 = s.key[0], k1 = s.key[1];
  for (int r = 0; r < 10; ++r) {
    if (r) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
    for (int q = 0; q < 4; ++q) {
      const uint64_t p0 = (uint64_t)0xD2511F53u * c0[q];
      const uint64_t p1 = (uint64_t)0xCD9E8D57u * c2[q];
      const uint32_t n0 = (uint32_t)(p1 >> 32) ^ c1[q] ^ k0;
      const uint32_t n2 = (uint32_t)(p0 >> 32) ^ c3[q] ^ k1;
      c1[q] = (uint32_t)p1;
      c3[q] = (uint32_t)p0;
      c0[q] = n0;
      c2[q] = n2;
    }
  }
  for (int q = 0; q < 4; ++q) {
    out[q][0] = c0[q];
    out[q][1] = c1[q];
    out[q][2] = c2[q];
    out[q][3] = c3[q];
  }
}

/* 64 random bits. */
inline uint64_t bits(const Stream &s, uint32_t item, uint32_t draw, uint32_t attempt = 0) {
  uint32_t o[4];
  block(s, item, draw, attempt, o);
  return ((uint64_t)o[0] << 32) | o[1];
}

/* A uniform double on [0, 1), a multiple of 2^-53. */
inline double uniform(const Stream &s, uint32_t item, uint32_t draw, uint32_t attempt = 0) {
  return (double)(bits(s, item, draw, attempt) >> 11) * 0x1p-53;
}

/* floor(w * n / 2^64) when it is exact in distribution (Lemire's test on the
 * low bits), false when the word must be drawn again. */
inline bool scale_below(uint64_t w, uint32_t n, uint32_t *out) {
  const uint64_t a = (w & 0xFFFFFFFFu) * n;
  const uint64_t b = (w >> 32) * n;
  const uint64_t mid = b + (a >> 32);
  const uint64_t low = (mid << 32) | (a & 0xFFFFFFFFu);
  *out = (uint32_t)(mid >> 32);
  if (low >= n) return true;
  const uint64_t threshold = (0 - (uint64_t)n) % n;
  return low >= threshold;
}

/* An integer uniform on 0 .. n - 1 (n >= 1), exactly: the rare rejected word
 * (probability below n / 2^64) is followed by the block's other word, then
 * by blocks of the attempt with its top bit set. */
inline uint32_t below(const Stream &s, uint32_t item, uint32_t draw, uint32_t n, uint32_t attempt = 0) {
  uint32_t o[4], v;
  block(s, item, draw, attempt, o);
  if (scale_below(((uint64_t)o[0] << 32) | o[1], n, &v)) return v;
  if (scale_below(((uint64_t)o[2] << 32) | o[3], n, &v)) return v;
  for (uint32_t r = 1;; ++r) {
    block(s, item, draw, attempt ^ 0x80000000u ^ r, o);
    if (scale_below(((uint64_t)o[0] << 32) | o[1], n, &v)) return v;
  }
}

/* Fisher-Yates: a uniform permutation of 0 .. n - 1 into `perm`, from draws
 * 1 .. n - 1 of `item`. */
inline void shuffle(const Stream &s, uint32_t item, uint32_t n, int *perm) {
  for (uint32_t i = 0; i < n; ++i) perm[i] = (int)i;
  for (uint32_t i = n; i > 1; --i) {
    const uint32_t j = below(s, item, i - 1, i);
    const int t = perm[i - 1];
    perm[i - 1] = perm[j];
    perm[j] = t;
  }
}

/* Row i of an integer matrix of `nrow` streams (key words, imputation), as
 * the R side keeps them, column-major. */
inline Stream stream_row(const int *st, ptrdiff_t nrow, ptrdiff_t i) {
  Stream s;
  s.key[0] = (uint32_t)st[i];
  s.key[1] = (uint32_t)st[i + nrow];
  s.imp = (uint32_t)st[i + 2 * nrow];
  return s;
}

/* The mixed seed: a key from a seed. */
inline void seed_key(int32_t seed, uint32_t key[2]) {
  static const uint32_t k[2] = {0x243F6A88u, 0x85A308D3u};
  const uint32_t ctr[4] = {(uint32_t)seed, 0x13198A2Eu, 0x03707344u, 0};
  uint32_t o[4];
  philox(ctr, k, o);
  key[0] = o[0];
  key[1] = o[1];
}

/* The stream of (seed, class hash, tag, imputation). */
inline Stream stream(int32_t seed, uint64_t class_hash, uint32_t tag, uint32_t imp) {
  uint32_t mixed[2], o[4];
  seed_key(seed, mixed);
  const uint32_t ctr[4] = {(uint32_t)class_hash, (uint32_t)(class_hash >> 32), tag, 0};
  philox(ctr, mixed, o);
  Stream s;
  s.key[0] = o[0];
  s.key[1] = o[1];
  s.imp = imp;
  return s;
}

} // namespace zrng

#endif
