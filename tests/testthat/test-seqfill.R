# The entries fill their argument in place; each helper fills a private copy
# and hands back the copy together with the entry's own result.
fresh <- function(x) .Call("deepcopy_c", x, PACKAGE = "Zelbrant")
seq_real <- function(x, start, code) {
  y <- fresh(x)
  storage.mode(y) <- "double"
  r <- .Call("SeqHD_REAL", y, as.double(start), as.double(code), PACKAGE = "Zelbrant")
  list(x = y, result = r)
}
seq_int <- function(x, start, code) {
  y <- fresh(x)
  r <- .Call("SeqHD_INTEGER", y, as.integer(start), as.integer(code), PACKAGE = "Zelbrant")
  list(x = y, result = r)
}
cps <- function(x, class_cols, fill_cols, start, code) {
  y <- fresh(x)
  r <- .Call("CPS_SeqHD_INTEGER", y, as.integer(class_cols), as.integer(fill_cols),
             as.integer(start), as.integer(code), PACKAGE = "Zelbrant")
  list(x = y, result = r)
}
rows <- function(...) do.call(rbind, list(...))

test_that("SeqHD_REAL fills each column from its own start value and code", {
  cases <- list(
    list(x     = rows(c(  NA,   -9), c(2.75, 1.5), c(  NA,   -9), c(-3.5,  NA), c(  NA,   -9)),
         start = c(10.5, 7.25), code = c(NA, -9),
         want  = rows(c(10.5, 7.25), c(2.75, 1.5), c(2.75,  1.5), c(-3.5,  NA), c(-3.5,   NA))),
    # -0 equals a code of 0; NA and NaN are values under a code that is not NA
    list(x = cbind(c(-0, 4, 0)),         start = 1,  code = 0,   want = cbind(c( 1, 4,  4))),
    list(x = cbind(c(5, NA, -9, NaN, -9)), start = 0, code = -9, want = cbind(c( 5, NA, NA, NaN, NaN))),
    # under an NA code an ordinary NaN is a value and is carried on
    list(x = cbind(c(NA, NA, 3, NA)),    start = NA, code = NA,  want = cbind(c(NA, NA,  3,  3))),
    list(x = cbind(c(NaN, NA, 2, NA)),   start = 1,  code = NA,  want = cbind(c(NaN, NaN, 2,  2))),
    # a NaN code marks no cell, NA cells included
    list(x = cbind(c(NA, NaN, 1)),       start = 7,  code = NaN, want = cbind(c(NA, NaN,  1))),
    list(x = cbind(c(-9, -9)),           start = NaN, code = -9, want = cbind(c(NaN, NaN)))
  )
  for (cs in cases) {
    got <- seq_real(cs$x, cs$start, cs$code)
    expect_null(got$result)
    expect_identical(got$x, cs$want)
  }
})

test_that("carried doubles are copied bit for bit", {
  x <- cbind(c(odd_nan(), NA, -0, NA), c(NA, NA, 1, 1))
  got <- seq_real(x, c(0, -0), c(NA, NA))$x
  expect_identical(bits(got), bits(c(odd_nan(), odd_nan(), -0, -0, -0, -0, 1, 1)))
  got <- .Call("SeqHD_REAL2", fresh(x), 1L, PACKAGE = "Zelbrant")
  expect_identical(bits(got), bits(c(odd_nan(), odd_nan(), -0, -0, -0, -0, 1, 1)))
})

test_that("SeqHD_REAL2 carries one value through the whole matrix from 0", {
  cases <- list(
    list(x    = rows(c( NA,  NA), c(2.5,  NA), c( NA, 7.25), c( NA,   NA)),
         want = rows(c(  0, 2.5), c(2.5, 2.5), c(2.5, 7.25), c(2.5, 7.25))),
    list(x = cbind(c(NaN, NA)),       want = cbind(c(NaN, NaN))),
    list(x = cbind(c(NA_real_, NA)),  want = cbind(c(0, 0)))
  )
  for (cs in cases) {
    expect_identical(.Call("SeqHD_REAL2", fresh(cs$x), 1L, PACKAGE = "Zelbrant"), cs$want)
    expect_identical(.Call("SeqHD_REAL2", fresh(cs$x), 0L, PACKAGE = "Zelbrant"), cs$want)
  }
})

test_that("SeqHD_REAL2 fills a copy only when copy is exactly 1", {
  x0 <- matrix(c(NA, 1, NA, NA), 2, dimnames = list(c("a", "b"), c("u", "v")))
  want <- matrix(c(0, 1, 1, 1), 2, dimnames = dimnames(x0))

  x <- fresh(x0)
  y <- .Call("SeqHD_REAL2", x, 1L, PACKAGE = "Zelbrant")
  expect_identical(y, want)
  expect_identical(x, x0)

  for (copy in list(0L, 2L, NA_integer_, c(0L, 1L))) {
    x <- fresh(x0)
    y <- .Call("SeqHD_REAL2", x, copy, PACKAGE = "Zelbrant")
    expect_identical(x, want)
    expect_identical(y, want)
  }
})

test_that("SeqHD_INTEGER fills each column by plain equality with its code", {
  cases <- list(
    list(x     = rows(c(NA, -9), c( 2, 1), c(NA, -9), c(-3, NA), c(NA, -9)),
         start = c(10L, 7L), code = c(NA, -9L),
         want  = rows(c(10,  7), c( 2, 1), c( 2,  1), c(-3, NA), c(-3, NA))),
    list(x = cbind(c(-1L, -1L, -1L)), start = 4L, code = -1L, want = cbind(c(4L, 4L, 4L))),
    list(x = cbind(c(1L, NA, 3L)),    start = 4L, code = -1L, want = cbind(c(1L, NA, 3L))),
    list(x = cbind(c(-1L, -1L)),      start = NA, code = -1L, want = cbind(c(NA, NA)))
  )
  for (cs in cases) {
    storage.mode(cs$x) <- storage.mode(cs$want) <- "integer"
    got <- seq_int(cs$x, as.integer(cs$start), as.integer(cs$code))
    expect_null(got$result)
    expect_identical(got$x, cs$want)
  }
})

test_that("the fills change the caller's object, and not a deepcopy_c original", {
  x <- matrix(c(1L, NA, NA, 2L), 2)
  x0 <- x + 0L
  y <- .Call("deepcopy_c", x, PACKAGE = "Zelbrant")
  .Call("SeqHD_INTEGER", y, c(0L, 0L), c(NA_integer_, NA), PACKAGE = "Zelbrant")
  expect_identical(y, matrix(c(1L, 1L, 0L, 2L), 2))
  expect_identical(x, x0)
  .Call("CPS_SeqHD_INTEGER", x, integer(), 1L, 5L, NA_integer_, PACKAGE = "Zelbrant")
  expect_identical(x, matrix(c(1L, NA, 5L, 2L), 2))

  r <- matrix(c(NA, 2), 1)
  .Call("SeqHD_REAL", r, c(3, 0), c(NA_real_, NA), PACKAGE = "Zelbrant")
  expect_identical(r, matrix(c(3, 2), 1))
})

test_that("empty matrices are left as they are", {
  for (dims in list(c(0L, 3L), c(4L, 0L), c(0L, 0L))) {
    d <- matrix(numeric(), dims[1], dims[2])
    i <- matrix(integer(), dims[1], dims[2])
    expect_identical(seq_real(d, rep(1, 3), rep(NA_real_, 3)), list(x = d, result = NULL))
    expect_identical(seq_int(i, rep(1L, 3), rep(NA_integer_, 3)), list(x = i, result = NULL))
    expect_identical(.Call("SeqHD_REAL2", fresh(d), 1L, PACKAGE = "Zelbrant"), d)
    expect_identical(.Call("SeqHD_REAL2", fresh(d), 0L, PACKAGE = "Zelbrant"), d)
  }
  # no rows: no class to start from, nothing touched
  i <- matrix(integer(), 0, 3)
  expect_identical(cps(i, c(0, 1), 2, 1, NA), list(x = i, result = NULL))
  expect_identical(cps(i, integer(), 2, 1, NA), list(x = i, result = NULL))
})

test_that("CPS_SeqHD_INTEGER fills within classes of rows", {
  na <- NA_integer_
  cases <- list(
    # three classes, created by rows 0, 1 and 3
    list(x     = rows(c(1, 1, -1,   5), c(1, 2,  -1,  -1), c(1, 1,  -1, -1), c(2, 1, 8,  -1),
                      c(1, 2,  3,   4), c(1, 2,  -1,  -1), c(2, 1,  -1,  9)),
         class = c(0, 1), fill = c(2, 3), start = c(100, 200), code = c(-1, -1),
         want  = rows(c(1, 1, 100,  5), c(1, 2, 100, 200), c(1, 1, 100,  5), c(2, 1, 8, 200),
                      c(1, 2,  3,   4), c(1, 2,   3,   4), c(2, 1,   8,  9))),
    # NA in a class column is a class value like any other
    list(x     = rows(c(na, na), c(1, na), c(na,  7), c(1, na), c(na, na)),
         class = 0, fill = 1, start = 50, code = na,
         want  = rows(c(na, 50), c(1, 50), c(na,  7), c(1, 50), c(na,  7))),
    # no class columns: one class, a plain column fill
    list(x     = rows(c(3, na), c(4, na), c(5, 6), c(6, na)),
         class = integer(), fill = 1, start = 50, code = na,
         want  = rows(c(3, 50), c(4, 50), c(5, 6), c(6,  6))),
    # one row: start values only
    list(x = rows(c(1, -1, na)), class = 0, fill = c(1, 2), start = c(50, 60), code = c(-1, na),
         want = rows(c(1, 50, 60))),
    # two keys of equal hash in the class table are still two classes
    list(x     = rows(c(66791, 49332, -1), c(42015, 74860, -1), c(66791, 49332, 5), c(42015, 74860, -1)),
         class = c(0, 1), fill = 2, start = 0, code = -1,
         want  = rows(c(66791, 49332,  0), c(42015, 74860,  0), c(66791, 49332, 5), c(42015, 74860,  0))),
    # no fill columns: nothing written
    list(x = rows(c(1, na), c(1, -1)), class = 0, fill = integer(), start = integer(), code = integer(),
         want = rows(c(1, na), c(1, -1))),
    # a class column that is also filled: classes come from the values before the fill
    list(x     = rows(c(-1, 4), c(-1, -1), c(9, -1)),
         class = 0, fill = c(0, 1), start = c(9, 0), code = c(-1, -1),
         want  = rows(c( 9, 4), c( 9,  4), c(9,  0))),
    # a fill column given twice: the second listing sees what the first wrote
    list(x     = rows(c(1, -1), c(1, 2), c(1, -1), c(2, -1)),
         class = 0, fill = c(1, 1), start = c(-1, 7), code = c(-1, -1),
         want  = rows(c(1,  7), c(1, 2), c(1,  2), c(2,  7))),
    list(x     = rows(c(1, -1), c(1, 2), c(1, -1)),
         class = 0, fill = c(1, 1), start = c(-2, 7), code = c(-1, -2),
         want  = rows(c(1,  7), c(1, 2), c(1,  2)))
  )
  for (cs in cases) {
    storage.mode(cs$x) <- storage.mode(cs$want) <- "integer"
    got <- cps(cs$x, cs$class, cs$fill, cs$start, cs$code)
    expect_null(got$result)
    expect_identical(got$x, cs$want)
    expect_identical(ref_cps(cs$x, cs$class, cs$fill, as.integer(cs$start), as.integer(cs$code)),
                     cs$want)
  }
})

test_that("SeqHD_REAL and SeqHD_INTEGER agree with the cell-by-cell version", {
  set.seed(20261222)
  dpool <- c(NA, NaN, -0, 0, 1.5, -9, Inf, odd_nan())
  ipool <- c(NA, -9L, 0L, 1L, 2L, .Machine$integer.max, -.Machine$integer.max)
  for (rep in 1:40) {
    nr <- sample(1:30, 1)
    nc <- sample(1:5, 1)
    x <- matrix(sample(dpool, nr * nc, TRUE), nr, nc)
    start <- sample(dpool, nc, TRUE)
    code <- sample(dpool, nc, TRUE)
    expect_identical(bits(seq_real(x, start, code)$x), bits(ref_seq_real(x, start, code)))
    expect_identical(bits(.Call("SeqHD_REAL2", fresh(x), 1L, PACKAGE = "Zelbrant")),
                     bits(ref_seq_real2(x)))

    xi <- matrix(sample(ipool, nr * nc, TRUE), nr, nc)
    start <- sample(ipool, nc, TRUE)
    code <- sample(ipool, nc, TRUE)
    expect_identical(seq_int(xi, start, code)$x, ref_seq_integer(xi, start, code))
  }
})

test_that("long columns agree too, NA of either bit pattern and NaN anywhere", {
  # long enough for cells to go in many blocks, with NaNs (or none) in any block
  set.seed(77)
  for (rate in c(0, 0.001, 0.3)) {
    x <- matrix(round(rnorm(3 * 2500), 1), 2500, 3)
    odd <- sample(length(x), rate * length(x))
    x[odd] <- sample(c(NaN, odd_nan(), quiet_na()), length(odd), TRUE)
    x[sample(length(x), 0.2 * length(x))] <- NA
    x[1:700, 2] <- NA  # a column that starts with many blocks of NA only
    # and one that starts with ordinary NaNs only, R's own and its neighbour
    x[1:1000, 1] <- sample(c(NaN, from_bytes(1, 0, 0, 0, 0, 0, 0xf8, 0x7f), 1.5), 1000, TRUE)
    start <- c(NA, -0, 2)
    code <- c(NA, NA, 0)
    expect_identical(bits(seq_real(x, start, code)$x), bits(ref_seq_real(x, start, code)))
    expect_identical(bits(.Call("SeqHD_REAL2", fresh(x), 1L, PACKAGE = "Zelbrant")),
                     bits(ref_seq_real2(x)))
  }
})

test_that("CPS_SeqHD_INTEGER agrees with the linear-search version", {
  set.seed(5310)
  big <- as.integer(c(NA, .Machine$integer.max, -.Machine$integer.max, 2^30, -2^30))
  # (rows, class columns, distinct values per class column), from one class
  # up to nearly one class per row, past several doublings of the table
  shapes <- list(c(50, 1, 1), c(200, 2, 3), c(400, 3, 4), c(1500, 2, 60), c(3000, 1, 5000),
                 c(2000, 3, 30), c(300, 0, 0))
  for (sh in shapes) for (rep in 1:3) {
    nr <- sh[1]; nkey <- sh[2]; nval <- sh[3]
    ncol <- 6L
    vals <- c(seq_len(max(nval - length(big), 1)), big)[seq_len(max(nval, 1))]
    x <- matrix(sample(c(-1L, NA, 1:4), nr * ncol, TRUE), nr, ncol)
    class_cols <- sample(0:(ncol - 1), nkey)
    for (c in class_cols) x[, c + 1] <- vals[sample.int(length(vals), nr, TRUE)]
    # fill columns may include class columns and repeat a column
    fill_cols <- sample(0:(ncol - 1), sample(0:4, 1), replace = TRUE)
    start <- sample(c(NA, -1L, 100L), length(fill_cols), TRUE)
    code <- sample(c(NA, -1L), length(fill_cols), TRUE)
    expect_identical(cps(x, class_cols, fill_cols, start, code)$x,
                     ref_cps(x, class_cols, fill_cols, start, code))
  }
})

test_that("CPS_SeqHD_INTEGER tells apart keys whose hashes collide", {
  # 300,000 distinct keys give about ten pairs of equal 32-bit hashes,
  # whatever the salt; each key comes back once, and its second row must
  # take the value of its own first row, never that of a key with the same
  # hash.
  set.seed(5311)
  k <- sample(c(-1L, 1L), 300000, TRUE) * sample.int(.Machine$integer.max, 300000)
  k <- unique(k)
  n <- length(k)
  x <- cbind(c(k, rev(k)), c(seq_len(n), rep(NA, n)))
  got <- cps(x, 0L, 1L, -1L, NA_integer_)$x
  expect_identical(got[, 2], c(seq_len(n), rev(seq_len(n))))
})
