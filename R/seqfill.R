# Sequential (carry-forward) fills down the columns of matrices.

# Unchecked calls of the native entries, always on a private copy: the
# entries write in place, and the caller's object must stay as it was.
# `x` a double or integer matrix; `start` and `missing` vectors of
# ncol(x) values of the same storage type.
.nat_seq_fill <- function(x, start, missing) {
  y <- .Call("deepcopy_c", x, PACKAGE = "Zelbrant")
  if (is.double(y)) {
    .Call("SeqHD_REAL", y, start, missing, PACKAGE = "Zelbrant")
  } else {
    .Call("SeqHD_INTEGER", y, start, missing, PACKAGE = "Zelbrant")
  }
  y
}

# One carried value through the whole double matrix in storage order,
# starting from 0; only NA is missing.
.nat_seq_fill_through <- function(x) {
  .Call("SeqHD_REAL2", x, 1L, PACKAGE = "Zelbrant")
}

# `x` an integer matrix with at least one row; `by`, `fill` 0-based integer
# column indices; `start`, `missing` integer vectors of length(fill).
.nat_seq_fill_by <- function(x, by, fill, start, missing) {
  y <- .Call("deepcopy_c", x, PACKAGE = "Zelbrant")
  .Call("CPS_SeqHD_INTEGER", y, by, fill, start, missing, PACKAGE = "Zelbrant")
  y
}
