/* Codes 1, 2, ... for 64-bit keys by first appearance, for the passes that
 * number classes, patterns and pairs of them (dataset.cpp, pools.cpp): an
 * open-addressing table in proportion to the distinct keys, with linear
 * probing, grown at half full. Its memory is call scratch (R_alloc), so an
 * R error frees it and it is for R's thread only; a grown table leaves the
 * old one to the end of the call, at most as much again.
 */
#ifndef ZELBRANT_CODES_H
#define ZELBRANT_CODES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include "../shared.h"

namespace zsearch {
namespace {

struct Codes {
  uint64_t *key = nullptr;
  int *code = nullptr; /* 0: an empty slot */
  size_t cap = 0, size = 0;

  static size_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return (size_t)k;
  }
  explicit Codes(size_t c = 1024) { grow(c); }
  void grow(size_t c) {
    const uint64_t *k0 = key;
    const int *c0 = code;
    const size_t cap0 = cap;
    key = zelbrant::call_scratch<uint64_t>(c);
    code = zelbrant::call_scratch<int>(c);
    std::memset(code, 0, c * sizeof(int));
    cap = c;
    for (size_t i = 0; i < cap0; ++i)
      if (c0[i]) place(k0[i], c0[i]);
  }
  void place(uint64_t k, int c) {
    size_t i = hash(k) & (cap - 1);
    while (code[i]) i = (i + 1) & (cap - 1);
    key[i] = k;
    code[i] = c;
  }
  /* The code of `k`, a new one when it is new. */
  int of(uint64_t k) {
    for (size_t i = hash(k) & (cap - 1);; i = (i + 1) & (cap - 1)) {
      if (!code[i]) {
        if (2 * (size + 1) > cap) {
          grow(2 * cap);
          return of(k);
        }
        key[i] = k;
        code[i] = (int)++size;
        return code[i];
      }
      if (key[i] == k) return code[i];
    }
  }
};

} // namespace
} // namespace zsearch

#endif
