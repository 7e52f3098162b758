/* Sequential fills: carry the latest observed value down into missing cells.
 *
 *   SeqHD_REAL         double matrix, a missing code and a start value per column
 *   SeqHD_REAL2        double matrix, NA only, one value carried through the whole
 *                      matrix from 0.0, in place or on a copy
 *   SeqHD_INTEGER      integer matrix, a missing code and a start value per column
 *   CPS_SeqHD_INTEGER  integer matrix, fill within classes of rows
 *
 * Each column is one walk in storage order, its missing test chosen once for
 * the column (IntCode, RealCode or RealNA below).  The class-wise fill first
 * finds every row's class through a hash table, salted afresh by every call,
 * then walks each fill column.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "zelbrant.h"
#include "shared.h"

namespace {

using std::ptrdiff_t;
using zelbrant::scratch_new;

/* ---- Cells as words ------------------------------------------------------ */

/* The kernel moves cells as integers of their own size: integer selects
 * compile to conditional moves where selects of doubles do not, and the bits
 * go unchanged (NaN payloads, signalling NaNs such as R's NA, signed zeros). */
inline int load(const int *p) { return *p; }
inline void store(int *p, int w) { *p = w; }
inline uint64_t load(const double *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline void store(double *p, uint64_t w) { std::memcpy(p, &w, sizeof w); }
inline uint64_t bits_of(double v) {
  uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

/* ---- Missing tests ------------------------------------------------------- */

/* Tests by code look at a cell's word and answer without a branch. */

/* An integer cell is missing when it equals the code; NA is one more value. */
struct IntCode {
  int code;
  bool is_missing(int w) const { return w == code; }
};

/* A double cell is missing when it equals the code, a number that is not a
 * NaN, under IEEE equality: for such a code that is equal bits, or zeros of
 * either sign.  (A NaN code marks nothing, and an NA code takes RealNA.) */
struct RealCode {
  uint64_t code;
  bool is_missing(uint64_t w) const { return (w == code) | (((w | code) << 1) == 0); }
};

/* A double cell is missing when R_IsNA says so; an ordinary NaN is a value.
 * R_IsNA depends on the bits alone, so once it has judged a bit pattern, the
 * verdict holds for every cell with those bits: the test remembers one
 * pattern it accepted (`na`) and one it rejected (`nan`), and `ask` calls
 * R_IsNA only for NaNs with other bits. */
struct RealNA {
  uint64_t na = 0, nan = 0;
  bool na_known = false, nan_known = false;

  static bool is_nan(uint64_t w) { return (w << 1) > (UINT64_C(0x7FF0000000000000) << 1); }
  bool ask(uint64_t w) {
    if (!is_nan(w)) return false;
    if (na_known && w == na) return true;
    if (nan_known && w == nan) return false;
    double v;
    std::memcpy(&v, &w, sizeof v);
    if (R_IsNA(v)) {
      na = w;
      na_known = true;
      return true;
    }
    nan = w;
    nan_known = true;
    return false;
  }
};

/* ---- Kernels ------------------------------------------------------------- */

/* The kernels are kept out of line: inlined into an entry's loop over
 * columns, GCC turns their selects back into branches, and a missing cell is
 * a coin toss to a branch predictor.  A call per column costs nothing. */
#if defined(__GNUC__)
#define OUT_OF_LINE __attribute__((noinline))
#else
#define OUT_OF_LINE
#endif

/* Walk n cells in order: a missing cell receives the carried value, any other
 * cell becomes it.  Returns the value carried out.  The store picks its
 * address instead of branching: a cell that is not missing writes to `sink`,
 * and is itself never written. */
template <class T, class Missing>
OUT_OF_LINE auto carry_code(T *cell, ptrdiff_t n, decltype(load(cell)) carried, Missing missing) {
  T sink;
  for (ptrdiff_t i = 0; i < n; ++i) {
    auto v = load(cell + i);
    bool m = missing.is_missing(v);
    carried = m ? carried : v;
    T *dst = m ? cell + i : &sink;
    store(dst, carried);
  }
  return carried;
}

/* The same walk, taking the cells equal to `na` as missing, and counting on
 * the way whether every NaN met was `na` or, with_nan, `nan`.  False when
 * one was not: the walk may then be wrong from that cell on. */
template <bool with_nan>
OUT_OF_LINE bool carry_na_checked(double *cell, ptrdiff_t n, uint64_t &carried_io, uint64_t na,
                                  uint64_t nan) {
  double sink;
  uint64_t carried = carried_io;
  ptrdiff_t nans = 0, accounted = 0;
  for (ptrdiff_t i = 0; i < n; ++i) {
    uint64_t w = load(cell + i);
    bool m = w == na;
    nans += RealNA::is_nan(w);
    accounted += with_nan ? m | (w == nan) : m;
    carried = m ? carried : w;
    double *dst = m ? cell + i : &sink;
    store(dst, carried);
  }
  carried_io = carried;
  return nans == accounted;
}

/* Fill the NA cells of n doubles in order, starting from *start.  Once an
 * NA pattern is known, each block is walked without branches, checking on
 * the way for NaNs that would need asking.  A block that had some is walked
 * again from the same carried value, cell by cell and asking, over what the
 * first walk left, which is then right: that walk wrote only NA cells, each
 * either with its correct value or, after an unasked NaN that is NA, with
 * that NaN's bits, which the second walk sees as NA and fills again. */
void carry_na(double *cell, ptrdiff_t n, const double *start, RealNA &test) {
  uint64_t carried = load(start);
  const ptrdiff_t block = 512;
  for (ptrdiff_t lo = 0; lo < n; lo += block) {
    double *blk = cell + lo;
    const ptrdiff_t len = n - lo < block ? n - lo : block;
    if (test.na_known) {
      const uint64_t before = carried;
      bool sure = test.nan_known ? carry_na_checked<true>(blk, len, carried, test.na, test.nan)
                                 : carry_na_checked<false>(blk, len, carried, test.na, 0);
      if (sure) continue;
      carried = before;
    }
    for (ptrdiff_t i = 0; i < len; ++i) {
      uint64_t w = load(blk + i);
      if (test.ask(w))
        store(blk + i, carried);
      else
        carried = w;
    }
  }
}

/* The same walk with one carried value per class: row i is in class cls[i],
 * carried[k] is class k's value, start values at first.  Integer cells. */
OUT_OF_LINE void carry_down_by_class(int *cell, ptrdiff_t n, const int *cls, int *carried,
                                     IntCode missing) {
  int sink;
  for (ptrdiff_t i = 0; i < n; ++i) {
    int v = cell[i];
    bool m = missing.is_missing(v);
    int *c = carried + cls[i];
    /* a mask, as GCC branches on ?: between two loads here */
    int keep = -static_cast<int>(m);
    int now = (*c & keep) | (v & ~keep);
    *c = now;
    int *dst = m ? cell + i : &sink;
    *dst = now;
  }
}

/* ---- Class table --------------------------------------------------------- */

/* One open-addressing slot: the key's hash and its class, -1 when empty. */
struct Slot {
  uint32_t hash;
  int cls;
};

/* A key's hash is built one class column at a time, so that whole columns
 * can be hashed in tight loops over rows.  Each step runs the state and the
 * value, with a per-call salt, through a full 64-bit mix (MurmurHash3's
 * finaliser): every output bit depends on every input bit and on the salt,
 * so keys chosen to collide under one salt do not collide under another, and
 * nobody who does not know the salt can pile keys into one run of slots. */
inline uint64_t mix64(uint64_t z) {
  z ^= z >> 33;
  z *= UINT64_C(0xFF51AFD7ED558CCD);
  z ^= z >> 33;
  z *= UINT64_C(0xC4CEB9FE1A85EC53);
  return z ^ (z >> 33);
}

struct KeyHash {
  uint64_t salt;
  uint32_t start() const { return static_cast<uint32_t>(salt >> 32); }
  uint32_t step(uint32_t h, int v) const {
    const uint64_t z = (static_cast<uint64_t>(h) << 32) | static_cast<uint32_t>(v);
    return static_cast<uint32_t>(mix64(z ^ salt) >> 32);
  }
  uint32_t of(const int *key, int nkey) const {
    uint32_t h = start();
    for (int c = 0; c < nkey; ++c) h = step(h, key[c]);
    return h;
  }
};

/* The salt changes the hash, never the result: classes are numbered by
 * first appearance, and the hash only decides where a class's slot lies.
 * It comes from what differs between calls and processes without asking the
 * system: the addresses of the call's stack and scratch (randomised by the
 * loader) and, on x86, the time-stamp counter. */
uint64_t call_salt(const void *stack, const void *heap, const void *data) {
  uint64_t s = mix64(reinterpret_cast<uintptr_t>(stack) ^ UINT64_C(0x243F6A8885A308D3));
  s = mix64(s ^ reinterpret_cast<uintptr_t>(heap));
  s = mix64(s ^ reinterpret_cast<uintptr_t>(data));
#if defined(__x86_64__) || defined(__i386__)
  s = mix64(s ^ __builtin_ia32_rdtsc());
#endif
  return s;
}

/* Classes keyed by the values of nkey class columns, numbered in order of
 * creation.  A hash table stands in for a linear search over the classes:
 * since keys are unique, the class found by hash is the one the search would
 * find.  Capacity doubles, up to nrow, the most classes there can be, and the
 * table stays at most half full, so a row costs the same however many
 * classes there are. */
struct ClassTable {
  KeyHash hash{0};
  int nkey = 0;
  int n = 0;    /* classes so far */
  int cap = 0;  /* classes there is room for */
  int *keys = nullptr;
  Slot *slots = nullptr;
  size_t mask = 0;  /* slot count - 1; the count is a power of two */

  void release() {
    std::free(keys);
    std::free(slots);
  }

  /* Room for `want` classes.  False when the heap refuses; what is held
   * stays valid for release(). */
  bool reserve(int want) {
    /* want and nkey are both at least 1, so nothing asks for zero bytes */
    int *k = static_cast<int *>(std::realloc(keys, static_cast<size_t>(want) * nkey * sizeof(int)));
    if (!k) return false;
    keys = k;
    size_t ns = 16;
    while (ns < 2 * static_cast<size_t>(want)) ns *= 2;
    Slot *s = scratch_new<Slot>(ns);
    if (!s) return false;
    for (size_t j = 0; j < ns; ++j) s[j].cls = -1;
    const size_t nmask = ns - 1;
    for (int c = 0; c < n; ++c) {
      uint32_t h = hash.of(keys + static_cast<size_t>(c) * nkey, nkey);
      size_t j = h & nmask;
      while (s[j].cls >= 0) j = (j + 1) & nmask;
      s[j].hash = h;
      s[j].cls = c;
    }
    std::free(slots);
    slots = s;
    mask = nmask;
    cap = want;
    return true;
  }

  /* The class whose key is the row's values in the class columns col[],
   * or -1 when there is none yet; h is the key's hash. */
  int find(const int *const *col, int row, uint32_t h) const {
    for (size_t j = h & mask; slots[j].cls >= 0; j = (j + 1) & mask) {
      if (slots[j].hash != h) continue;
      const int *k = keys + static_cast<size_t>(slots[j].cls) * nkey;
      int c = 0;
      while (c < nkey && k[c] == col[c][row]) ++c;
      if (c == nkey) return slots[j].cls;
    }
    return -1;
  }

  /* Create the next class, with key `key` of hash h, which no class has;
   * -1 when growing fails. */
  int add(const int *key, uint32_t h, int max_classes) {
    /* n < max_classes, since the key is new */
    if (n == cap && !reserve(cap > max_classes / 2 ? max_classes : 2 * cap)) return -1;
    size_t j = h & mask;
    while (slots[j].cls >= 0) j = (j + 1) & mask;
    std::memcpy(keys + static_cast<size_t>(n) * nkey, key, nkey * sizeof(int));
    slots[j].hash = h;
    slots[j].cls = n;
    return n++;
  }
};

/* Number the classes of the rows of x (class columns kc, nkey of them) in
 * order of first appearance, into cls[].  Reads x and writes nothing else.
 * Returns the number of classes, or -1 when the heap refuses. */
int classify_rows(const int *x, int nrow, const int *kc, int nkey, int *cls) {
  ClassTable t;
  t.nkey = nkey;
  int *key = scratch_new<int>(nkey);
  const int **col = scratch_new<const int *>(nkey);
  t.hash = KeyHash{call_salt(&t, key, x)};
  bool ok = key && col && t.reserve(nrow < 256 ? nrow : 256);
  if (ok) {
    for (int c = 0; c < nkey; ++c) col[c] = x + static_cast<ptrdiff_t>(kc[c]) * nrow;
    /* every row's hash first, column by column, in cls[] until its class replaces it */
    const KeyHash hash = t.hash;
    uint32_t *h = reinterpret_cast<uint32_t *>(cls);
    for (int i = 0; i < nrow; ++i) h[i] = hash.start();
    for (int c = 0; c < nkey; ++c)
      for (int i = 0; i < nrow; ++i) h[i] = hash.step(h[i], col[c][i]);

    for (int i = 0; i < nrow && ok; ++i) {
      const uint32_t hi = h[i];
      int k = t.find(col, i, hi);
      if (k < 0) {
        for (int c = 0; c < nkey; ++c) key[c] = col[c][i];
        k = t.add(key, hi, nrow);
        ok = k >= 0;
      }
      cls[i] = k;
    }
  }
  t.release();
  std::free(key);
  std::free(col);
  return ok ? t.n : -1;
}

}  // namespace

/* ---- Entries ------------------------------------------------------------- */

SEXP SeqHD_REAL(SEXP x, SEXP start, SEXP miss_code) {
  const int *dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  const int nrow = dim[0], ncol = dim[1];
  const double *st = REAL(start);
  const double *code = REAL(miss_code);
  double *px = REAL(x);
  /* Each column's carried value lives and dies with its column, so it needs
   * a local, not a scratch array. */
  RealNA is_na;
  for (int j = 0; j < ncol; ++j) {
    double *col = px + static_cast<ptrdiff_t>(j) * nrow;
    if (R_IsNA(code[j]))
      carry_na(col, nrow, st + j, is_na);
    else if (code[j] == code[j])  /* a NaN code marks no cell */
      carry_code(col, nrow, load(st + j), RealCode{bits_of(code[j])});
  }
  return R_NilValue;
}

SEXP SeqHD_REAL2(SEXP x, SEXP copy) {
  const int *dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  const int nrow = dim[0], ncol = dim[1];
  const bool on_copy = INTEGER(copy)[0] == 1;
  SEXP target = on_copy ? Rf_protect(Rf_duplicate(x)) : x;
  /* One value runs on across columns: the matrix is one sequence in storage order. */
  const double zero = 0.0;
  RealNA is_na;
  carry_na(REAL(target), static_cast<ptrdiff_t>(nrow) * ncol, &zero, is_na);
  if (on_copy) Rf_unprotect(1);
  return target;
}

SEXP SeqHD_INTEGER(SEXP x, SEXP start, SEXP miss_code) {
  const int *dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  const int nrow = dim[0], ncol = dim[1];
  const int *st = INTEGER(start);
  const int *code = INTEGER(miss_code);
  int *px = INTEGER(x);
  for (int j = 0; j < ncol; ++j)
    carry_code(px + static_cast<ptrdiff_t>(j) * nrow, nrow, st[j], IntCode{code[j]});
  return R_NilValue;
}

SEXP CPS_SeqHD_INTEGER(SEXP x, SEXP class_cols, SEXP fill_cols, SEXP start, SEXP miss_code) {
  const int nkey = LENGTH(class_cols);
  const int nfill = LENGTH(fill_cols);
  const int nrow = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
  int *px = INTEGER(x);
  const int *kc = INTEGER(class_cols);
  const int *fc = INTEGER(fill_cols);
  const int *st = INTEGER(start);
  const int *code = INTEGER(miss_code);
  /* No rows: no class 0 to create and no cell to touch.  No fill columns:
   * classes would be formed but nothing written. */
  if (nrow == 0 || nfill == 0) return R_NilValue;

  /* A row's cells change only while that row is filled, after its class has
   * been found, so all classes can be found first, from the values before the
   * fill; the fill then goes column by column in storage order.  A fill
   * column listed twice sees in each row what its first listing wrote there,
   * as it would row by row: a listing reads earlier rows only as it left them. */
  if (nkey == 0) {  /* every row in class 0: a plain column fill */
    for (int m = 0; m < nfill; ++m)
      carry_code(px + static_cast<ptrdiff_t>(fc[m]) * nrow, nrow, st[m], IntCode{code[m]});
    return R_NilValue;
  }

  /* All scratch is in hand before the first cell is written. */
  int *cls = scratch_new<int>(nrow);
  int nclass = cls ? classify_rows(px, nrow, kc, nkey, cls) : -1;
  int *carried = nclass > 0 ? scratch_new<int>(nclass) : nullptr;
  if (!carried) {
    std::free(cls);
    zelbrant::scratch_failed("CPS_SeqHD_INTEGER");
  }
  for (int m = 0; m < nfill; ++m) {
    for (int k = 0; k < nclass; ++k) carried[k] = st[m];
    carry_down_by_class(px + static_cast<ptrdiff_t>(fc[m]) * nrow, nrow, cls, carried, IntCode{code[m]});
  }
  std::free(carried);
  std::free(cls);
  return R_NilValue;
}
