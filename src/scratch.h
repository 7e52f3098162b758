/* Heap scratch for the entries that need it.
 *
 * An entry takes all of its scratch before it writes anything, so when the
 * heap refuses, it can raise an R error with every argument still as it was.
 * Only plain malloc'd memory is live at that point: nothing with a destructor
 * is skipped by R's longjmp.
 */
#ifndef ZELBRANT_SCRATCH_H
#define ZELBRANT_SCRATCH_H

#include <cstdlib>
#include "zelbrant.h"

namespace zelbrant {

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

} // namespace zelbrant

#endif
