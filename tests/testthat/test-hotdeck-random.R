# hotdeck_random(): where donors come from, how often each is drawn, and the
# random number streams. Frequency checks are chi-square tests at the 0.001
# level on fixed seeds, so their tolerance follows from the sample size.

# Three cells, missing values in two numeric columns and a factor, so that
# there are several pools per cell and a pool's donors may miss other columns.
random_fixture <- function(n = 120, seed = 11) {
  set.seed(seed)
  d <- data.frame(g = rep(c("p", "q", "r"), length.out = n), x = round(rnorm(n), 2),
                  y = sample(1:9, n, TRUE), f = factor(sample(c("lo", "hi"), n, TRUE)),
                  s = sample(letters, n, TRUE), stringsAsFactors = FALSE)
  for (v in c("x", "y", "f")) d[[v]][sample(n, n %/% 5)] <- NA
  d
}

# One cell of `nd` donors (values 1 ... nd) and `nr` recipients.
one_cell <- function(nd, nr) data.frame(v = c(seq_len(nd), rep(NA, nr)))

chisq_p <- function(counts, p) {
  suppressWarnings(stats::chisq.test(counts, p = p / sum(p))$p.value)
}

test_that("donors come from the recipient's cell and pool, and give it their values", {
  d <- random_fixture()
  vars <- c("x", "y", "f")
  miss <- is.na(d[vars])
  for (cs in list(list("srswr", "pattern"), list("srswor", "pattern"), list("abb", "pattern"),
                  list("weighted", "pattern"), list("srswr", "complete"), list("abb", "complete"),
                  list("srswr", "variable"), list("abb", "variable"))) {
    w <- if (cs[[1]] == "weighted") seq_len(nrow(d)) / 10
    x <- hotdeck_random(d, vars, by = "g", selection = cs[[1]], survey_weights = w, donors = cs[[2]], seed = 4)
    rec <- imputation(x)
    label <- paste(cs, collapse = "/")
    expect_true(all(rec$filled), label = label)
    expect_identical(d$g[rec$donor], d$g[rec$row], label = label)
    # the donor is observed wherever its recipient misses (everywhere for
    # "complete", in the cell's own variable for "variable")
    need <- switch(cs[[2]], complete = matrix(TRUE, nrow(rec), 3), pattern = miss[rec$row, , drop = FALSE],
                   variable = outer(rec$variable, vars, `==`))
    expect_false(any(miss[rec$donor, , drop = FALSE] & need), label = label)
    for (v in vars) {
      r <- rec[rec$variable == v, ]
      expect_identical(x[[v]][r$row], d[[v]][r$donor], label = label)
    }
    expect_identical(x[c("g", "s")], d[c("g", "s")])
    expect_identical(lapply(x, class), lapply(d, class))
    expect_identical(levels(x$f), levels(d$f))
  }
})

test_that("the parts of one recipient draw independently", {
  # every recipient misses a and b, whose pools are the same 20 rows: the
  # two donors of a recipient agree with probability 1/20, in every selection
  d <- data.frame(a = c(1:20, rep(NA, 400)), b = c(1:20, rep(NA, 400)))
  for (sel in c("srswr", "srswor", "abb")) {
    rec <- imputation(hotdeck_random(d, donors = "variable", selection = sel, seed = 3))
    same <- rec$donor[rec$variable == "a"] == rec$donor[rec$variable == "b"]
    expect_lt(sum(same), 45, label = sel)
  }
})

test_that("srswr and weighted draws follow their probabilities", {
  d <- one_cell(6, 6000)
  x <- hotdeck_random(d, seed = 1)
  expect_gt(chisq_p(tabulate(x$v[-(1:6)], 6), rep(1, 6)), 0.001)
  w <- c(1, 2, 3, 0, 4, 10)
  x <- hotdeck_random(d, selection = "weighted", survey_weights = c(w, rep(0, 6000)), seed = 1)
  got <- tabulate(x$v[-(1:6)], 6)
  expect_identical(got[4], 0L)
  expect_gt(chisq_p(got[-4], w[-4]), 0.001)
  # the weights may also be a column, which is then not imputed
  d$w <- c(w, rep(1, 6000))
  y <- hotdeck_random(d, selection = "weighted", survey_weights = "w", seed = 1)
  expect_identical(y$v, hotdeck_random(d["v"], selection = "weighted", survey_weights = d$w, seed = 1)$v)
  expect_identical(unique(imputation(y)$variable), "v")
})

test_that("srswor uses every donor once before any twice, uniformly", {
  # 7 donors for 17 recipients: two full rounds and 3 more
  x <- hotdeck_random(one_cell(7, 17), selection = "srswor", seed = 2)
  expect_identical(sort(as.vector(table(x$v[-(1:7)]))), c(2L, 2L, 2L, 2L, 3L, 3L, 3L))
  # fewer recipients than donors: no repeats, each donor chosen with
  # probability 3/8 over many imputations
  mi <- hotdeck_random(one_cell(8, 3), selection = "srswor", m = 400, seed = 3)
  chosen <- vapply(complete_mi(mi, "all"), function(s) tabulate(s$v[-(1:8)], 8), integer(8))
  expect_true(all(colSums(chosen > 1L) == 0L))
  expect_gt(chisq_p(rowSums(chosen), rep(1, 8)), 0.001)
  # overlapping pools of one cell count uses together: complete rows serve
  # the recipients of both patterns, and none twice while unused ones remain
  d <- data.frame(a = c(1:6, NA, NA, NA), b = c(1:6, NA, 1, NA) * 10)
  d$b[7] <- 70
  x <- hotdeck_random(d, selection = "srswor", seed = 5)
  dn <- imputation(x)$donor[!duplicated(imputation(x)$row)]
  expect_false(anyDuplicated(dn) > 0)
})

test_that("pools that are a large or a small share of their cell are drawn from exactly", {
  # one cell: 3 complete rows, 150 missing only b, 50 missing only a, 5
  # missing both. The pools of a and of b are much of the cell, found by
  # proposals; that of (a, b) is its 3 complete rows, found by listing them.
  d <- data.frame(a = c(1:153, rep(NA, 55)), b = c(1:3, rep(NA, 150), 154:203, rep(NA, 5)))
  pools <- list(list(rec = 4:153,   donors = c(1:3, 154:203)),
                list(rec = 154:203, donors = 1:153),
                list(rec = 204:208, donors = 1:3))
  w <- c(1, 2, 5, seq_len(205) %% 4)
  for (sel in c("srswr", "weighted", "abb")) {
    mi <- hotdeck_random(d, selection = sel, survey_weights = if (sel == "weighted") w, m = 300, seed = 6)
    rec <- imputation(mi)
    rec <- rec[!duplicated(rec[c("row", ".imp")]), ]
    for (pl in pools) {
      # the recipients of one resample share its donors: one per imputation
      got <- rec$donor[rec$row %in% if (sel == "abb") pl$rec[1] else pl$rec]
      p <- if (sel == "weighted") w[pl$donors] else rep(1, length(pl$donors))
      expect_true(all(got %in% pl$donors[p > 0]), label = sel)
      expect_gt(chisq_p(tabulate(match(got, pl$donors), length(pl$donors))[p > 0], p[p > 0]), 0.001,
                label = paste(sel, length(pl$donors)))
    }
  }
})

test_that("the approximate Bayesian bootstrap spreads the imputations more than srswr", {
  # the variance of the imputed mean over imputations is about
  # sigma^2 (1/nr + 1/nd) under ABB against sigma^2 / nr under srswr; with
  # nd = nr the ratio is near 2, against an F bound at the 0.001 level
  m <- 400
  d <- one_cell(20, 20)
  spread <- function(sel) {
    mi <- hotdeck_random(d, selection = sel, m = m, seed = 7)
    stats::var(vapply(complete_mi(mi, "all"), function(s) mean(s$v[-(1:20)]), double(1)))
  }
  expect_gt(spread("abb") / spread("srswr"), stats::qf(0.999, m - 1, m - 1))
})

test_that("the bootstrap resample is as large as the pool, not the cell", {
  # the pool of the two rows missing only a is the 2 complete rows, in a
  # cell of 14: under ABB two recipients share their donor with probability
  # 1/2 + 1/2 * 1/2 = 3/4 (1/2 for plain draws)
  d <- data.frame(a = c(1, 2, NA, NA, rep(NA, 10)), b = c(1, 2, 3, 4, rep(NA, 10)))
  mi <- hotdeck_random(d, selection = "abb", m = 400, seed = 2)
  same <- vapply(complete_mi(mi, "all"), function(s) s$a[3] == s$a[4], TRUE)
  expect_gt(stats::binom.test(sum(same), 400, 3 / 4)$p.value, 0.001)
})

test_that("the pool sizes of the bootstrap are those of a plain count", {
  # many patterns, classes of uneven size, a variable nobody misses and one
  # that most miss; the counts by inclusion and exclusion over the subsets of
  # a pool's mask against those of the pattern table and of a plain R count
  set.seed(4)
  for (v in c(3L, 12L, 70L)) {
    n <- 400
    miss <- matrix(runif(n * v) < rep(c(0, 0.8, runif(v - 2, 0.05, 0.4)), each = n), n, v)
    class <- sample(1:5, n, TRUE, prob = c(10, 5, 2, 1, 0.2))
    class <- match(class, unique(class))
    for (donors in c("pattern", "complete")) {
      lay <- pool_layout(miss, class, donors)
      sizes <- function(fast) {
        .Call(C_random_pool_sizes$address, lay$class, lay$pid, lay$pat, lay$pool_miss, lay$pool_class,
              donors == "complete", fast)
      }
      plain <- vapply(seq_along(lay$pool_class), function(q) {
        clash <- if (donors == "complete") rowSums(miss) > 0 else miss %*% lay$pool_miss[q, ] > 0
        sum(class == lay$pool_class[q] & !clash)
      }, 1L)
      expect_identical(sizes(TRUE), plain, label = paste(v, donors))
      expect_identical(sizes(FALSE), plain, label = paste(v, donors))
    }
  }
})

test_that("under limits each recipient draws among the donors left, as the selection says", {
  # three donors of one use each for two recipients: the six ordered pairs
  # (i, j) with probability w_i / 6 * w_j / (6 - w_i) by weight, 1/6 each
  # otherwise; in a small cell and in one where the pool is a small share
  # (the other rows miss both variables), drawn from its listed donors
  w <- c(1, 2, 3)
  pairs <- c("12", "13", "21", "23", "31", "32")
  for (sel in c("srswr", "srswor", "weighted")) {
    for (pad in c(0, 120)) {
      d <- data.frame(a = c(1, 2, 3, NA, NA, rep(NA, pad)), b = c(1, 2, 3, 4, 5, rep(NA, pad)))
      mi <- suppressWarnings(hotdeck_random(d, "a", selection = sel, survey_weights = if (sel == "weighted") c(w, rep(1, 2 + pad)),
                                            donor_limit = c(1, 1, 1, rep(0, 2 + pad)), m = 600, seed = 8))
      got <- table(factor(vapply(complete_mi(mi, "all"), function(s) paste(s$a[4:5], collapse = ""), ""), pairs))
      p <- if (sel == "weighted") vapply(pairs, function(x) {
        i <- as.integer(substr(x, 1, 1))
        j <- as.integer(substr(x, 2, 2))
        w[i] / 6 * w[j] / (6 - w[i])
      }, 1) else rep(1, 6)
      expect_gt(chisq_p(got, p), 0.001, label = paste(sel, pad))
    }
  }
})

test_that("the draws are the same on any number of threads", {
  d <- random_fixture(600, seed = 3)
  d$g <- sample(1:40, 600, TRUE)
  miss <- is.na(as.matrix(d[c("x", "y", "f")]))
  class <- match(d$g, unique(d$g))
  # weights with zeros, read by "weighted" and by the bootstrap of "abb"
  w <- runif(600) * (runif(600) > 0.2)
  hashes <- class_hashes(list(d$g), class)
  rows <- missing_rows(miss)
  for (donors in c("pattern", "complete")) {
    lay <- donor_view(pool_layout(miss, class, donors), w > 0)
    for (sel in .selections) {
      for (lim in list(rep(Inf, 600), rep(c(1, 2, 0), 200))) {
        lim[lim == Inf] <- .Machine$double.xmax
        one <- random_draws(lay, rows, sel, w, lim, 5L, hashes, 3L, threads = 1L)
        for (th in 2:3) expect_identical(random_draws(lay, rows, sel, w, lim, 5L, hashes, 3L, threads = th), one)
      }
    }
  }
})

test_that("donor limits are never exceeded, and recipients left over keep their cells", {
  d <- random_fixture()
  lim <- rep(c(1, 2, 0), length.out = nrow(d))
  for (sel in c("srswr", "srswor", "weighted", "abb")) {
    w <- if (sel == "weighted") rep(1, nrow(d))
    x <- suppressWarnings(hotdeck_random(d, c("x", "y", "f"), by = "g", selection = sel, survey_weights = w,
                                         donor_limit = lim, seed = 9))
    rec <- imputation(x)
    used <- table(rec$donor[!duplicated(rec$row) & rec$filled])
    expect_true(all(used <= lim[as.integer(names(used))]), label = sel)
    expect_identical(is.na(x$x[rec$row[!rec$filled & rec$variable == "x"]]),
                     rep(TRUE, sum(!rec$filled & rec$variable == "x")))
  }
  # a limit of 1 with srswor: no donor twice, as many filled as donors allow
  x <- suppressWarnings(hotdeck_random(one_cell(4, 6), selection = "srswor", donor_limit = 1, seed = 1))
  expect_setequal(x$v[5:10][!is.na(x$v[5:10])], 1:4)
})

test_that("the seed reproduces the draws, leaves the session's numbers alone, and each cell has its own stream", {
  d <- random_fixture()
  set.seed(42)
  before <- .Random.seed
  a <- hotdeck_random(d, by = "g", seed = 8, m = 2)
  expect_identical(.Random.seed, before)
  expect_identical(hotdeck_random(d, by = "g", seed = 8, m = 2), a)
  expect_false(identical(complete_mi(a, 1), complete_mi(a, 2)))
  # without a seed, one is drawn from the session and recorded
  b <- hotdeck_random(d, by = "g")
  expect_false(identical(.Random.seed, before))
  seed <- attr(b, "imputation")$settings$seed
  expect_identical(hotdeck_random(d, by = "g", seed = seed), b)
  # also when the session has no random state yet, none is left behind
  local({
    rm(".Random.seed", envir = globalenv())
    kind <- RNGkind()
    hotdeck_random(d, by = "g", seed = 1)
    expect_false(exists(".Random.seed", envir = globalenv()))
    expect_identical(RNGkind(), kind)
  })
})

test_that("a cell's draws depend on its own values and rows, not on the other cells", {
  d <- random_fixture()
  draws_of <- function(data, cell, ...) {
    rec <- imputation(suppressWarnings(hotdeck_random(data, by = "g", m = 2, seed = 3, ...)))
    rows <- which(data$g == cell)
    rec <- rec[data$g[rec$row] == cell, ]
    data.frame(row = match(rec$row, rows), donor = match(rec$donor, rows), imp = rec$.imp)
  }
  extra <- random_fixture(30, seed = 5)
  extra$g <- "new"
  for (lim in list(Inf, 1)) {
    ref <- draws_of(d, "q", donor_limit = lim)
    # the first or the last cell dropped, a new cell added between the rows,
    # the classes renumbered by sorting the data on another column
    for (data in list(d[d$g != "p", ], d[d$g != "r", ], rbind(d, extra)[order(c(seq_len(120), seq_len(30) * 4 + 0.5)), ],
                      d[order(d$g != "q"), ])) {
      expect_identical(draws_of(data, "q", donor_limit = lim), ref)
    }
  }
  # a factor's labels, not its codes, key the cell
  f <- d
  f$g <- factor(f$g, levels = c("r", "q", "p"))
  expect_identical(draws_of(f, "q"), draws_of(d, "q"))
  # cells of the same shape, and the imputations of one cell, draw differently
  twin <- rbind(d[d$g == "p", ], transform(d[d$g == "p", ], g = "p2"))
  for (sel in c("srswr", "srswor", "abb")) {
    for (lim in list(Inf, 2)) {
      a <- draws_of(twin, "p", selection = sel, donor_limit = lim)
      b <- draws_of(twin, "p2", selection = sel, donor_limit = lim)
      expect_false(identical(a, b), label = paste(sel, lim))
      expect_false(identical(a$donor[a$imp == 1], a$donor[a$imp == 2]), label = paste(sel, lim))
    }
  }
})

test_that("consecutive seeds give independent draws, whatever the session's generator", {
  d <- one_cell(10, 1)
  seeds <- 1:4000
  got <- vapply(seeds, function(s) hotdeck_random(d, seed = s)$v[11], 1)
  tab <- table(factor(got[-length(got)], 1:10), factor(got[-1L], 1:10))
  expect_gt(suppressWarnings(stats::chisq.test(tab)$p.value), 0.001)
  expect_gt(chisq_p(tabulate(got, 10), rep(1, 10)), 0.001)
  # every seeded draw ignores RNGkind(): the random hot deck, the random
  # serving order and the random ties of the allocation
  e <- data.frame(a = c(1:6, 3, 3, 3, 4, 4), y = c(1:6, NA, NA, NA, NA, NA))
  f <- random_fixture()
  calls <- list(
    function() hotdeck_random(f, by = "g", selection = "abb", seed = 4),
    function() hotdeck_nn(e, "y", "a", donor_limit = 1, order = "random", seed = 4),
    function() hotdeck_alloc(e, "y", "a", ties = "random", seed = 4))
  ref <- lapply(calls, function(f) f())
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  suppressWarnings(RNGkind("Wichmann-Hill", "Box-Muller", "Rounding"))
  suppressWarnings(expect_identical(lapply(calls, function(f) f()), ref))
})

test_that("cells of the same shape, and the imputations of a cell, draw differently", {
  # Two cells laid out alike: were any two (cell, imputation) units to share
  # a stream, they would pick donors at the same positions in their cells.
  d <- rbind(one_cell(40, 40), one_cell(40, 40))
  d$g <- rep(c("a", "b"), each = 80)
  imp <- imputation(hotdeck_random(d, by = "g", m = 3, seed = 5))
  imp <- imp[order(imp$.imp, imp$row), ]
  pos <- split((imp$donor - 1L) %% 80L, paste(d$g[imp$row], imp$.imp))
  expect_length(pos, 6L)
  expect_identical(anyDuplicated(pos), 0L)
})

test_that("matrices, NaN and a data set without missing cells", {
  x <- cbind(a = c(1, NA, 3, NaN), b = c(NA, 2, 3, 4))
  y <- hotdeck_random(x, seed = 1)
  expect_true(is.matrix(y))
  expect_identical(dimnames(y), dimnames(x))
  expect_false(anyNA(y[, "b"]))
  d <- data.frame(a = 1:3)
  expect_identical(unclass(hotdeck_random(d, seed = 1))$a, 1:3)
  expect_identical(nrow(imputation(hotdeck_random(d, seed = 1))), 0L)
})

test_that("bad arguments name themselves", {
  d <- data.frame(a = c(1, NA, 3), w = c(1, 1, 1), g = c(1, 1, 2))
  expect_snapshot(error = TRUE, {
    hotdeck_random(d, selection = "pps")
    hotdeck_random(d, weights = "w")
    hotdeck_random(d, selection = "weighted")
    hotdeck_random(d, selection = "weighted", survey_weights = c(1, -1, 1))
    hotdeck_random(d, selection = "weighted", survey_weights = 1:2)
    hotdeck_random(d, selection = "weighted", survey_weights = "g", variables = "g")
    hotdeck_random(d, selection = "weighted", survey_weights = c("a", "w"))
    hotdeck_random(d, m = 0)
    hotdeck_random(d, m = 2.5)
    hotdeck_random(d, seed = 0.5)
    hotdeck_random(d, donors = "all")
    hotdeck_random(d, donor_limit = -1)
  })
})

# ---- k nearest donors and random ties ----------------------------------------

# Replays the serving order and checks that every donor was among the k
# nearest of its pool that still had uses left (ties at the k-th place by
# row order unless `any_tie`), as donor_distances() measures them.
check_k_nearest <- function(d, x, vars, match_on, k, limit = Inf, any_tie = FALSE) {
  rec <- imputation(x)
  rec <- rec[!duplicated(rec$row) & rec$filled, ]
  rec <- rec[order(rec$row), ]
  miss <- is.na(d[vars])
  left <- rep_len(limit, nrow(d))
  m <- as.matrix(d[match_on])
  for (i in seq_len(nrow(rec))) {
    r <- rec$row[i]
    pool <- which(rowSums(miss[, miss[r, ], drop = FALSE]) == 0 & left > 0)
    dist <- donor_distances(m, pool, r)[, 1]
    ok <- dist < .Machine$double.xmax
    pool <- pool[ok]
    dist <- dist[ok]
    cut <- sort(dist)[min(k, length(dist))]
    near <- if (any_tie) pool[dist <= cut] else pool[order(dist, pool)][seq_len(min(k, length(pool)))]
    if (!(rec$donor[i] %in% near)) return(sprintf("row %d took %d, not among %s", r, rec$donor[i], toString(near)))
    left[rec$donor[i]] <- left[rec$donor[i]] - 1
  }
  TRUE
}

test_that("k > 1 and random ties draw only among the k nearest available donors", {
  set.seed(12)
  n <- 60
  d <- data.frame(a = sample(1:4, n, TRUE), b = sample(1:3, n, TRUE), y = round(rnorm(n), 1), z = rnorm(n))
  d$y[sample(n, 15)] <- NA
  d$z[sample(n, 10)] <- NA
  for (cs in list(list(k = 3, ties = "first", limit = Inf), list(k = 3, ties = "random", limit = Inf),
                  list(k = 1, ties = "random", limit = Inf), list(k = 4, ties = "first", limit = 1),
                  list(k = 2, ties = "random", limit = 2))) {
    for (draw in c("uniform", "inverse")) {
      x <- suppressWarnings(hotdeck_nn(d, c("y", "z"), c("a", "b"), scale = "none", k = cs$k, ties = cs$ties, draw = draw,
                                       donor_limit = cs$limit, seed = 5))
      expect_true(check_k_nearest(d, x, c("y", "z"), c("a", "b"), cs$k, cs$limit, cs$ties == "random"),
                  label = paste(c(unlist(cs), draw), collapse = "/"))
      # the same draws whatever the block size
      y <- suppressWarnings(hotdeck_nn(d, c("y", "z"), c("a", "b"), scale = "none", k = cs$k, ties = cs$ties, draw = draw,
                                       donor_limit = cs$limit, seed = 5, block_size = 1))
      expect_identical(imputation(y), imputation(x))
    }
  }
})

test_that("the k nearest are drawn with the probabilities asked for", {
  # 3000 identical recipients; donors at distances 1, 2, 2, 2, 3, 4 from them
  nr <- 3000
  d <- data.frame(a = c(1, 2, 2, 2, 3, 4, rep(0, nr)), y = c(1:6, rep(NA, nr)))
  got <- function(...) tabulate(hotdeck_nn(d, "y", "a", seed = 1, ...)$y[-(1:6)], 6)
  # ties at the k-th place by row order: donor 1 and the first at distance 2
  f <- got(k = 2, ties = "first")
  expect_identical(f[-(1:2)], rep(0L, 4))
  expect_gt(chisq_p(f[1:2], c(1, 1)), 0.001)
  # random ties: donor 1 half the time, each tied donor a sixth
  f <- got(k = 2, ties = "random")
  expect_identical(f[5:6], c(0L, 0L))
  expect_gt(chisq_p(f[1:4], c(3, 1, 1, 1)), 0.001)
  f <- got(k = 5, draw = "inverse", ties = "first")
  expect_identical(f[6], 0L)
  expect_gt(chisq_p(f[1:5], 1 / c(1, 2, 2, 2, 3)), 0.001)
  # k = 1 with random ties: uniform among the three at the nearest distance
  d$a[1] <- 2.5
  f <- got(ties = "random")
  expect_identical(f[c(1, 5, 6)], c(0L, 0L, 0L))
  expect_gt(chisq_p(f[2:4], c(1, 1, 1)), 0.001)
  # ties = "first" takes the first of them, as the exact hot deck does
  expect_identical(tabulate(hotdeck_nn(d, "y", "a", ties = "first")$y[-(1:6)], 6),
                   c(0L, as.integer(nr), 0L, 0L, 0L, 0L))
})

test_that("random ties in the allocation hot deck", {
  # ten donors at the same distance from every recipient
  d <- data.frame(a = c(rep(1, 10), rep(1, 4)), y = c(1:10, rep(NA, 4)))
  first <- hotdeck_alloc(d, "y", "a", heuristic = "matrix_minimum")
  x <- hotdeck_alloc(d, "y", "a", heuristic = "matrix_minimum", ties = "random", seed = 3)
  expect_identical(x, hotdeck_alloc(d, "y", "a", heuristic = "matrix_minimum", ties = "random", seed = 3))
  expect_false(identical(x$y[11:14], first$y[11:14]))
  expect_false(anyDuplicated(x$y[11:14]) > 0)
  # over many seeds every donor is drawn about equally often
  draws <- unlist(lapply(1:300, function(s) {
    hotdeck_alloc(d, "y", "a", heuristic = "column_minimum", ties = "random", seed = s)$y[11:14]
  }))
  expect_gt(chisq_p(tabulate(draws, 10), rep(1, 10)), 0.001)
})

test_that("bad draw settings name themselves", {
  d <- data.frame(a = c(1, 2, 3), y = c(1, NA, 3))
  expect_snapshot(error = TRUE, {
    hotdeck_nn(d, k = 0)
    hotdeck_nn(d, k = 1.5)
    hotdeck_nn(d, ties = "last")
    hotdeck_nn(d, k = 2, draw = "gauss")
    hotdeck_alloc(d, ties = "none")
  })
})

test_that("formulas and grouped data frames give the cells, with the same draws", {
  a <- hotdeck_random(airquality, Ozone + Solar.R ~ 1 | Month, seed = 2)
  b <- hotdeck_random(airquality, c("Ozone", "Solar.R"), by = "Month", seed = 2)
  expect_identical(a, b)
  skip_if_not_installed("dplyr")
  g <- dplyr::group_by(airquality, Month)
  got <- hotdeck_random(g, c("Ozone", "Solar.R"), seed = 2)
  expect_s3_class(got, "grouped_df")
  expect_identical(imputation(got), imputation(b))
})
