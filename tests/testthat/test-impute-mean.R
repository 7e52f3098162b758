test_that("missing cells take the column mean; integers keep their type", {
  d <- data.frame(x = c(1, NA, 4, NA), n = c(1L, 2L, NA, 2L), s = c("a", NA, "b", "c"),
                  stringsAsFactors = FALSE)
  got <- impute_mean(d)
  expect_identical(got$x, c(1, 2.5, 4, 2.5))
  expect_identical(got$n, c(1L, 2L, 2L, 2L))
  expect_identical(got$s, d$s)
  rec <- imputation(got)
  expect_identical(rec$row, c(2L, 4L, 3L))
  expect_identical(rec$donor, rep(NA_integer_, 3))

  m <- cbind(a = c(NA, 2, 6), b = c(1, 1, NA))
  expect_identical(as.vector(impute_mean(m)), c(4, 2, 6, 1, 1, 1))
})

test_that("NaN is missing unless taken as a value, and an all-missing column stays missing", {
  d <- data.frame(x = c(NaN, 1, NA), y = rep(NA_real_, 3), z = c(1, NA, 3))
  expect_warning(got <- impute_mean(d), "3 of 6 missing cells stay missing")
  expect_identical(got$x, c(1, 1, 1))
  expect_identical(got$y, d$y)
  expect_identical(got$z, c(1, 2, 3))
  # as a value, NaN makes the mean NaN, which is passed on
  expect_warning(got <- impute_mean(d, nan = "value"), "3 of 5 missing cells stay missing")
  expect_true(is.nan(got$x[3]))
  expect_warning(got <- impute_mean(d, "y"), "No missing cell could be filled")
  expect_identical(got, suppressWarnings(impute_mean(d, "y", nan = "value")))
})
