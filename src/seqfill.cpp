/* Sequential fills: carry the latest observed value down into missing cells.
 *
 *   SeqHD_REAL         double matrix, a missing code and a start value per column
 *   SeqHD_REAL2        double matrix, NA only, one value carried through the whole
 *                      matrix from 0.0, in place or on a copy
 *   SeqHD_INTEGER      integer matrix, a missing code and a start value per column
 *   CPS_SeqHD_INTEGER  integer matrix, fill within classes of rows
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "scratch.h"

namespace {

using zelbrant::scratch_new;
using std::ptrdiff_t;

/* ---- Missing tests ------------------------------------------------------- */

/* A cell is missing when it equals the code.  For doubles this is IEEE
 * equality: -0.0 matches 0.0, and a NaN code (NA included) matches nothing,
 * which is why an NA code takes RealNA instead. */
template <class T>
struct EqualsCode {
  T code;
  bool operator()(T v) const { return v == code; }
};

/* A cell is missing when it is R's NA; an ordinary NaN is a value.  NA is one
 * particular NaN, so R_IsNA is only asked about NaNs. */
struct RealNA {
  bool operator()(double v) const { return std::isnan(v) && R_IsNA(v); }
};

/* ---- Kernels ------------------------------------------------------------- */

/* Walk n cells in order: a missing cell receives the carried value, any other
 * cell becomes it.  Returns the value carried out of the last cell.  Plain
 * assignment moves doubles bit for bit, NaN payloads included. */
template <class T, class Missing>
T carry_down(T *cell, ptrdiff_t n, T carried, Missing missing) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    if (missing(cell[i]))
      cell[i] = carried;
    else
      carried = cell[i];
  }
  return carried;
}

/* The same walk with one carried value per class: row i belongs to class
 * cls[i], and carried[] holds each class's value, start values at first. */
template <class T, class Missing>
void carry_down_by_class(T *cell, ptrdiff_t n, const int *cls, T *carried, Missing missing) {
  for (ptrdiff_t i = 0; i < n; ++i) {
    T *c = carried + cls[i];
    if (missing(cell[i]))
      cell[i] = *c;
    else
      *c = cell[i];
  }
}

/* ---- Class table --------------------------------------------------------- */

/* One open-addressing slot: the key's hash and its class, -1 when empty. */
struct Slot {
  uint32_t hash;
  int cls;
};

uint32_t hash_key(const int *key, int nkey) {
  uint64_t h = 0x243F6A8885A308D3ULL;
  for (int c = 0; c < nkey; ++c) h = (h ^ static_cast<uint32_t>(key[c])) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

/* Classes keyed by the values of nkey class columns, numbered in order of
 * creation.  The hash table replaces a linear search over the classes: a key
 * found by hash is the same class the search would find, since keys are
 * unique.  Capacity doubles (up to nrow, the most classes there can be) and
 * the table stays at most half full. */
struct ClassTable {
  int nkey = 0;
  int n = 0;        /* classes so far */
  int cap = 0;      /* classes the key array has room for */
  int *keys = nullptr;
  Slot *slots = nullptr;
  size_t mask = 0;  /* slot count - 1, a power of two minus one */

  void release() {
    std::free(keys);
    std::free(slots);
    keys = nullptr;
    slots = nullptr;
  }

  static size_t slots_for(int cap) {
    size_t s = 16;
    while (s < 2 * static_cast<size_t>(cap)) s *= 2;
    return s;
  }

  /* Room for `want` classes; false when the heap refuses (what is held stays
   * valid and is released by release()). */
  bool reserve(int want) {
    /* want and nkey are both at least 1, so this never asks for zero bytes */
    int *k = static_cast<int *>(std::realloc(keys, static_cast<size_t>(want) * nkey * sizeof(int)));
    if (!k) return false;
    keys = k;
    size_t ns = slots_for(want);
    Slot *s = scratch_new<Slot>(ns);
    if (!s) return false;
    for (size_t j = 0; j < ns; ++j) s[j].cls = -1;
    size_t nmask = ns - 1;
    for (int c = 0; c < n; ++c) {
      uint32_t h = hash_key(keys + static_cast<size_t>(c) * nkey, nkey);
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

  /* The class of `key`, created when new; -1 when growth fails. */
  int find_or_add(const int *key, int max_classes) {
    uint32_t h = hash_key(key, nkey);
    size_t j = h & mask;
    for (; slots[j].cls >= 0; j = (j + 1) & mask) {
      if (slots[j].hash != h) continue;
      const int *k = keys + static_cast<size_t>(slots[j].cls) * nkey;
      if (std::memcmp(k, key, nkey * sizeof(int)) == 0) return slots[j].cls;
    }
    if (n == cap) {
      int want = cap > max_classes / 2 ? max_classes : 2 * cap;
      if (!reserve(want)) return -1;
      for (j = h & mask; slots[j].cls >= 0; j = (j + 1) & mask) {
      }
    }
    std::memcpy(keys + static_cast<size_t>(n) * nkey, key, nkey * sizeof(int));
    slots[j].hash = h;
    slots[j].cls = n;
    return n++;
  }
};

/* Number the classes of the rows of x (class columns kc, nkey of them) in
 * order of first appearance, into cls[]; reads x and writes nothing else.
 * Returns the number of classes, or -1 when the heap refuses. */
int classify_rows(const int *x, int nrow, const int *kc, int nkey, int *cls) {
  ClassTable t;
  t.nkey = nkey;
  int *key = scratch_new<int>(nkey);
  const int **col = scratch_new<const int *>(nkey);
  bool ok = key && col && t.reserve(nrow < 256 ? nrow : 256);
  if (ok) {
    for (int c = 0; c < nkey; ++c) col[c] = x + static_cast<ptrdiff_t>(kc[c]) * nrow;
    for (int i = 0; i < nrow; ++i) {
      for (int c = 0; c < nkey; ++c) key[c] = col[c][i];
      cls[i] = t.find_or_add(key, nrow);
      if (cls[i] < 0) {
        ok = false;
        break;
      }
    }
  }
  int n = t.n;
  t.release();
  std::free(key);
  std::free(col);
  return ok ? n : -1;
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
  for (int j = 0; j < ncol; ++j) {
    double *col = px + static_cast<ptrdiff_t>(j) * nrow;
    if (R_IsNA(code[j]))
      carry_down(col, nrow, st[j], RealNA());
    else if (!std::isnan(code[j]))  /* a NaN code marks no cell */
      carry_down(col, nrow, st[j], EqualsCode<double>{code[j]});
  }
  return R_NilValue;
}

SEXP SeqHD_REAL2(SEXP x, SEXP copy) {
  const int *dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  const int nrow = dim[0], ncol = dim[1];
  const bool on_copy = INTEGER(copy)[0] == 1;
  SEXP target = on_copy ? Rf_protect(Rf_duplicate(x)) : x;
  /* One value runs on across columns: the matrix is one sequence in storage order. */
  carry_down(REAL(target), static_cast<ptrdiff_t>(nrow) * ncol, 0.0, RealNA());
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
    carry_down(px + static_cast<ptrdiff_t>(j) * nrow, nrow, st[j], EqualsCode<int>{code[j]});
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

  /* A row's cells change only while that row is filled, after its class is
   * found, so the classes can all be found first, from the values before the
   * fill.  Filling then goes column by column in storage order; a fill column
   * listed twice sees, in each row, what its first listing wrote there, as
   * it would row by row. */
  if (nkey == 0) {
    for (int m = 0; m < nfill; ++m)
      carry_down(px + static_cast<ptrdiff_t>(fc[m]) * nrow, nrow, st[m], EqualsCode<int>{code[m]});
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
    carry_down_by_class(px + static_cast<ptrdiff_t>(fc[m]) * nrow, nrow, cls, carried,
                        EqualsCode<int>{code[m]});
  }
  std::free(carried);
  std::free(cls);
  return R_NilValue;
}
