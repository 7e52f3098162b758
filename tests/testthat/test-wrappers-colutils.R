# col_means(), mean_fill(), na_flags(), weight_columns() against base R.

is_na_only <- function(x) is.na(x) & !is.nan(x)

# Mean of the non-NA cells, NaN counting as a value; summed in order in
# double precision, as the native loop does (base sum() accumulates longer).
ref_col_means <- function(x) {
  vapply(seq_len(ncol(x)), function(j) {
    v <- x[!is_na_only(x[, j]), j]
    Reduce(`+`, v, 0) / length(v)
  }, numeric(1))
}

fixture <- cbind(a = c(1, NA, 4, 2.5), b = NA_real_, c = c(2, NaN, NA, 1), d = c(-1, 0, 3, 7))
rownames(fixture) <- c("r1", "r2", "r3", "r4")

test_that("col_means() leaves out NA but not NaN, names by column", {
  expect_identical(col_means(fixture), c(a = 2.5, b = NaN, c = NaN, d = 2.25))
  set.seed(1)
  x <- matrix(rnorm(60), 10)
  x[sample(60, 15)] <- NA
  expect_identical(col_means(x), ref_col_means(x))
  expect_identical(col_means(matrix(c(1L, NA, 4L, TRUE), 2)), c(1, 2.5))
})

test_that("mean_fill() writes each column's mean into its NA cells only", {
  y <- mean_fill(fixture)
  expect_identical(dimnames(y), dimnames(fixture))
  expect_identical(y[, "a"], c(r1 = 1, r2 = 2.5, r3 = 4, r4 = 2.5))
  expect_identical(y[, "b"], c(r1 = NaN, r2 = NaN, r3 = NaN, r4 = NaN))
  expect_identical(y[, "c"], c(r1 = 2, r2 = NaN, r3 = NaN, r4 = 1))
  expect_identical(y[, "d"], fixture[, "d"])
  expect_identical(mean_fill(matrix(c(1L, NA, 3L), 3)), matrix(c(1, 2, 3), 3))
})

test_that("na_flags() is TRUE exactly for NA", {
  f <- na_flags(fixture)
  expect_identical(f, is_na_only(fixture))
  expect_identical(na_flags(matrix(c(1L, NA), 1)), matrix(c(FALSE, TRUE), 1))
})

test_that("weight_columns() multiplies each column by its weight", {
  x <- cbind(c(1, 2), c(NA, 3), c(4, 5))
  expect_identical(weight_columns(x, c(10, 100, 1000)), cbind(c(10, 20), c(NA, 300), c(4000, 5000)))
  expect_identical(weight_columns(fixture, c(1, 2, 0, 0.5)), sweep(fixture, 2, c(1, 2, 0, 0.5), `*`))
  expect_true(is.na(weight_columns(x, c(1, 0, 1))[1, 2]))
})

test_that("empty matrices give empty or NaN results", {
  no_rows <- matrix(numeric(), 0, 2, dimnames = list(NULL, c("u", "v")))
  no_cols <- matrix(numeric(), 3, 0)
  expect_identical(col_means(no_rows), c(u = NaN, v = NaN))
  expect_identical(col_means(no_cols), numeric())
  expect_identical(mean_fill(no_rows), no_rows)
  expect_identical(mean_fill(no_cols), no_cols)
  expect_identical(na_flags(no_cols), matrix(logical(), 3, 0))
  expect_identical(weight_columns(no_rows, c(1, 2)), no_rows)
  expect_identical(weight_columns(no_cols, numeric()), no_cols)
})

test_that("the caller's matrix is left as it was", {
  x <- fixture
  keep <- unserialize(serialize(x, NULL))
  mean_fill(x); na_flags(x); weight_columns(x, c(2, 2, 2, 2)); col_means(x)
  expect_identical(x, keep)
})

test_that("the native wrappers coerce integer and logical input to doubles", {
  xi <- matrix(c(1L, NA, 4L, 2L, 3L, NA), 3)
  xd <- xi + 0
  expect_identical(Zelbrant:::.nat_col_means(xi), Zelbrant:::.nat_col_means(xd))
  expect_identical(Zelbrant:::.nat_mean_fill(xi), Zelbrant:::.nat_mean_fill(xd))
  expect_identical(Zelbrant:::.nat_na_flags(xi == 1L), Zelbrant:::.nat_na_flags((xi == 1L) + 0))
  expect_identical(Zelbrant:::.nat_reweight(xi, 2:3), Zelbrant:::.nat_reweight(xd, c(2, 3)))
})
