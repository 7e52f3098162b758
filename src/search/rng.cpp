/* The R boundary of the random number streams (rng.h): class hashes,
 * stream keys, uniforms, integer draws and shuffles for the R layer and the
 * plain references of the tests. Arguments are checked before any work; no
 * object with a destructor is alive when R may raise an error.
 *
 * The class hash is SipHash-2-4 (Aumasson and Bernstein, 2012; the string
 * hash of Python, Rust and Perl) under a fixed key, over a canonical byte
 * encoding of the class's values, column after column: a number as the tag
 * 1 and the 8 little-endian bytes of its double (-0 as +0), NA as the tag 2,
 * any other NaN as the tag 3; a string as the tag 4, its length in 8
 * little-endian bytes and its UTF-8 bytes; NA_character_ as the tag 5. Equal
 * values give equal streams, whatever their rows or the other classes.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include "rng.h"

namespace zsearch {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;
  uint64_t tail; /* bytes not yet in a block, little-endian */
  int ntail;
  uint64_t len;
};

inline void sip_round(Sip &s) {
  s.v0 += s.v1; s.v1 = rotl(s.v1, 13); s.v1 ^= s.v0; s.v0 = rotl(s.v0, 32);
  s.v2 += s.v3; s.v3 = rotl(s.v3, 16); s.v3 ^= s.v2;
  s.v0 += s.v3; s.v3 = rotl(s.v3, 21); s.v3 ^= s.v0;
  s.v2 += s.v1; s.v1 = rotl(s.v1, 17); s.v1 ^= s.v2; s.v2 = rotl(s.v2, 32);
}

inline void sip_block(Sip &s, uint64_t m) {
  s.v3 ^= m;
  sip_round(s);
  sip_round(s);
  s.v0 ^= m;
}

void sip_init(Sip &s) {
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
  s.v0 = 0x736F6D6570736575ull ^ k0;
  s.v1 = 0x646F72616E646F6Dull ^ k1;
  s.v2 = 0x6C7967656E657261ull ^ k0;
  s.v3 = 0x7465646279746573ull ^ k1;
  s.tail = 0;
  s.ntail = 0;
  s.len = 0;
}

inline void sip_byte(Sip &s, unsigned char c) {
  s.tail |= (uint64_t)c << (8 * s.ntail);
  ++s.len;
  if (++s.ntail == 8) {
    sip_block(s, s.tail);
    s.tail = 0;
    s.ntail = 0;
  }
}

void sip_bytes(Sip &s, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) sip_byte(s, p[i]);
}

void sip_word(Sip &s, uint64_t w) {
  for (int i = 0; i < 8; ++i) sip_byte(s, (unsigned char)(w >> (8 * i)));
}

uint64_t sip_final(Sip &s) {
  sip_block(s, s.tail | (s.len << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void encode_number(Sip &s, double x) {
  if (R_IsNA(x)) {
    sip_byte(s, 2);
  } else if (std::isnan(x)) {
    sip_byte(s, 3);
  } else {
    if (x == 0) x = 0.0;
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    sip_byte(s, 1);
    sip_word(s, b);
  }
}

void encode_string(Sip &s, SEXP x) {
  if (x == NA_STRING) {
    sip_byte(s, 5);
    return;
  }
  const size_t n = (size_t)LENGTH(x);
  sip_byte(s, 4);
  sip_word(s, (uint64_t)n);
  sip_bytes(s, reinterpret_cast<const unsigned char *>(CHAR(x)), n);
}

uint32_t as_u32(double x) { return (uint32_t)(int64_t)x; }

/* A checked integer matrix of streams: `nrow` rows, 3 columns. */
const int *streams_of(SEXP streams, R_xlen_t *nrow) {
  if (!Rf_isInteger(streams) || !Rf_isMatrix(streams) || Rf_ncols(streams) != 3)
    Rf_error("streams: `streams` must be an integer matrix of 3 columns");
  *nrow = Rf_nrows(streams);
  return INTEGER(streams);
}

/* Counts in [0, 2^32) given as doubles. */
void check_counts(SEXP x, const char *what) {
  if (!Rf_isReal(x)) Rf_error("streams: `%s` must be a double vector", what);
  const double *v = REAL(x);
  for (R_xlen_t i = 0, n = XLENGTH(x); i < n; ++i)
    if (!(v[i] >= 0 && v[i] < 4294967296.0 && v[i] == std::floor(v[i])))
      Rf_error("streams: `%s` must hold whole numbers from 0 to 2^32 - 1", what);
}

R_xlen_t recycled(R_xlen_t nst, SEXP item, SEXP draw, SEXP attempt) {
  R_xlen_t n = XLENGTH(item);
  if (XLENGTH(draw) > n) n = XLENGTH(draw);
  if (XLENGTH(attempt) > n) n = XLENGTH(attempt);
  if (nst > n) n = nst;
  if (n && (!nst || !XLENGTH(item) || !XLENGTH(draw) || !XLENGTH(attempt)))
    Rf_error("streams: an empty argument cannot be recycled");
  return n;
}

} // namespace

/* `cols`: a list of double or character vectors of one length K (the values
 * of each class, canonical: see the file's head). Returns a K x 2 integer
 * matrix of the hashes' low and high words; K = 1 for no column. */
SEXP class_hashes_c(SEXP cols, SEXP nclass) {
  if (TYPEOF(cols) != VECSXP) Rf_error("streams: `cols` must be a list");
  if (!Rf_isInteger(nclass) || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 0)
    Rf_error("streams: `nclass` must be a count");
  const int nc = LENGTH(cols);
  const R_xlen_t k = INTEGER(nclass)[0];
  for (int j = 0; j < nc; ++j) {
    SEXP v = VECTOR_ELT(cols, j);
    if ((!Rf_isReal(v) && TYPEOF(v) != STRSXP) || XLENGTH(v) != k)
      Rf_error("streams: column %d must be a double or character vector of one value per class", j + 1);
  }
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, (int)k, 2));
  int *o = INTEGER(out);
  for (R_xlen_t i = 0; i < k; ++i) {
    Sip s;
    sip_init(s);
    for (int j = 0; j < nc; ++j) {
      SEXP v = VECTOR_ELT(cols, j);
      if (TYPEOF(v) == STRSXP) encode_string(s, STRING_ELT(v, i));
      else encode_number(s, REAL(v)[i]);
    }
    const uint64_t h = sip_final(s);
    o[i] = (int)(uint32_t)h;
    o[i + k] = (int)(uint32_t)(h >> 32);
  }
  UNPROTECT(1);
  return out;
}

/* The streams of `hashes` (K x 2) for `seed`, `tag` and imputations 1 .. m:
 * a (K m) x 3 integer matrix, class k of imputation j in row (j - 1) K + k. */
SEXP stream_keys_c(SEXP seed, SEXP hashes, SEXP tag, SEXP m) {
  if (!Rf_isInteger(seed) || LENGTH(seed) != 1 || INTEGER(seed)[0] == NA_INTEGER)
    Rf_error("streams: `seed` must be an integer");
  if (!Rf_isInteger(hashes) || !Rf_isMatrix(hashes) || Rf_ncols(hashes) != 2)
    Rf_error("streams: `hashes` must be an integer matrix of 2 columns");
  if (!Rf_isInteger(tag) || LENGTH(tag) != 1 || INTEGER(tag)[0] < 0)
    Rf_error("streams: `tag` must be a count");
  if (!Rf_isInteger(m) || LENGTH(m) != 1 || INTEGER(m)[0] < 0) Rf_error("streams: `m` must be a count");
  const R_xlen_t k = Rf_nrows(hashes), nm = INTEGER(m)[0];
  if ((double)k * nm > INT_MAX) Rf_error("streams: too many streams");
  const int *h = INTEGER(hashes);
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, (int)(k * nm), 3));
  int *o = INTEGER(out);
  const R_xlen_t rows = k * nm;
  for (R_xlen_t j = 0; j < nm; ++j) {
    for (R_xlen_t i = 0; i < k; ++i) {
      const uint64_t hash = (uint64_t)(uint32_t)h[i] | ((uint64_t)(uint32_t)h[i + k] << 32);
      const zrng::Stream s = zrng::stream(INTEGER(seed)[0], hash, (uint32_t)INTEGER(tag)[0], (uint32_t)(j + 1));
      const R_xlen_t r = j * k + i;
      o[r] = (int)s.key[0];
      o[r + rows] = (int)s.key[1];
      o[r + 2 * rows] = (int)s.imp;
    }
  }
  UNPROTECT(1);
  return out;
}

/* Uniforms on [0, 1) of (stream, item, draw, attempt), recycled; with `n`
 * (a positive count, recycled) integers uniform on 1 .. n instead. */
SEXP stream_draws_c(SEXP streams, SEXP item, SEXP draw, SEXP attempt, SEXP n) {
  R_xlen_t nst;
  const int *st = streams_of(streams, &nst);
  check_counts(item, "item");
  check_counts(draw, "draw");
  check_counts(attempt, "attempt");
  const bool ints = !Rf_isNull(n);
  if (ints) {
    check_counts(n, "n");
    for (R_xlen_t i = 0; i < XLENGTH(n); ++i)
      if (REAL(n)[i] < 1) Rf_error("streams: `n` must be positive");
    if (!XLENGTH(n)) Rf_error("streams: an empty argument cannot be recycled");
  }
  const R_xlen_t len = recycled(nst, item, draw, attempt);
  const double *it = REAL(item), *dr = REAL(draw), *at = REAL(attempt);
  const R_xlen_t ni = XLENGTH(item), nd = XLENGTH(draw), na = XLENGTH(attempt);
  SEXP out = PROTECT(Rf_allocVector(ints ? INTSXP : REALSXP, len));
  for (R_xlen_t i = 0; i < len; ++i) {
    const zrng::Stream s = zrng::stream_row(st, nst, i % nst);
    const uint32_t a = as_u32(it[i % ni]), b = as_u32(dr[i % nd]), c = as_u32(at[i % na]);
    if (ints) {
      const double *nn = REAL(n);
      INTEGER(out)[i] = (int)zrng::below(s, a, b, as_u32(nn[i % XLENGTH(n)]), c) + 1;
    } else {
      REAL(out)[i] = zrng::uniform(s, a, b, c);
    }
  }
  UNPROTECT(1);
  return out;
}

/* A uniform permutation of 1 .. n from draws 1 .. n - 1 of `item` of the
 * first stream. */
SEXP stream_shuffle_c(SEXP streams, SEXP item, SEXP n) {
  R_xlen_t nst;
  const int *st = streams_of(streams, &nst);
  if (nst < 1) Rf_error("streams: no stream");
  check_counts(item, "item");
  if (XLENGTH(item) != 1) Rf_error("streams: `item` must be one number");
  if (!Rf_isInteger(n) || LENGTH(n) != 1 || INTEGER(n)[0] < 0) Rf_error("streams: `n` must be a count");
  const int len = INTEGER(n)[0];
  SEXP out = PROTECT(Rf_allocVector(INTSXP, len));
  int *o = INTEGER(out);
  zrng::shuffle(zrng::stream_row(st, nst, 0), as_u32(REAL(item)[0]), (uint32_t)len, o);
  for (int i = 0; i < len; ++i) ++o[i];
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
