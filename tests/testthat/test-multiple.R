# Multiple imputations: the object, its accessor and the hand-over to mice.

test_that("the m data sets, one at a time, as a list and in the long form", {
  aq <- airquality
  mi <- hotdeck_random(aq, by = "Month", selection = "abb", m = 3, seed = 1)
  expect_s3_class(mi, "zelbrant_mi")
  expect_identical(mi$m, 3L)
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

test_that("an object whose parts were changed is refused, not half read", {
  mi <- hotdeck_random(data.frame(a = c(1, NA, 3, NaN), b = c(NA, 2, 3, 4)), m = 2, seed = 1)
  twists <- list(
    state         = function(x) { x$state <- 1; x },
    inner_state   = function(x) { x$state$state <- "a"; x },
    data          = function(x) { x$state$data <- 1:3; x },
    input         = function(x) { x$data <- x$data[1:2, ]; x },
    m_fraction    = function(x) { x$m <- 2.5; x },
    m_one         = function(x) { x$m <- 1L; x },
    method        = function(x) { x$method <- character(); x },
    flags         = function(x) { x$state$state$flags <- NA; x },
    nan_cells     = function(x) { x$state$state$nan_cells <- list(`1` = 99); x },
    columns       = function(x) { attr(x, "imputation")$columns <- 1; x },
    column_name   = function(x) { names(attr(x, "imputation")$columns)[1] <- "z"; x },
    rows          = function(x) { attr(x, "imputation")$columns$a$rows <- 9L; x },
    donor_shape   = function(x) { attr(x, "imputation")$columns$a$donor <- 1:2; x },
    donor_outside = function(x) { attr(x, "imputation")$columns$a$donor[] <- 7L; x },
    settings      = function(x) { attr(x, "imputation")$settings <- 1; x }
  )
  for (k in names(twists)) {
    bad <- twists[[k]](mi)
    expect_error(complete_mi(bad), "parts have been changed", class = "zelbrant_error", info = k)
    expect_error(complete_mi(bad, "long"), "parts have been changed", class = "zelbrant_error", info = k)
  }
  expect_no_error(complete_mi(mi, "long", include = TRUE))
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
  # flag columns are no variables for mice
  mids <- as_mids(mi)
  expect_equal(mice::complete(mids, 3), complete_mi(mi, 3)[, names(airquality), with = FALSE],
               ignore_attr = TRUE)
  expect_identical(unname(mids$method[c("Ozone", "Solar.R", "Wind")]), c("hotdeck_random", "hotdeck_random", ""))
})

test_that("each imputation takes the nearest donor of a bootstrap resample of the pool", {
  # 200 donors at x = 1..200 and recipients at 0. The nearest donor drawn
  # into a resample of the 200 is donor r with probability (1 - q) q^(r - 1),
  # q = (1 - 1/200)^200: about 0.63, 0.23, 0.09 and 0.05 for 4 or more.
  nd <- 200
  d <- data.frame(x = c(seq_len(nd), 0, 0), y = c(seq_len(nd), NA, NA))
  q <- (1 - 1 / nd)^nd
  p <- c((1 - q) * q^(0:2), q^3)
  cases <- list(
    nn    = function(m) hotdeck_nn(d, "y", "x", scale = "none", m = m, seed = 3),
    alloc = function(m) hotdeck_alloc(d, "y", "x", scale = "none", capacity = 2, m = m, seed = 3)
  )
  for (k in names(cases)) {
    don <- attr(cases[[k]](300), "imputation")$columns$y$donor
    # one resample per imputation, which both recipients share
    expect_identical(don[1, ], don[2, ], info = k)
    got <- tabulate(pmin(don[1, ], 4L), 4)
    expect_gt(suppressWarnings(stats::chisq.test(got, p = p))$p.value, 0.001)
    # the first imputation is a draw too, not the single hot deck's donor 1
    expect_false(all(don[1, ] == 1L), info = k)
  }
})

test_that("the bootstrap spreads a draw among the k nearest more than reseeding it does", {
  # repeating hotdeck_nn(k = 5) with other seeds treats the donors as the
  # population; against an F bound at the 0.001 level for 200 imputations
  set.seed(1)
  n <- 80
  d <- data.frame(x = stats::rnorm(n))
  d$y <- d$x + stats::rnorm(n, sd = 0.5)
  d$y[41:80] <- NA
  mi <- hotdeck_nn(d, "y", "x", k = 5, m = 200, seed = 1)
  proper <- apply(attr(mi, "imputation")$columns$y$donor, 2L, function(dn) mean(d$y[dn]))
  reseeded <- vapply(1:200, function(s) mean(hotdeck_nn(d, "y", "x", k = 5, seed = s)$y[41:80]), 0)
  expect_gt(stats::var(proper) / stats::var(reseeded), stats::qf(0.999, 199, 199))
})

test_that("imputations depend on the seed alone, not on blocks, and the object holds no data set copies", {
  aq <- airquality
  a <- hotdeck_nn(aq, c("Ozone", "Solar.R"), c("Wind", "Temp"), by = "Month", k = 3, m = 4, seed = 9)
  b <- hotdeck_nn(aq, c("Ozone", "Solar.R"), c("Wind", "Temp"), by = "Month", k = 3, m = 4, seed = 9,
                  block_size = 2)
  expect_identical(attr(a, "imputation")$columns, attr(b, "imputation")$columns)
  # the search serves every imputation from one index, the brute force from
  # the resampled pools: the same donors
  for (dn in c("pattern", "complete")) {
    s1 <- hotdeck_nn(aq, c("Ozone", "Solar.R"), c("Wind", "Temp"), by = "Month", donors = dn, k = 3,
                     m = 3, seed = 2)
    s2 <- hotdeck_nn(aq, c("Ozone", "Solar.R"), c("Wind", "Temp"), by = "Month", donors = dn, k = 3,
                     m = 3, seed = 2, search = "brute")
    expect_identical(attr(s1, "imputation")$columns, attr(s2, "imputation")$columns, info = dn)
  }
  don <- attr(a, "imputation")$columns$Ozone$donor
  expect_false(identical(don[, 1], don[, 2]))
  # every donor is of the recipient's month and observed where it misses
  rows <- attr(a, "imputation")$columns$Ozone$rows
  expect_true(all(aq$Month[don] == aq$Month[rows] & !is.na(aq$Ozone[don])))
  # a completed data set is the single hot deck's kind of result
  one <- complete_mi(a, 2)
  expect_identical(class(one), class(aq))
  expect_identical(one$Ozone[rows], aq$Ozone[don[, 2]])
  expect_identical(imputation(one)$donor[imputation(one)$variable == "Ozone"], don[, 2])
  # 4 bytes per cell and imputation, not a data set per imputation
  size <- function(m) as.double(utils::object.size(hotdeck_nn(aq, m = m, seed = 1)))
  cells <- sum(is.na(aq))
  expect_lt(size(40) - size(20), 20 * cells * 4 * 1.5)
})

test_that("with() fits the analysis in every completed data set for mice::pool()", {
  mi <- hotdeck_nn(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), k = 5, m = 5, seed = 4)
  fits <- with(mi, stats::lm(Ozone ~ Wind + Temp + Solar.R))
  expect_s3_class(fits, "mira")
  coefs <- vapply(complete_mi(mi, "all"), function(d) stats::coef(stats::lm(Ozone ~ Wind + Temp + Solar.R, d)),
                  double(4))
  expect_identical(sapply(fits$analyses, stats::coef), coefs)
  # a variable of the caller's frame is found after the data's columns
  w <- airquality$Temp
  expect_identical(with(mi, mean(Ozone * 0 + w))$analyses[[1]], mean(w))
  skip_if_not_installed("mice")
  pooled <- summary(mice::pool(fits))
  expect_equal(pooled$estimate, unname(rowMeans(coefs)))
  via_mids <- summary(mice::pool(with(as_mids(mi), stats::lm(Ozone ~ Wind + Temp + Solar.R))))
  expect_equal(pooled$std.error, via_mids$std.error)
})

test_that("summary() and plot_imputation() show each imputation", {
  d <- airquality
  d$f <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
  d$f[c(2, 9, 30)] <- NA
  mi <- hotdeck_nn(d, c("Ozone", "f"), c("Wind", "Temp"), m = 3, seed = 2)
  s <- summary(mi)
  expect_identical(s$variables$variable, c("Ozone", "f"))
  expect_identical(s$variables$missing, c(37L, 3L))
  don <- attr(mi, "imputation")$columns$Ozone$donor
  completed <- apply(don, 2L, function(dn) mean(c(d$Ozone[!is.na(d$Ozone)], d$Ozone[dn])))
  expect_equal(s$variables$between_sd[1], stats::sd(completed))
  expect_true(is.na(s$variables$imputed_mean[2]))
  expect_output(print(s), "summary of 3 imputations")
  # the panels: the observed values, then each imputation's
  v <- mi_values(mi)
  expect_identical(names(v$imputed$Ozone), c("1", "2", "3"))
  expect_identical(v$imputed$Ozone[["2"]], d$Ozone[don[, 2]])
  expect_identical(v$observed$f, d$f[!is.na(d$f)])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot_imputation(mi), mi)
})

test_that("a column named NA is read by position: the object stays whole, mice refuses it by name", {
  d <- airquality
  names(d)[4] <- NA
  # the default variables: every column but the class, the unnamed one among them
  mi <- hotdeck_random(d, by = "Month", selection = "abb", m = 3, seed = 1)
  expect_false(anyNA(complete_mi(mi, 2)[c("Ozone", "Solar.R")]))
  expect_identical(summary(mi)$variables$variable, c("Ozone", "Solar.R"))
  expect_length(with(mi, mean(Ozone))$analyses, 3L)
  skip_if_not_installed("mice")
  expect_error(as_mids(mi), "column 4 is without a name", class = "zelbrant_error")
})

test_that("multiple imputations of a data set without rows are a whole object without cells", {
  mi <- hotdeck_nn(airquality[0, ], c("Ozone", "Solar.R"), c("Wind", "Temp"), k = 5, m = 3, seed = 1)
  expect_identical(dim(complete_mi(mi, 2)), c(0L, 6L))
})
