/* What the two libraries share: the missing test of R's NA, the scratch
 * allocators and the names of a .Call result.  Header-only and file-local to each object (inline), so that
 * nothing here becomes a symbol of either library.
 *
 * Heap scratch (scratch_new) is what the Zelbrant entries use: an entry
 * takes all of it before it writes anything, so when the heap refuses, it
 * can raise an R error with every argument still as it was; only plain
 * malloc'd memory is live then, nothing with a destructor that R's longjmp
 * would skip.  Call scratch (call_scratch) is R's, freed when the .Call
 * returns.  Call scratch and set_names() are for R's thread only, never a
 * worker thread.
 */
#ifndef ZELBRANT_SHARED_H
#define ZELBRANT_SHARED_H

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

namespace zelbrant {

/* R's NA only: an ordinary NaN is a value.  R_IsNA is an out-of-line call,
 * and NA is one particular NaN, so only NaNs need it. */
inline bool is_na(double v) { return v != v && R_IsNA(v); }

/* malloc for `count` objects of type T; never asks for zero bytes, so a
 * NULL result always means failure. */
template <class T>
inline T *scratch_new(size_t count) {
  return static_cast<T *>(std::malloc((count ? count : 1) * sizeof(T)));
}

/* Raise the entry's out-of-memory error.  Callers free what they already
 * hold first. */
[[noreturn]] inline void scratch_failed(const char *entry) {
  Rf_error("%s: cannot allocate scratch memory", entry);
}

/* R_alloc for `count` objects of type T, never of zero bytes; R raises its
 * own error when it cannot. */
template <class T>
inline T *call_scratch(size_t count) {
  return reinterpret_cast<T *>(R_alloc(count ? count : 1, sizeof(T)));
}

/* Gives the list `x` its element names, in order; a .Call boundary's way to
 * return list(a = ..., b = ...). Protects what it allocates. */
inline void set_names(SEXP x, std::initializer_list<const char *> names) {
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())));
  R_xlen_t i = 0;
  for (const char *n : names) SET_STRING_ELT(nm, i++, Rf_mkChar(n));
  Rf_setAttrib(x, R_NamesSymbol, nm);
  UNPROTECT(1);
}

} // namespace zelbrant

#endif
