# hotdeck_pmm(): the donor search on predicted means against a plain R
# version, the regressions and their posterior draws, and the method's
# contracts (classes, limits, types, errors).

# The plain search: each recipient in turn, among the donors of its class
# that have uses left, ordered by distance, then those below the recipient's
# mean before those at or above it, then position; the k nearest, the k-th
# place shared by every donor at its distance; with survey weights `w`,
# drawn by weight (plain_weighted_pick()).
plain_pmm_match <- function(d_pred, d_rows, start, len, pred, cls, u, k, limit = NULL, w = NULL) {
  left <- if (is.null(limit)) rep(Inf, length(d_pred)) else limit
  out <- rep(NA_integer_, length(pred))
  for (i in seq_along(pred)) {
    pos <- start[cls[i]] + seq_len(len[cls[i]])
    pos <- pos[left[pos] > 0]
    if (!length(pos)) next
    dist <- abs(d_pred[pos] - pred[i])
    pos <- pos[order(dist, d_pred[pos] >= pred[i], pos)]
    dist <- abs(d_pred[pos] - pred[i])
    if (!is.null(w)) {
      pick <- plain_weighted_pick(pos, dist, w[pos], k, u[i])
    } else if (length(pos) <= k) {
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

# The weighted draw among the candidates `pos` in that order (`dist` and
# `w` theirs): the nearer ones weigh their weights, the block at the k-th
# distance (where it holds more than the places left) need / |block| of its
# weight; u times the total falls on a nearer one by running weight, or in
# the block, whose fraction it falls at picks there by running weight too.
# Whole and half weights keep every sum exact in any order.
plain_weighted_pick <- function(pos, dist, w, k, u) {
  kth <- dist[min(k, length(pos))]
  near <- dist < kth | dist == kth & sum(dist <= kth) <= k
  tie <- !near & dist == kth
  need <- min(k, length(pos)) - sum(near)
  ms <- sum(w[near])
  block <- if (need) need * (sum(w[tie]) / sum(tie)) else 0
  x <- u * (ms + block)
  if (x < ms) return(pos[near][which(cumsum(w[near]) > x)[1L]])
  pos[tie][which(cumsum(w[tie]) > (x - ms) / block * sum(w[tie]))[1L]]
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
    if (!any(nd > 0)) next
    cls <- which(nd > 0)[sample.int(sum(nd > 0), nr, replace = TRUE)]
    pred <- sample(c(-1, 0:6, 1.25, 2.5, 7), nr, replace = TRUE)
    u <- stats::runif(nr)
    k <- sample(c(1, 2, 3, 5, 30), 1)
    limit <- if (case %% 2) NULL else sample(c(0, 1, 2, .Machine$double.xmax), length(d_pred), replace = TRUE)
    for (w in list(NULL, sample(c(0.5, 1, 2, 3, 8), length(d_pred), replace = TRUE))) {
      want <- plain_pmm_match(d_pred, d_rows, start, nd, pred, cls, u, k, limit, w)
      got <- pmm_match(d_pred, d_rows, start, nd, pred, cls, u, k, limit, w = w)
      expect_identical(got, want, info = sprintf("case %d, weighted %s", case, !is.null(w)))
    }
  }
  # unlimited recipients cut over threads find what one thread finds
  nd <- 5000
  d_pred <- sort(round(stats::rnorm(nd), 1))
  pred <- stats::rnorm(20000)
  u <- stats::runif(20000)
  for (w in list(NULL, stats::rexp(nd))) {
    one <- pmm_match(d_pred, seq_len(nd), 0, nd, pred, rep(1L, 20000), u, 5L, w = w)
    expect_identical(pmm_match(d_pred, seq_len(nd), 0, nd, pred, rep(1L, 20000), u, 5L, threads = 4L, w = w), one)
  }
})

test_that("the draw among the nearest goes by survey weight", {
  # donors at 0, 1, 1 (rows 11-13) of weights 1, 1, 3. From 0.2 with k = 2:
  # row 11, then a block of one place shared by 12 and 13, weighing 1 x 4 /
  # 2; u x 3 below 1 takes 11, else the block, where (u x 3 - 1) / 2 x 4
  # below 1 takes 12 (probabilities 1/3, 1/6, 1/2)
  cases <- list(
    list(k = 2, y = 0.2, u = c(0.3, 0.4, 0.6), want = c(11L, 12L, 13L)),
    list(k = 3, y = 0.2, u = c(0.15, 0.3, 0.5), want = c(11L, 12L, 13L)),
    list(k = 1, y = 1, u = c(0.2, 0.3), want = c(12L, 13L)),
    # row 13 serves once, and then 11 and 12 share the two places
    list(k = 2, y = 0.2, u = c(0.6, 0.6, 0.6), limit = c(3, 3, 1), want = c(13L, 12L, 12L))
  )
  for (cs in cases) {
    n <- length(cs$u)
    got <- pmm_match(c(0, 1, 1), 11:13, 0, 3, rep(cs$y, n), rep(1L, n), cs$u, cs$k, cs$limit, w = c(1, 1, 3))
    expect_identical(got, cs$want, info = deparse(cs))
  }
  # through hotdeck_pmm(): three donors of one prediction and weights 1, 2, 5
  # serve 4000 recipients in proportions 1/8, 2/8, 5/8, as the block at the
  # k-th place (k = 1) or as the nearer donors (k = 3)
  d <- data.frame(x = c(1, 2, 3, rep(NA, 4000)), z = 0)
  w <- c(1, 2, 5, rep(1, 4000))
  for (k in c(1, 3)) {
    got <- tabulate(imputation(hotdeck_pmm(d, "x", "z", k = k, survey_weights = w, seed = 1))$donor, 3) / 4000
    expect_lt(max(abs(got - c(1, 2, 5) / 8)), 0.03, label = paste("k =", k))
  }
  # weights all 1 give the donors of no weights, to the bit, under the
  # bootstrap and limits too
  aq <- airquality
  aq$Wind <- round(aq$Wind)
  donors <- function(...) {
    attr(hotdeck_pmm(aq, c("Ozone", "Solar.R"), c("Wind", "Month"), k = 3, seed = 2, ...), "imputation")$columns
  }
  for (a in list(list(m = 1), list(m = 4), list(m = 4, donor_limit = 2), list(m = 1, donor_limit = 1))) {
    expect_identical(do.call(donors, c(a, list(survey_weights = rep(1, nrow(aq))))), do.call(donors, a),
                     info = deparse(a))
  }
})

# The plain version of one group's imputation, as it was written in R
# before its passes were compiled: the design built as a matrix, the fit by
# crossprod() and chol2inv() (per class by rowsum()), the predictions by
# %*% (per class by rowSums()), the donors sorted by order(), the uniforms
# and the bootstrap resamples drawn from R, and the search of pmm_match().
# The compiled passes must give its results to the bit.
plain_design <- function(blocks) {
  cols <- lapply(blocks, function(b) {
    if (!is.integer(b$v)) return(ifelse(is.na(b$v), b$fill, b$v))
    vapply(seq_len(b$width), function(l) ifelse(is.na(b$v), b$fill[l], as.double(b$v == l + 1L)),
           double(length(b$v)))
  })
  cbind(1, do.call(cbind, cols))
}

plain_predict <- function(x, coef, class) {
  if (nrow(coef) == 1L) return(as.vector(x %*% coef[1L, ]))
  rowSums(x * coef[class, , drop = FALSE])
}

plain_sums <- function(v, class, n_class) {
  out <- numeric(n_class)
  if (n_class == 1L) return(sum(v))
  s <- rowsum(v, class, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

plain_fit <- function(x, y, class, n_class) {
  p <- ncol(x)
  coef <- matrix(0, n_class, p)
  v <- vector("list", n_class)
  size <- tabulate(class, n_class)
  for (g in which(size > 0L)) {
    a <- if (n_class == 1L) crossprod(x) else {
      pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
      s <- matrix(0, p, p)
      s[pairs] <- vapply(seq_len(nrow(pairs)), function(q) {
        plain_sums(x[, pairs[q, 1L]] * x[, pairs[q, 2L]], class, n_class)[g]
      }, 0)
      s[pairs[, 2:1, drop = FALSE]] <- s[pairs]
      s
    }
    b <- if (n_class == 1L) crossprod(x, y) else {
      vapply(seq_len(p), function(q) plain_sums(x[, q] * y, class, n_class)[g], 0)
    }
    dg <- diag(a)
    diag(a) <- dg + 1e-5 * dg + (dg == 0)
    v[[g]] <- chol2inv(chol(a))
    coef[g, ] <- v[[g]] %*% b
  }
  ss <- plain_sums((y - plain_predict(x, coef, class))^2, class, n_class)
  list(coef = coef, v = v, ss = ss, df = pmax(size - p, 1), size = size)
}

plain_group <- function(x, y, donors, rec, class, n_class, item, keys, v, k, limit, m, off, bootstrap,
                        boot_item, threads = 1L, w = NULL, fit = NULL) {
  xd <- x[donors, , drop = FALSE]
  if (is.null(fit)) fit <- plain_fit(xd, y[donors], class[donors], n_class)
  pred_d <- plain_predict(xd, fit$coef, class[donors])
  o <- order(class[donors], pred_d, method = "radix")
  d_rows <- donors[o]
  d_pred <- pred_d[o]
  len <- tabulate(class[d_rows], n_class)
  start <- cumsum(len) - len
  lim <- if (length(limit) == 1L) {
    if (limit < .Machine$double.xmax) rep(limit, length(d_rows))
  } else if (!all(limit[d_rows] >= .Machine$double.xmax)) limit[d_rows]
  out <- matrix(NA_integer_, length(rec), m)
  rc <- class[rec]
  item <- if (is.null(item)) seq_along(y) - 1L else item
  for (j in seq_len(m)) {
    coef <- if (m == 1L) fit$coef else pmm_draw_coef(fit, keys$posterior, n_class, j, v, off)
    dp <- d_pred
    dr <- d_rows
    lj <- lim
    sj <- start
    nj <- len
    if (m > 1L && bootstrap) {
      g <- rep.int(seq_len(n_class), len)
      pos <- sort(start[g] + stream_sample(keys$bootstrap[(j - 1L) * n_class + g, , drop = FALSE],
                                           len[g], item = boot_item, draw = sequence(len) - 1L))
      if (!is.null(lim)) {
        pos <- unique(pos)
        lj <- lim[pos]
        nj <- tabulate(class[d_rows[pos]], n_class)
        sj <- cumsum(nj) - nj
      }
      dp <- d_pred[pos]
      dr <- d_rows[pos]
    }
    u <- stream_uniforms(keys$near[(j - 1L) * n_class + rc, , drop = FALSE], item[rec], draw = v - 1L)
    at <- which(len[rc] > 0L)
    out[at, j] <- pmm_match(dp, dr, sj, nj, plain_predict(x[rec, , drop = FALSE], coef, rc)[at],
                            rc[at], u[at], k, lj, w = if (!is.null(w)) w[dr])
  }
  out
}

test_that("the compiled passes give the plain version's fit and donors, bit for bit", {
  set.seed(21)
  cases <- expand.grid(n_class = c(1L, 3L), m = c(1L, 3L), limit = c("none", "one", "rows"),
                       coarse = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    # coarse matching variables: donors share predicted means, in groups of
    # tens as well as of a few
    n <- if (cs$coarse) 600 else 300
    num <- function() if (cs$coarse) sample(0:1, n, TRUE) else stats::rnorm(n, sd = 3)
    f <- factor(sample(c("a", "b", "c"), n, TRUE))
    x1 <- num()
    x2 <- num()
    y <- 1 + x1 - x2 + (f == "b") + stats::rnorm(n)
    if (cs$coarse) y <- round(y)
    # a matching value missing: its column's mean in the design
    x2[sample(n, 30)] <- NA
    f[sample(n, 20)] <- NA
    y[sample(n, n / 3)] <- NA
    blocks <- list(pmm_predictor(x1, "x1"), pmm_predictor(x2, "x2"), pmm_predictor(f, "f"))
    x <- pmm_design(blocks)
    class <- if (cs$n_class == 1L) rep(1L, n) else sample(cs$n_class, n, TRUE, prob = c(0.6, 0.3, 0.1))
    item <- if (cs$n_class > 1L) class_positions(class)
    keys <- lapply(c(posterior = "posterior", near = "near", bootstrap = "bootstrap"),
                   function(tag) stream_keys(i, class_hashes(list(class), class), tag, cs$m))
    limit <- switch(cs$limit, none = .Machine$double.xmax, one = 2,
                    rows = sample(c(0, 1, 3, .Machine$double.xmax), n, TRUE))
    donors <- if (i %% 2) which(!is.na(y)) else which(!is.na(y) & !is.na(x2))
    rec <- which(is.na(y))
    k <- c(1L, 3L, 5L)[i %% 3 + 1L]
    info <- paste(names(cs), cs, collapse = " ")
    want_fit <- plain_fit(plain_design(blocks)[donors, ], y[donors], class[donors], cs$n_class)
    got_fit <- pmm_fit(x, y, donors, class, cs$n_class)
    expect_identical(got_fit[c("coef", "v", "ss")], want_fit[c("coef", "v", "ss")], info = info)
    # with survey weights (whole and half ones, which keep the plain sums
    # exact) rows of weight 0 do not donate, and the fit is the compiled one,
    # whose weighted sums are checked against lm.wfit() with the weights
    for (w in list(NULL, sample(c(0, 0.5, 1, 2, 3), n, TRUE))) {
      use <- if (is.null(w)) donors else donors[w[donors] > 0]
      fit <- if (!is.null(w)) pmm_fit(x, y, use, class, cs$n_class, w = w)
      for (boot in if (cs$m > 1L) c(TRUE, FALSE) else TRUE) {
        args <- list(y, use, rec, class, cs$n_class, item, keys, 2L, k, limit, cs$m, 4L, boot, 7L, 1L, w)
        want <- do.call(plain_group, c(list(plain_design(blocks)), args, list(fit = fit)))
        got <- do.call(pmm_group, c(list(x), args))
        expect_identical(got, want, info = paste(info, "bootstrap", boot, "weighted", !is.null(w)))
      }
    }
  }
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
  fit <- pmm_fit(pmm_design(list(pmm_predictor(x[, 2], "a"), pmm_predictor(x[, 3], "b"))), y, NULL,
                 rep(1L, n), 1L)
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

test_that("NaN is NA unless it is a value, in targets, matching variables and classes", {
  set.seed(8)
  n <- 80
  d <- data.frame(y = stats::rnorm(n), x = stats::rnorm(n), g = sample(c(1, 2, NA), n, TRUE))
  d$y[sample(n, 20)] <- NA
  d$y[c(3, 9)] <- NaN
  d$x[c(4, 9, 12)] <- NaN
  # the first row of the NA class holds NaN: the class draws as the NA class
  d$g[1] <- NaN
  na <- d
  na[] <- lapply(d, function(v) replace(v, is.nan(v), NA))
  a <- hotdeck_pmm(d, "y", "x", by = "g", m = 2, seed = 3)
  b <- hotdeck_pmm(na, "y", "x", by = "g", m = 2, seed = 3)
  expect_identical(attr(a, "imputation")$columns, attr(b, "imputation")$columns)
  expect_true(all(c(3L, 9L) %in% attr(a, "imputation")$columns$y$rows))
  # as a value, a NaN target is neither recipient nor donor (with matching
  # variables missing somewhere and nowhere)
  for (x in list(d$x, stats::rnorm(n))) {
    d$x <- x
    v <- attr(hotdeck_pmm(d, "y", "x", by = "g", m = 2, seed = 3, nan = "value"), "imputation")$columns$y
    expect_false(any(c(3L, 9L) %in% c(v$rows, v$donor)))
  }
})

test_that("values of any magnitude give the donors of values near 1", {
  aq <- as.matrix(airquality)
  donors <- function(d, m) {
    attr(hotdeck_pmm(d, c("Ozone", "Solar.R"), c("Wind", "Temp"), m = m, seed = 1), "imputation")$columns
  }
  # scaled by powers of two, the regressions would overflow or vanish
  for (m in c(1, 20)) {
    want <- donors(aq, m)
    for (s in c(2^990, 2^-1000)) expect_identical(donors(aq * s, m), want)
  }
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

test_that("a target among its own predictors, and a predictor named NA, are handled by position", {
  aq <- airquality
  # Ozone's only predictor is itself: an intercept, one coefficient drawn
  mi <- hotdeck_pmm(aq, c("Ozone", "Solar.R"), "Ozone", m = 3, seed = 1)
  expect_false(anyNA(complete_mi(mi, 3)$Ozone))
  names(aq)[3] <- NA
  x <- hotdeck_pmm(aq, c("Ozone", "Solar.R"), 1:3, seed = 1)
  expect_false(anyNA(x[c("Ozone", "Solar.R")]))
})
