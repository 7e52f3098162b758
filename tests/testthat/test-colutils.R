test_that("column means count only non-NA cells and add onto the incoming means", {
  # Each: columns, incoming means, expected means.
  cases <- list(
    "plain means"                  = list(cbind(c(1, 2, 3), c(4, NA, 8)),      c(0, 0),   c(2, 6)),
    "all NA: 0 / 0 is NaN, not NA" = list(cbind(c(NA, NA, NA)),                 0,         NaN),
    "an ordinary NaN is a value"   = list(cbind(c(1, NaN, NA)),                 0,         NaN),
    "3 on entry, (1, NA, 4)"       = list(cbind(c(1, NA, 4)),                   3,         4),
    "1 on entry, all NA: +Inf"     = list(cbind(c(NA, NA, NA)),                 1,         Inf),
    "-1 on entry, all NA: -Inf"    = list(cbind(c(NA, NA)),                     -1,        -Inf),
    "NA on entry stays NA"         = list(cbind(c(1, 2)),                       NA,        NA),
    "ascending rows: 1 is lost"    = list(cbind(c(1, 1e16, -1e16)),             0,         0),
    "infinities"                   = list(cbind(c(Inf, 1), c(Inf, -Inf)),       c(0, 0),   c(Inf, NaN))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_same_doubles(col_c_means(case[[1]], case[[2]]), case[[3]], label = name)
    expect_same_doubles(col_ref_means(case[[1]], case[[2]]), case[[3]], label = paste("ref:", name))
  }
})

test_that("column means of empty shapes", {
  # No rows: every incoming mean is divided by a zero count.
  expect_same_doubles(col_c_means(matrix(numeric(0), 0, 3), c(0, 2, -0)), c(NaN, Inf, NaN))
  expect_same_doubles(col_c_means(matrix(numeric(0), 0, 2), c(0, 0), nrow = -2), c(NaN, NaN))
  # No columns: nothing changes.
  expect_same_doubles(col_c_means(matrix(1, 2, 1), 5, ncol = 0), 5)
  expect_same_doubles(col_c_means(matrix(1, 2, 1), 5, ncol = -1), 5)
})

test_that("mean fill writes the column mean into NA cells only", {
  # Each: columns before, columns after.
  cases <- list(
    "NA cells get the mean"        = list(cbind(c(1, NA, 3), c(NA, 4, 8)),  cbind(c(1, 2, 3),         c(6, 4, 8))),
    "all NA: NaN, not NA"          = list(cbind(c(NA, NA)),                 cbind(c(NaN, NaN))),
    "NaN: the mean is NaN"         = list(cbind(c(NaN, NA, 2)),             cbind(c(NaN, NaN, 2))),
    "no NA: unchanged"             = list(cbind(c(1, -0, NaN, Inf)),        cbind(c(1, -0, NaN, Inf))),
    "NA at both ends"              = list(cbind(c(NA, 1, 2, NA)),           cbind(c(1.5, 1, 2, 1.5))),
    "ascending rows: 1 is lost"    = list(cbind(c(1, 1e16, -1e16, NA)),     cbind(c(1, 1e16, -1e16, 0)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_same_doubles(col_c_impute_mean(case[[1]]), as.vector(case[[2]]), label = name)
    expect_same_doubles(as.vector(col_ref_impute_mean(case[[1]])), as.vector(case[[2]]),
                        label = paste("ref:", name))
  }
  # No rows or no columns: nothing changes.
  x <- cbind(c(NA, 1), c(NA, NA))
  expect_same_doubles(col_c_impute_mean(x, nrow = 0), as.vector(x))
  expect_same_doubles(col_c_impute_mean(x, nrow = -1), as.vector(x))
  expect_same_doubles(col_c_impute_mean(x, ncol = 0), as.vector(x))
})

test_that("means and mean fill agree with the plain R steps on random data", {
  set.seed(11)
  # -NA_real_ is NA with another bit pattern; columns without NaN or with
  # NA alone take other paths through the kernels than mixed ones.
  pool <- c(0, -0, 1e300, -1e300, Inf, -Inf, NaN, NA, -NA_real_, 1e16, -1e16)
  for (shape in list(c(1, 1), c(7, 3), c(40, 9), c(3, 25), c(200, 30))) {
    n <- prod(shape)
    v <- ifelse(runif(n) < 0.6, round(rnorm(n), 3), sample(pool, n, replace = TRUE))
    v[sample(n, n %/% 2)] <- round(rnorm(n %/% 2), 2)
    x <- matrix(v, shape[1], shape[2])
    x[sample(n, n %/% 5)] <- NA
    # Odd columns hold NA of R's own pattern as their only NaN.
    odd <- seq(1, ncol(x), by = 2)
    x[, odd][is.nan(x[, odd]) | is.na(x[, odd])] <- NA_real_
    incoming <- sample(c(0, 0, 1.5, -2, NaN, 1e308), shape[2], replace = TRUE)
    label <- paste(shape, collapse = " x ")
    expect_same_doubles(col_c_means(x, incoming), col_ref_means(x, incoming), label = label)
    expect_same_doubles(col_c_impute_mean(x), as.vector(col_ref_impute_mean(x)), label = label)
    # With zeros on entry the means are the values the fill writes.
    filled <- matrix(col_c_impute_mean(x), nrow(x))
    means <- col_c_means(x)
    for (c in seq_len(ncol(x))) {
      hole <- col_is_na(x[, c])
      expect_same_doubles(filled[hole, c], rep(means[c], sum(hole)), label = label)
    }
  }
})

test_that("NA flags: 1 for NA, +0 for everything else, in the first nrow * ncol cells", {
  x <- c(1, NA, NaN, 0, NA, 7, 8)
  expect_same_doubles(col_c_test_na(x, 2, 3), c(0, 1, 0, 0, 1, 0, 8))
  # The counts enter only through their product.
  expect_same_doubles(col_c_test_na(x, 3, 2), c(0, 1, 0, 0, 1, 0, 8))
  expect_same_doubles(col_c_test_na(c(-0, Inf, -Inf, NA), 4, 1), c(0, 0, 0, 1))
  expect_same_doubles(col_c_test_na(c(-0, NA), 1, 1), c(0, NA))
  for (counts in list(c(0, 3), c(2, 0), c(-1, 3), c(2, -1))) {
    expect_same_doubles(col_c_test_na(x, counts[1], counts[2]), x,
                        label = paste(counts, collapse = ", "))
  }
})

test_that("reweighting multiplies each column by its weight; NA stays NA", {
  x <- cbind(c(1, 2), c(NA, 3), c(4, 5))
  expect_same_doubles(col_c_reweight(x, c(10, 100, 1000)), c(10, 20, NA, 300, 4000, 5000))
  expect_same_doubles(col_c_reweight(cbind(c(NaN, Inf, 1, -1)), 0), c(NaN, NaN, 0, -0))
  expect_same_doubles(col_c_reweight(cbind(c(2, NA)), -Inf), c(-Inf, NA))
  for (counts in list(c(0, 3), c(2, 0), c(-1, 3), c(2, -1))) {
    expect_same_doubles(col_c_reweight(x, c(10, 100, 1000), counts[1], counts[2]), as.vector(x),
                        label = paste(counts, collapse = ", "))
  }
})

test_that("constant fills set the first n elements, called as compiled code calls them", {
  shim <- col_set_value_shim()
  skip_if(is.null(shim), "no compiler for the test shim")
  on.exit(shim$unload())
  expect_same_doubles(shim$set_value(c(1, 2, 3, 4), 9, 3), c(9, 9, 9, 4))
  expect_same_doubles(shim$set_value(c(1, 2, 3, 4), -0, 4), c(-0, -0, -0, -0))
  expect_same_doubles(shim$set_value(c(1, 2), NA, 1), c(NA, 2))
  expect_same_doubles(shim$set_value(c(1, 2), NaN, 2), c(NaN, NaN))
  expect_same_doubles(shim$set_value(c(1, 2, 3), 9, 0), c(1, 2, 3))
  expect_same_doubles(shim$set_value(c(1, 2, 3), 9, -2), c(1, 2, 3))
  expect_identical(shim$set_value_int(1:4, 7L, 3), c(7L, 7L, 7L, 4L))
  expect_identical(shim$set_value_int(1:4, NA_integer_, 2), c(NA, NA, 3L, 4L))
  expect_identical(shim$set_value_int(1:3, 7L, 0), 1:3)
  expect_identical(shim$set_value_int(1:3, 7L, -1), 1:3)
})
