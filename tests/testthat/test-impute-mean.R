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

test_that("class means are the row-order sums of the plain loop, to the bit", {
  # the sum in row order from +0, over observed cells only (NaN missing
  # unless a value), one class per value of g
  ref_mean <- function(v, cls, nan_value) {
    out <- v
    for (k in unique(cls)) {
      at <- which(cls == k)
      obs <- at[!(is.na(v[at]) & !(nan_value & is.nan(v[at])))]
      s <- 0
      for (i in obs) s <- s + v[i]
      m <- if (length(obs)) s / length(obs) else NA
      if (is.integer(v)) m <- as.integer(round(m))
      miss <- setdiff(at, obs)
      if (!is.na(m) || is.nan(m)) out[miss] <- m
    }
    out
  }
  set.seed(5)
  for (it in 1:40) {
    n <- sample(1:70, 1L)
    g <- sample(c(1, 2, 3, NA, NaN), n, TRUE)
    d <- data.frame(g = g, x = rnorm(n) * 10^sample(-3:3, 1L), i = sample(-50:50, n, TRUE))
    d$x[runif(n) < 0.3] <- NA
    d$x[runif(n) < 0.1] <- NaN
    d$i[runif(n) < 0.3] <- NA
    for (nan in c("missing", "value")) {
      for (by in list(NULL, "g")) {
        # as a value, NaN in g is a class of its own
        cls <- if (is.null(by)) rep(1, n) else if (nan == "value") match(g, unique(g)) else ifelse(is.na(g), -1, g)
        got <- suppressWarnings(impute_mean(d, c("x", "i"), by = by, nan = nan))
        label <- sprintf("iteration %d, nan %s, by %s", it, nan, toString(by))
        for (v in c("x", "i")) {
          expect_identical(got[[v]], ref_mean(d[[v]], cls, nan == "value"), label = paste(label, v))
        }
      }
    }
  }
})

test_that("impute_mean() gives date and time columns their mean date and time", {
  d <- data.frame(day = as.Date("2020-01-01") + c(0, NA, 4, NA, 1),
                  at = as.POSIXct("2020-01-01", tz = "UTC") + c(0, 60, NA, 90, NA), x = c(1, NA, 2, 3, 4))
  got <- impute_mean(d)
  expect_identical(got$day, as.Date("2020-01-01") + c(0, 2, 4, 2, 1))
  expect_identical(got$at[c(3L, 5L)], rep(as.POSIXct("2020-01-01 00:00:50", tz = "UTC"), 2L))
  expect_identical(got$x[2], 2.5)
})
