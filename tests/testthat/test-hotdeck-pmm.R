# hotdeck_pmm(): the donor search on predicted means against a plain R
# version, the regressions and their posterior draws, and the method's
# contracts (classes, limits, types, errors).

# The plain search: each recipient in turn, among the donors of its class
# that have uses left, ordered by distance, then those below the recipient's
# mean before those at or above it, then position; the k nearest, the k-th
# place shared by every donor at its distance.
plain_pmm_match <- function(d_pred, d_rows, start, len, pred, cls, u, k, limit = NULL) {
  left <- if (is.null(limit)) rep(Inf, length(d_pred)) else limit
  out <- rep(NA_integer_, length(pred))
  for (i in seq_along(pred)) {
    pos <- start[cls[i]] + seq_len(len[cls[i]])
    pos <- pos[left[pos] > 0]
    if (!length(pos)) next
    dist <- abs(d_pred[pos] - pred[i])
    pos <- pos[order(dist, d_pred[pos] >= pred[i], pos)]
    dist <- abs(d_pred[pos] - pred[i])
    if (length(pos) <= k) {
      pick <- pos[floor(u[i] * length(pos)) + 1]
    } else {
      closer <- pos[dist < dist[k]]
      tie <- pos[dist == dist[k]]
      need <- k - length(closer)
      v <- u[i] * k
      pick <- if (v < length(closer)) closer[floor(v) + 1] else tie[floor((v - length(closer)) / need * length(tie)) + 1]
    }
    out[i] <- d_rows[pick]
    left[pick] <- left[pick] - 1
  }
  out
}

test_that("the search on predicted means is the plain one, with ties, classes and limits", {
  set.seed(11)
  for (case in 1:60) {
    n_class <- sample(1:3, 1)
    nd <- sample(0:25, n_class, replace = TRUE)
    # coarse means give ties within and across the two sides
    d_pred <- unlist(lapply(nd, function(n) sort(sample(c(0:6, 2.5), n, replace = TRUE))))
    d_rows <- sample.int(1000, length(d_pred))
    start <- cumsum(nd) - nd
    nr <- sample(1:30, 1)
    cls <- sample(which(nd > 0), nr, replace = TRUE)
    if (!any(nd > 0)) next
    pred <- sample(c(-1, 0:6, 1.25, 2.5, 7), nr, replace = TRUE)
    u <- stats::runif(nr)
    k <- sample(c(1, 2, 3, 5, 30), 1)
    limit <- if (case %% 2) NULL else sample(c(0, 1, 2, .Machine$double.xmax), length(d_pred), replace = TRUE)
    want <- plain_pmm_match(d_pred, d_rows, start, nd, pred, cls, u, k, limit)
    got <- pmm_match(d_pred, d_rows, start, nd, pred, cls, u, k, limit)
    expect_identical(got, want, info = sprintf("case %d", case))
  }
  # unlimited recipients cut over threads find what one thread finds
  nd <- 5000
  d_pred <- sort(round(stats::rnorm(nd), 1))
  pred <- stats::rnorm(20000)
  u <- stats::runif(20000)
  one <- pmm_match(d_pred, seq_len(nd), 0, nd, pred, rep(1L, 20000), u, 5L)
  expect_identical(pmm_match(d_pred, seq_len(nd), 0, nd, pred, rep(1L, 20000), u, 5L, threads = 4L), one)
})

test_that("each recipient's donor is among the k of nearest predicted means, from its own class", {
  set.seed(3)
  n <- 400
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n), g = rep(c("a", "b"), n / 2))
  d$y <- 1 + 2 * d$x1 - d$x2 + (d$g == "b") * 3 + stats::rnorm(n)
  d$y[sample.int(n, 120)] <- NA
  k <- 3
  x <- hotdeck_pmm(d, "y", c("x1", "x2"), by = "g", k = k, seed = 1)
  rec <- imputation(x)
  expect_true(all(rec$filled))
  for (g in c("a", "b")) {
    obs <- which(d$g == g & !is.na(d$y))
    fit <- stats::lm(y ~ x1 + x2, d[obs, ])
    pr <- stats::predict(fit, d)
    for (r in rec$row[d$g[rec$row] == g]) {
      near <- obs[order(abs(pr[obs] - pr[r]))][seq_len(k)]
      expect_true(rec$donor[rec$row == r] %in% near)
    }
  }
  expect_identical(x$y[rec$row], d$y[rec$donor])
  # the draws spread over the k: all of them serve somebody
  expect_gt(length(unique(rec$donor)), 0.6 * nrow(rec))
  # a recipient without x2 is predicted from x1 alone, by the regression
  # over the donors that have x1, not from a mean put in for x2
  e <- d[d$g == "a", ]
  e$x2[which(is.na(e$y))[1:20]] <- NA
  lost <- which(is.na(e$y) & is.na(e$x2))
  rec <- imputation(hotdeck_pmm(e, "y", c("x1", "x2"), k = k, seed = 2))
  obs <- which(!is.na(e$y))
  pr <- stats::predict(stats::lm(y ~ x1, e[obs, ]), e)
  for (r in lost) {
    expect_true(rec$donor[rec$row == r] %in% obs[order(abs(pr[obs] - pr[r]))][seq_len(k)])
  }
})

test_that("posterior draws of the coefficients spread as the posterior does", {
  # the normal linear model with a flat prior: each coefficient is the
  # estimate plus a t deviate with df degrees of freedom times its
  # standard error; 400 draws
  set.seed(5)
  n <- 60
  x <- cbind(1, stats::rnorm(n), stats::runif(n))
  y <- as.vector(x %*% c(1, 2, -1)) + stats::rnorm(n)
  fit <- pmm_fit(x, y, rep(1L, n), 1L)
  keys <- stream_keys(7L, class_hashes(), "posterior", 400L)
  draws <- vapply(1:400, function(j) pmm_draw_coef(fit, keys, 1L, j, 1L)[1, ], double(3))
  ols <- stats::lm.fit(x, y)
  se <- sqrt(diag(chol2inv(qr.R(ols$qr))) * sum(ols$residuals^2) / (n - 3))
  expect_equal(fit$coef[1, ], unname(ols$coefficients), tolerance = 1e-4)
  sd_t <- se * sqrt((n - 3) / (n - 5))
  expect_true(all(abs(rowMeans(draws) - fit$coef[1, ]) < 4 * sd_t / sqrt(400)))
  expect_equal(apply(draws, 1, stats::sd), sd_t, tolerance = 0.15)
  # other imputations, targets and classes draw apart
  expect_false(identical(pmm_draw_coef(fit, keys, 1L, 1L, 1L), pmm_draw_coef(fit, keys, 1L, 1L, 2L)))
  # with m > 1 the imputations differ, and they add between-imputation variance
  # (20 donors for 40 recipients: the estimates are uncertain)
  d <- data.frame(x1 = x[, 2], x2 = x[, 3], y = y)
  d$y[1:40] <- NA
  mi <- hotdeck_pmm(d, "y", m = 100, bootstrap = FALSE, seed = 2)
  don <- attr(mi, "imputation")$columns$y$donor
  means <- apply(don, 2, function(dn) mean(d$y[dn]))
  single <- vapply(1:100, function(s) mean(hotdeck_pmm(d, "y", seed = s)$y[1:40]), 0)
  expect_gt(stats::var(means) / stats::var(single), stats::qf(0.999, 99, 99))
})

test_that("the bootstrap draws each imputation's donors from a resample", {
  # y = 2 x exactly: the posterior draws change nothing, and without the
  # bootstrap the recipients at 0 always take donor 1, whose prediction is
  # nearest; with it, donor r with probability (1 - q) q^(r - 1) as for
  # the nearest-neighbour hot deck
  nd <- 200
  d <- data.frame(x = c(seq_len(nd), 0, 0), y = c(2 * seq_len(nd), NA, NA))
  don <- function(b) attr(hotdeck_pmm(d, "y", "x", k = 1, m = 300, bootstrap = b, seed = 3), "imputation")$columns$y$donor
  expect_true(all(don(FALSE) == 1L))
  got <- don(TRUE)
  q <- (1 - 1 / nd)^nd
  p <- c((1 - q) * q^(0:2), q^3)
  expect_gt(suppressWarnings(stats::chisq.test(tabulate(pmin(got[1, ], 4L), 4), p = p))$p.value, 0.001)
  # under a limit, a donor drawn twice still serves once
  lim <- hotdeck_pmm(d, "y", "x", k = 1, donor_limit = 1, m = 50, seed = 6)
  dl <- attr(lim, "imputation")$columns$y$donor
  expect_true(all(dl[1, ] != dl[2, ]))
})

test_that("targets keep their type, donor limits hold per variable, and classes without donors are left", {
  d <- data.frame(x = c(1:12, 1.5, 4.5, 8.5, 11.5),
                  i = c(1:12, NA, NA, NA, NA),
                  f = factor(c(rep(c("lo", "hi"), 6), NA, NA, NA, NA), levels = c("lo", "hi")),
                  l = c(rep(c(TRUE, FALSE, FALSE), 4), NA, NA, NA, NA),
                  s = c(letters[1:12], NA, NA, NA, NA),
                  t = as.Date("2020-01-01") + c(1:12, NA, NA, NA, NA),
                  g = c(rep("a", 8), rep("b", 4), "a", "a", "c", "b"))
  x <- hotdeck_pmm(d, c("i", "f", "l", "s", "t"), "x", by = "g", k = 2, donor_limit = 1, seed = 4)
  expect_identical(lapply(x, class), lapply(d, class))
  expect_identical(levels(x$f), levels(d$f))
  rec <- imputation(x)
  # class c has no donor; the others are filled from their own class, each
  # donor at most once per variable
  expect_identical(rec$filled, rep(d$g[13:16] != "c", 5))
  ok <- rec[rec$filled, ]
  expect_true(all(d$g[ok$donor] == d$g[ok$row]))
  expect_false(any(duplicated(ok[c("variable", "donor")])))
  expect_identical(x$i[ok$row[ok$variable == "i"]], d$i[ok$donor[ok$variable == "i"]])
})

test_that("bad arguments name themselves", {
  d <- data.frame(y = c(1, NA, 3), x = c(1, 2, 3), z = I(list(1, 2, 3)), w = c(1, Inf, 2))
  expect_snapshot(error = TRUE, {
    hotdeck_pmm(d, "y", "z")
    hotdeck_pmm(d, "y", "w")
    hotdeck_pmm(d, "z", "x")
    hotdeck_pmm(d, "y", "x", k = 0)
    hotdeck_pmm(d, "y", "x", by = "x")
    hotdeck_pmm(d, "y", "x", 5)
  })
})
