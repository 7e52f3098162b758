# seq_fill() and seq_fill_by() against hand-worked values and a slow R reference.

# Carry forward down each column; a cell is missing when it equals the code
# (NA code: exactly the NA cells, NaN being a value).
ref_seq_fill <- function(x, start, missing) {
  for (j in seq_len(ncol(x))) {
    carried <- start[j]
    for (i in seq_len(nrow(x))) {
      v <- x[i, j]
      is_missing <- if (is.na(missing[j]) && !is.nan(missing[j])) is.na(v) && !is.nan(v)
                    else isTRUE(v == missing[j])
      if (is_missing) x[i, j] <- carried else carried <- v
    }
  }
  x
}

# Classes by the values of the `by` columns (NA a value), carried per class.
ref_seq_fill_by <- function(x, by, fill, start, missing) {
  key <- if (length(by)) do.call(paste, c(lapply(by, function(j) x[, j]), sep = "\r")) else rep("", nrow(x))
  for (k in unique(key)) {
    rows <- which(key == k)
    x[rows, fill] <- ref_seq_fill(x[rows, fill, drop = FALSE], start, missing)
  }
  x
}

test_that("seq_fill() carries values down each column with per-column codes", {
  x <- rbind(c(NA, -9), c(2.75, 1.5), c(NA, -9), c(-3.5, NA), c(NA, -9))
  expect_identical(seq_fill(x, start = c(10.5, 7.25), missing = c(NA, -9)),
                   rbind(c(10.5, 7.25), c(2.75, 1.5), c(2.75, 1.5), c(-3.5, NA), c(-3.5, NA)))
  xi <- x
  storage.mode(xi) <- "integer"
  xi[2, ] <- c(2L, 1L)
  xi[4, 1] <- -3L
  expect_identical(seq_fill(xi, start = c(10, 7), missing = c(NA, -9)),
                   rbind(c(10L, 7L), c(2L, 1L), c(2L, 1L), c(-3L, NA), c(-3L, NA)))
  # -0 equals a code of 0; a NaN code marks nothing; NA start leaves NA.
  expect_identical(seq_fill(cbind(c(-0, 4, 0)), start = 1, missing = 0), cbind(c(1, 4, 4)))
  expect_identical(seq_fill(cbind(c(NA, NaN, 1)), missing = NaN), cbind(c(NA, NaN, 1)))
  expect_identical(seq_fill(cbind(c(NA, NA, 3, NA))), cbind(c(NA, NA, 3, 3)))
  expect_identical(seq_fill(cbind(c(NaN, NA))), cbind(c(NaN, NaN)))
})

test_that("seq_fill() agrees with the reference for doubles, integers and logicals", {
  set.seed(5)
  x <- matrix(sample(c(1:3, NA, NaN, -1), 80, replace = TRUE), 16)
  start <- c(NA, 0, 9, -1, 5)
  missing <- c(NA, -1, 3, NaN, NA)
  expect_identical(seq_fill(x, start, missing), ref_seq_fill(x, start, missing))
  xi <- matrix(sample(c(1:3, NA, -1L), 80, replace = TRUE), 16)
  expect_identical(seq_fill(xi, c(NA, 0, 9, -1, 5), c(NA, -1, 3, 2, NA)),
                   ref_seq_fill(xi, c(NA, 0L, 9L, -1L, 5L), c(NA, -1L, 3L, 2L, NA)))
  xl <- matrix(sample(c(TRUE, FALSE, NA), 40, replace = TRUE), 8)
  expect_identical(seq_fill(xl, start = FALSE), ref_seq_fill(xl, rep(FALSE, 5), rep(NA, 5)))
  expect_identical(seq_fill(xl, missing = FALSE), ref_seq_fill(xl, rep(NA, 5), rep(FALSE, 5)))
})

test_that("seq_fill(through = TRUE) carries one value through the whole matrix", {
  x <- cbind(c(NA, 2.5, NA, NA), c(NA, NA, 7.25, NA))
  y <- seq_fill(x, start = 0, through = TRUE)
  expect_identical(y, cbind(c(0, 2.5, 2.5, 2.5), c(2.5, 2.5, 7.25, 7.25)))
  expect_identical(y, ref_seq_real2(x))
  xi <- matrix(c(-1L, 4L, -1L, -1L, 6L, -1L), 3, dimnames = list(NULL, c("a", "b")))
  expect_identical(seq_fill(xi, start = 1L, missing = -1L, through = TRUE),
                   matrix(c(1L, 4L, 4L, 4L, 6L, 6L), 3, dimnames = list(NULL, c("a", "b"))))
})

test_that("seq_fill_by() fills within classes of rows", {
  x <- rbind(c(1, 1, -1, 5), c(1, 2, -1, -1), c(1, 1, -1, -1), c(2, 1, 8, -1),
             c(1, 2, 3, 4), c(1, 2, -1, -1), c(2, 1, -1, 9))
  storage.mode(x) <- "integer"
  expect_identical(seq_fill_by(x, 1:2, start = c(100, 200), missing = -1),
                   rbind(c(1L, 1L, 100L, 5L), c(1L, 2L, 100L, 200L), c(1L, 1L, 100L, 5L),
                         c(2L, 1L, 8L, 200L), c(1L, 2L, 3L, 4L), c(1L, 2L, 3L, 4L),
                         c(2L, 1L, 8L, 9L)))
  # NA is a class of its own; no class columns fill like seq_fill().
  y <- cbind(c(NA, 1L, NA, 1L, NA), c(NA, NA, 7L, NA, NA))
  expect_identical(seq_fill_by(y, 1, start = 50), cbind(y[, 1], c(50L, 50L, 7L, 50L, 7L)))
  z <- cbind(3:6, c(NA, NA, 6L, NA))
  expect_identical(seq_fill_by(z, NULL, 2, start = 50), cbind(3:6, c(50L, 50L, 6L, 6L)))
  expect_identical(seq_fill_by(z, integer(), 2, 50), seq_fill(z, c(NA, 50)))
  # A single row takes the start values; a class column may also be filled.
  expect_identical(seq_fill_by(matrix(c(1L, -1L, NA), 1), 1, start = c(50, 60), missing = c(-1, NA)),
                   matrix(c(1L, 50L, 60L), 1))
  w <- cbind(c(NA, NA, 2L), c(1L, NA, 2L))
  expect_identical(seq_fill_by(w, 1, variables = 1:2, start = 0L), cbind(c(0L, 0L, 2L), c(1L, 1L, 2L)))
})

test_that("seq_fill_by() agrees with the reference, by column names and for logicals", {
  set.seed(9)
  x <- matrix(sample(c(1:3, NA), 120, replace = TRUE), 30,
              dimnames = list(NULL, c("g", "h", "a", "b")))
  expect_identical(seq_fill_by(x, c("g", "h"), c("b", "a"), start = c(0, -5), missing = c(NA, 2)),
                   ref_seq_fill_by(x, 1:2, c(4, 3), c(0L, -5L), c(NA, 2L)))
  l <- matrix(sample(c(TRUE, FALSE, NA), 60, replace = TRUE), 20)
  expect_identical(seq_fill_by(l, 1, start = TRUE),
                   ref_seq_fill_by(l, 1, 2:3, c(TRUE, TRUE), c(NA, NA)))
})

test_that("fills return copies and keep attributes", {
  x <- matrix(c(NA, 1, NA, 2), 2, dimnames = list(c("a", "b"), c("u", "v")))
  attr(x, "note") <- "kept"
  keep <- unserialize(serialize(x, NULL))
  y <- seq_fill(x, start = 0)
  expect_identical(attributes(y), attributes(x))
  expect_identical(attributes(seq_fill(x, through = TRUE)), attributes(x))
  xi <- x
  storage.mode(xi) <- "integer"
  keep_i <- unserialize(serialize(xi, NULL))
  expect_identical(attributes(seq_fill_by(xi, 1)), attributes(xi))
  expect_identical(x, keep)
  expect_identical(xi, keep_i)
  l <- matrix(c(NA, TRUE), 2)
  keep_l <- unserialize(serialize(l, NULL))
  seq_fill(l, start = FALSE)
  seq_fill_by(l, NULL)
  expect_identical(l, keep_l)
})

test_that("fills of empty matrices return them unchanged", {
  for (x in list(matrix(numeric(), 0, 3), matrix(integer(), 3, 0), matrix(logical(), 0, 0))) {
    expect_identical(seq_fill(x), x)
    expect_identical(seq_fill(x, through = TRUE), x)
  }
  expect_identical(seq_fill_by(matrix(integer(), 0, 2), 1), matrix(integer(), 0, 2))
  expect_identical(seq_fill_by(matrix(1:4, 2), 1:2), matrix(1:4, 2))
})

test_that("the native wrappers take double codes, start values and columns as the matrix's type", {
  xi <- matrix(c(NA, 1L, -1L, 4L, NA, -1L), 3)
  y <- xi + 0L
  Zelbrant:::.nat_seq_fill_in_place(y, c(7, 8), c(NA, -1))
  expect_identical(y, matrix(c(7L, 1L, -1L, 4L, NA, NA), 3))
  z <- c(NA, 2.5, NA) + 0
  dim(z) <- c(3L, 1L)
  Zelbrant:::.nat_seq_fill_in_place(z, 1L, NA)
  expect_identical(z, matrix(c(1, 2.5, 2.5)))
  w <- cbind(c(1L, 2L, 1L), c(5L, NA, NA))
  Zelbrant:::.nat_seq_fill_by_in_place(w, 0, 1, 9, NA)
  expect_identical(w, cbind(c(1L, 2L, 1L), c(5L, 9L, 5L)))
  expect_error(Zelbrant:::.nat_seq_fill_in_place(c(1, NA), 0, NA), "internal")
  expect_error(Zelbrant:::.nat_seq_fill_by_in_place(matrix(1), 0, 0, 0, 0), "internal")
})
