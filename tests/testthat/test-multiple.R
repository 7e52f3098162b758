# Multiple imputations: the object, its accessor and the hand-over to mice.

test_that("the m data sets, one at a time, as a list and in the long form", {
  aq <- airquality
  mi <- hotdeck_random(aq, by = "Month", selection = "abb", m = 3, seed = 1)
  expect_s3_class(mi, "zelbrant_mi")
  expect_length(mi, 3L)
  sets <- complete_mi(mi, "all")
  expect_identical(sets[[2]], complete_mi(mi, 2))
  one <- hotdeck_random(aq, by = "Month", selection = "abb", seed = 1)
  expect_identical(sets[[1]], one, ignore_attr = "imputation")
  expect_identical(imputation(sets[[1]]), imputation(one))
  for (s in sets) {
    expect_false(anyNA(s))
    obs <- !is.na(aq)
    expect_identical(as.matrix(s)[obs], as.matrix(aq)[obs])
  }
  long <- complete_mi(mi, "long")
  expect_identical(names(long), c(".imp", ".id", names(aq)))
  expect_identical(long$.imp, rep(1:3, each = nrow(aq)))
  expect_identical(long$.id, rep(seq_len(nrow(aq)), 3))
  expect_equal(long[long$.imp == 3, names(aq)], sets[[3]], ignore_attr = TRUE)
  with0 <- complete_mi(mi, "long", include = TRUE)
  expect_identical(with0[with0$.imp == 0, names(aq)], aq, ignore_attr = TRUE)
  # the record lists every imputation's donors
  rec <- imputation(mi)
  expect_identical(rec[rec$.imp == 2, -1], imputation(sets[[2]]), ignore_attr = TRUE)
  expect_output(print(mi), "<3 imputations: random hot deck>")
})

test_that("a matrix and a tibble give long forms as data frames", {
  skip_if_not_installed("tibble")
  x <- cbind(a = c(1, NA, 3, 4), b = c(NA, 2, 3, 4))
  long <- complete_mi(hotdeck_random(x, m = 2, seed = 1), "long")
  expect_identical(class(long), "data.frame")
  expect_identical(names(long), c(".imp", ".id", "a", "b"))
  tb <- tibble::as_tibble(airquality)
  mi <- hotdeck_random(tb, m = 2, seed = 1)
  expect_s3_class(complete_mi(mi, 1), "tbl_df")
  expect_identical(class(complete_mi(mi, "long")), "data.frame")
})

test_that("mice pools a regression over the imputations by Rubin's rules", {
  skip_if_not_installed("mice")
  mi <- hotdeck_random(airquality, variables = c("Ozone", "Solar.R"), by = "Month",
                       selection = "abb", m = 5, seed = 2)
  mids <- as_mids(mi)
  expect_s3_class(mids, "mids")
  expect_equal(mids$m, 5)
  for (j in 1:5) {
    expect_equal(mice::complete(mids, j), complete_mi(mi, j), ignore_attr = TRUE)
  }
  fits <- with(mids, stats::lm(Ozone ~ Wind + Temp))
  pooled <- summary(mice::pool(fits))
  coefs <- vapply(complete_mi(mi, "all"), function(d) stats::coef(stats::lm(Ozone ~ Wind + Temp, d)), double(3))
  expect_equal(pooled$estimate, unname(rowMeans(coefs)))
  # between-imputation variance enters the pooled standard errors
  within <- vapply(complete_mi(mi, "all"), function(d) diag(stats::vcov(stats::lm(Ozone ~ Wind + Temp, d))), double(3))
  expect_true(all(pooled$std.error^2 > rowMeans(within)))
})

test_that("bad arguments name themselves", {
  mi <- hotdeck_random(data.frame(a = c(1, NA, 3)), m = 2, seed = 1)
  expect_snapshot(error = TRUE, {
    complete_mi(airquality)
    complete_mi(mi, 3)
    complete_mi(mi, "wide")
    complete_mi(mi, 1, include = TRUE)
    as_mids(list())
  })
})

test_that("flag columns and data.tables pass through to the long form and mice", {
  skip_if_not_installed("data.table")
  dt <- data.table::as.data.table(airquality)
  mi <- hotdeck_random(dt, c("Ozone", "Solar.R"), by = "Month", m = 3, seed = 1, flags = TRUE)
  one <- complete_mi(mi, 2)
  expect_s3_class(one, "data.table")
  expect_identical(names(one), c(names(airquality), "Ozone_imp", "Solar.R_imp"))
  long <- complete_mi(mi, "long", include = TRUE)
  expect_identical(long$Ozone_imp[long$.imp == 0], rep(NA, nrow(airquality)))
  expect_identical(long$Ozone_imp[long$.imp == 1], is.na(airquality$Ozone))
  skip_if_not_installed("mice")
  expect_equal(mice::complete(as_mids(mi), 3), complete_mi(mi, 3), ignore_attr = TRUE)
})
