# Slow, obvious R versions of the sequential fills, cell by cell in the order
# the native entries promise, for the randomized tests in test-seqfill.R.

is_na_real <- function(v) is.na(v) && !is.nan(v)

# IEEE equality: -0 equals 0, NaN (NA included) equals nothing.
ieee_eq <- function(a, b) isTRUE(a == b)

# Integer equality with NA as one ordinary value.
int_eq <- function(a, b) identical(a, b)

ref_seq_real <- function(x, start, miss_code) {
  for (j in seq_len(ncol(x))) {
    carried <- start[j]
    missing <- if (is_na_real(miss_code[j])) is_na_real else function(v) ieee_eq(v, miss_code[j])
    for (i in seq_len(nrow(x))) {
      if (missing(x[i, j])) x[i, j] <- carried else carried <- x[i, j]
    }
  }
  x
}

ref_seq_real2 <- function(x) {
  carried <- 0
  for (j in seq_len(ncol(x))) for (i in seq_len(nrow(x))) {
    if (is_na_real(x[i, j])) x[i, j] <- carried else carried <- x[i, j]
  }
  x
}

ref_seq_integer <- function(x, start, miss_code) {
  for (j in seq_len(ncol(x))) {
    carried <- start[j]
    for (i in seq_len(nrow(x))) {
      if (int_eq(x[i, j], miss_code[j])) x[i, j] <- carried else carried <- x[i, j]
    }
  }
  x
}

# Class-wise fill, row by row: the row's class is the first of the keys, in
# order of creation, that equals the row's class values (NA equal to NA), a
# new class when none does; then each fill column in the order given, reading
# the cell as it stands.  Column indices are 0-based, as the entry takes them.
ref_cps <- function(x, class_cols, fill_cols, start, miss_code) {
  nkey <- length(class_cols)
  keys <- matrix(0L, nkey, nrow(x))
  carried <- matrix(0L, length(fill_cols), nrow(x))
  n <- 0L
  for (i in seq_len(nrow(x))) {
    key <- x[i, class_cols + 1L]
    seen <- keys[, seq_len(n), drop = FALSE]
    same <- (seen == key & !is.na(seen == key)) | (is.na(seen) & is.na(key))
    k <- which(colSums(same) == nkey)[1]
    if (is.na(k)) {
      n <- n + 1L
      k <- n
      keys[, k] <- key
      carried[, k] <- start[seq_along(fill_cols)]
    }
    for (m in seq_along(fill_cols)) {
      col <- fill_cols[m] + 1L
      if (int_eq(x[i, col], miss_code[m])) x[i, col] <- carried[m, k] else carried[m, k] <- x[i, col]
    }
  }
  x
}

# The doubles' bits, so that NA, NaN payloads and -0 all count.
bits <- function(x) writeBin(as.vector(x), raw())

# A double from its bits, given as bytes from the low end.
from_bytes <- function(...) readBin(as.raw(c(...)), "double", endian = "little")
# A NaN with a payload of its own, neither NA nor R's NaN.
odd_nan <- function() from_bytes(0x23, 0x01, 0, 0, 0, 0, 0xf8, 0x7f)
# NA as arithmetic leaves it, quiet bit set: R_IsNA accepts it, but its bits
# are not those of NA_real_.
quiet_na <- function() from_bytes(0xa2, 0x07, 0, 0, 0, 0, 0xf8, 0x7f)
