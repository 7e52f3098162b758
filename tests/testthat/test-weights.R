# Survey weights in every method: the argument, donors of weight 0, and
# what the weights change where a method defines it, on fixtures small
# enough to check by hand.

# Two classes; in each, the rows of weight 0 are the nearest donors of
# every recipient, so that a method that lets them donate picks them.
weights_fixture <- function() {
  data.frame(g = rep(1:2, each = 8),
             x = c(1, 2, 3, 4, 5, 6, NA, NA, 11, 12, 13, 14, 15, 16, NA, NA),
             z = c(1, 2, 3, 4.9, 5.1, 6, 5, 5, 1, 2, 3, 4.9, 5.1, 6, 5, 5),
             w = c(2, 1, 3, 0, 0, 1, 0, 1, 2, 1, 3, 0, 0, 1, 1, 0))
}

weighted_calls <- list(
  random_srswr    = function(d, ...) hotdeck_random(d, "x", by = "g", ...),
  random_srswor   = function(d, ...) hotdeck_random(d, "x", by = "g", selection = "srswor", ...),
  random_weighted = function(d, ...) hotdeck_random(d, "x", by = "g", selection = "weighted", ...),
  random_abb      = function(d, ...) hotdeck_random(d, "x", by = "g", selection = "abb", ...),
  random_limit    = function(d, ...) hotdeck_random(d, "x", by = "g", selection = "srswor", donor_limit = 1, ...),
  nn              = function(d, ...) hotdeck_nn(d, "x", match_on = "z", by = "g", ...),
  nn_brute_first  = function(d, ...) hotdeck_nn(d, "x", match_on = "z", by = "g", search = "brute", ties = "first",
                                                order = "random", ...),
  nn_k            = function(d, ...) hotdeck_nn(d, "x", match_on = "z", by = "g", k = 3, ...),
  nn_limit        = function(d, ...) hotdeck_nn(d, "x", match_on = "z", by = "g", donor_limit = 1, ...),
  nn_complete     = function(d, ...) hotdeck_nn(d, "x", match_on = "z", by = "g", donors = "complete", ...),
  alloc           = function(d, ...) hotdeck_alloc(d, "x", match_on = "z", by = "g", ...),
  alloc_vogel     = function(d, ...) hotdeck_alloc(d, "x", match_on = "z", by = "g", heuristic = "vogel", ...),
  pmm             = function(d, ...) hotdeck_pmm(d, "x", match_on = "z", by = "g", k = 2, ...)
)

test_that("a row of weight 0 never donates, and is still filled where it is missing", {
  d <- weights_fixture()
  zero <- which(d$w == 0)
  for (nm in names(weighted_calls)) {
    f <- weighted_calls[[nm]]
    for (m in c(1, 40)) {
      if (m > 1 && grepl("limit|vogel", nm)) next
      x <- f(d, survey_weights = "w", m = m, seed = 3)
      donors <- imputation(x)$donor
      expect_false(any(donors %in% zero), label = sprintf("%s, m = %d", nm, m))
      expect_true(all(!is.na(donors)), label = sprintf("%s, m = %d", nm, m))
      # the weight may also be a vector, and then gives the same
      if (m == 1) expect_identical(f(d[-4], survey_weights = d$w, seed = 3)$x, x$x, label = nm)
    }
    # without weights these fixtures do use the rows of weight 0
    if (grepl("^(nn|alloc$|pmm)", nm)) expect_true(any(imputation(f(d, seed = 3))$donor %in% zero), label = nm)
  }
  # the sequential hot deck carries the last row of positive weight
  s <- hotdeck_seq(d, "x", by = "g", survey_weights = "w")
  expect_identical(imputation(s)$donor, c(6L, 6L, 14L, 14L))
  expect_identical(hotdeck_seq(data.frame(x = c(1, 2, NA, NA)), survey_weights = c(1, 0, 1, 0))$x, c(1, 2, 1, 1))
})

test_that("a pool with donors of weight 0 only is counted in the warning", {
  d <- data.frame(x = c(1, 2, NA, 5, NA), z = c(1, 2, 1.5, 9, 9), g = c(1, 1, 1, 2, 2),
                  w = c(1, 1, 1, 0, 1))
  for (nm in c("random_srswr", "random_weighted", "random_abb", "nn", "nn_brute_first", "alloc", "pmm")) {
    f <- weighted_calls[[nm]]
    expect_warning(x <- f(d, survey_weights = "w", seed = 1),
                   "no donor of positive weight in the (pool|class)", label = nm)
    if (!grepl("pmm", nm)) expect_warning(f(d, survey_weights = "w", seed = 1), "(1 cell, 1 recipient)", fixed = TRUE)
    expect_identical(x$x, c(1, 2, x$x[3], 5, NA), label = nm)
  }
  expect_warning(impute_mean(d, "x", by = "g", survey_weights = "w"), "without an observed value of positive weight")
})

test_that("bad survey weights name the argument before any work", {
  d <- data.frame(x = c(1, NA, 3), z = c(1, 2, 3), w = c(1, 1, 1), s = c("a", "b", "c"))
  calls <- list(
    random = function(w, ...) hotdeck_random(d, "x", survey_weights = w, ...),
    nn     = function(w, ...) hotdeck_nn(d, "x", match_on = "z", survey_weights = w, ...),
    alloc  = function(w, ...) hotdeck_alloc(d, "x", match_on = "z", survey_weights = w, ...),
    pmm    = function(w, ...) hotdeck_pmm(d, "x", match_on = "z", survey_weights = w, ...),
    mean   = function(w, ...) impute_mean(d, "x", survey_weights = w, ...),
    seq    = function(w, ...) hotdeck_seq(d, "x", survey_weights = w, ...)
  )
  bad <- list(
    list(c(1, -1, 1),        "non-negative finite numbers, not -1 at position 2"),
    list(c(1, NA, 1),        "non-negative finite numbers, not NA at position 2"),
    list(c(1, Inf, 1),       "non-negative finite numbers, not Inf at position 2"),
    list(c(1, 1),            "of length 3, not length 2"),
    list(c("w", "z"),        "the name of one column"),
    list(factor("w"),        "the name of one column"),
    list(TRUE,               "a numeric vector of one weight per row"),
    list(list(1, 1, 1),      "a numeric vector of one weight per row"),
    list("nope",             "nope"),
    list("s",                "a numeric column, not column \"s\"")
  )
  for (nm in names(calls)) {
    for (b in bad) {
      expect_error(calls[[nm]](b[[1]]), paste0("`survey_weights` must be ", ".*", b[[2]]),
                   class = "zelbrant_error", label = paste(nm, deparse(b[[1]])))
    }
    # the weight column is never imputed
    f <- switch(nm, random = hotdeck_random, nn = hotdeck_nn, alloc = hotdeck_alloc, pmm = hotdeck_pmm,
                mean = impute_mean, seq = hotdeck_seq)
    expect_error(f(d, c("x", "w"), survey_weights = "w"), "survey weight column", class = "zelbrant_error",
                 label = nm)
  }
  expect_snapshot(error = TRUE, {
    hotdeck_nn(d, survey_weights = c(1, -1, 1))
    hotdeck_nn(d, survey_weights = "nope")
  })
})

test_that("the weight column is neither imputed nor matched on by default", {
  d <- data.frame(x = c(1, NA, 3, 4), z = c(1, 2, 3, 4), w = c(1, NA, 1, 1) * 0 + 1)
  d$w[2] <- 5
  for (f in list(hotdeck_random, hotdeck_nn, hotdeck_alloc, hotdeck_pmm, impute_mean, hotdeck_seq)) {
    x <- f(d, survey_weights = "w")
    expect_identical(unique(imputation(x)$variable), "x")
    s <- attr(x, "imputation")$settings
    expect_identical(s$survey_weights, "w")
    if (!is.null(s$match_on)) expect_false("w" %in% s$match_on)
  }
  # matched on w as well, row 3 would take row 1 (far in z, equal in w)
  e <- data.frame(x = c(10, 20, NA), z = c(0, 5, 4), w = c(5, 1, 5))
  expect_identical(hotdeck_nn(e, survey_weights = "w", ties = "first")$x, c(10, 20, 20))
})

test_that("the weighted mean is sum(w x) / sum(w) per class", {
  d <- data.frame(g = c(1, 1, 1, 2, 2, 2), x = c(1, 3, NA, 10, NA, 40), w = c(3, 1, 5, 2, 7, 1),
                  i = c(1L, 4L, NA, 1L, 2L, NA))
  x <- impute_mean(d, c("x", "i"), by = "g", survey_weights = "w")
  expect_identical(x$x, c(1, 3, 1.5, 10, 20, 40))
  # integer columns round the weighted mean: (3 + 4) / 4, (2 + 14) / 9
  expect_identical(x$i, c(1L, 4L, 2L, 1L, 2L, 2L))
  expect_identical(impute_mean(d, "x", survey_weights = "w")$x[3], 66 / 7)
  # a weight of 0 drops its value, even an infinite one
  y <- data.frame(x = c(Inf, 2, 4, NA))
  expect_identical(impute_mean(y, survey_weights = c(0, 1, 3, 1))$x[4], 3.5)
  # sums that overflow are taken on scaled values, as without weights
  big <- data.frame(x = c(1e308, 1e308, NA))
  expect_equal(impute_mean(big, survey_weights = c(1, 3, 1))$x[3], 1e308)
})

test_that("weighted capacities share the demand by weight", {
  # donor 1 (weight 3) far, donor 2 (weight 1) near to all four recipients:
  # D = 4, capacities ceiling(4 x 3 / 4) = 3 and ceiling(4 x 1 / 4) = 1
  d <- data.frame(x = c(100, 200, NA, NA, NA, NA), z = c(0, 10, 9, 9.5, 10, 10.5), w = c(3, 1, 1, 1, 1, 1))
  plain <- hotdeck_alloc(d, "x", match_on = "z", ties = "first")
  expect_identical(as.vector(table(imputation(plain)$donor)), c(2L, 2L))
  x <- hotdeck_alloc(d, "x", match_on = "z", ties = "first", survey_weights = "w")
  expect_identical(imputation(x)$donor, c(1L, 1L, 2L, 1L))
  # equal weights are the capacities without weights
  expect_identical(hotdeck_alloc(d, "x", match_on = "z", ties = "first", survey_weights = rep(2, 6))$x, plain$x)
  # a capacity that is given is used as given
  cap <- hotdeck_alloc(d, "x", match_on = "z", ties = "first", capacity = c(1, 3, 0, 0, 0, 0), survey_weights = "w")
  expect_identical(as.vector(table(imputation(cap)$donor)), c(1L, 3L))
  expect_identical(Zelbrant:::weighted_capacity(c(1, 1, 2), c(1, 1, 1, 5)), c(1L, 1L, 1L, 3L))
})

test_that("the bootstrap of abb draws donors in proportion to their weight", {
  # one recipient, donors of weights 1 and 3: a resample slot is row 2 with
  # probability 3/4, so the recipient takes it with probability 3/4 (1/2
  # without weights)
  d <- data.frame(x = c(1, 2, NA))
  mi <- hotdeck_random(d, selection = "abb", survey_weights = c(1, 3, 1), m = 2000, seed = 2)
  expect_lt(abs(mean(imputation(mi)$donor == 2L) - 0.75), 0.04)
  plain <- hotdeck_random(d, selection = "abb", m = 2000, seed = 2)
  expect_lt(abs(mean(imputation(plain)$donor == 2L) - 0.5), 0.04)
})

test_that("the nearest-neighbour draws weigh the donors by their weight", {
  # 2000 recipients, three donors at distance 0 of weights 1, 2, 5: each
  # recipient draws one of them with probabilities 1/8, 2/8, 5/8 (equal
  # without weights)
  d <- data.frame(x = c(1, 2, 3, rep(NA, 2000)), z = 0)
  w <- c(1, 2, 5, rep(1, 2000))
  for (a in list(list(k = 1), list(k = 3, ties = "first"), list(k = 3, draw = "inverse"))) {
    x <- do.call(hotdeck_nn, c(list(d, "x", match_on = "z", survey_weights = w, seed = 1), a))
    got <- tabulate(imputation(x)$donor, 3) / 2000
    expect_lt(max(abs(got - c(1, 2, 5) / 8)), 0.035, label = deparse(a))
  }
  plain <- tabulate(imputation(hotdeck_nn(d, "x", match_on = "z", seed = 1))$donor, 3) / 2000
  expect_lt(max(abs(plain - 1 / 3)), 0.035)
  # the distance still decides: a nearer donor of small weight is taken
  e <- data.frame(x = c(1, 2, NA), z = c(0, 1, 0.1))
  expect_identical(hotdeck_nn(e, "x", match_on = "z", survey_weights = c(0.01, 100, 1), seed = 1)$x[3], 1)
})

test_that("predictive mean matching fits its regressions by weighted least squares", {
  set.seed(6)
  n <- 80
  d <- data.frame(x1 = stats::rnorm(n), f = factor(sample(c("a", "b"), n, TRUE)))
  d$y <- 1 + 2 * d$x1 + (d$f == "b") + stats::rnorm(n) * (1 + abs(d$x1))
  w <- stats::rexp(n)
  x <- pmm_design(list(pmm_predictor(d$x1, "x1"), pmm_predictor(d$f, "f")))
  fit <- pmm_fit(x, d$y, NULL, rep(1L, n), 1L, w = w)
  wls <- stats::lm.wfit(cbind(1, d$x1, d$f == "b"), d$y, w)
  expect_equal(fit$coef[1, ], unname(wls$coefficients), tolerance = 1e-4)
  expect_equal(fit$ss, sum(w * wls$residuals^2), tolerance = 1e-4)
  # not the unweighted fit, and the posterior draws do not depend on the scale
  expect_gt(max(abs(fit$coef - pmm_fit(x, d$y, NULL, rep(1L, n), 1L)$coef)), 0.01)
  keys <- stream_keys(3L, class_hashes(), "posterior", 2L)
  big <- pmm_fit(x, d$y, NULL, rep(1L, n), 1L, w = w * 1000)
  expect_equal(pmm_draw_coef(big, keys, 1L, 2L, 1L), pmm_draw_coef(fit, keys, 1L, 2L, 1L))
  # the method's donors follow the weighted fit: rows 1-4 say y = x1, rows
  # 5-8 y = x2; the recipient (1, 1) predicts 1 on either line, row 9 (1.2,
  # 0) is then nearest on the first, row 10 (0, 1.2) on the second
  e <- data.frame(x1 = c(0, 3, 0, 3, 0, 3, 0, 3, 1.2, 0, 1), x2 = c(0, 0, 3, 3, 0, 0, 3, 3, 0, 1.2, 1),
                  y = c(0, 3, 0, 3, 0, 0, 3, 3, 1.2, 1.2, NA))
  heavy <- function(rows) replace(rep(1, 11), rows, 100)
  for (cs in list(list(w = heavy(1:4), donor = 9L), list(w = heavy(5:8), donor = 10L))) {
    got <- hotdeck_pmm(e, "y", match_on = c("x1", "x2"), k = 1, survey_weights = cs$w, seed = 1)
    expect_identical(imputation(got)$donor, cs$donor)
  }
})

test_that("weighted results are the same on any number of threads", {
  set.seed(5)
  n <- 3000
  d <- data.frame(g = sample(1:6, n, TRUE), z = rnorm(n), x = rnorm(n), w = rexp(n) * (runif(n) > 0.3))
  d$x[sample(n, 600)] <- NA
  for (nm in c("random_weighted", "random_abb", "nn", "nn_k", "pmm")) {
    f <- weighted_calls[[nm]]
    one <- f(d, survey_weights = "w", seed = 4, m = 2, threads = 1)
    expect_identical(f(d, survey_weights = "w", seed = 4, m = 2, threads = 3), one, label = nm)
  }
})
